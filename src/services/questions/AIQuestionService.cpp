#include "services/questions/AIQuestionService.h"

#include "core/Async.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/OwnedFile.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "models/ValueTypes.h"
#include "platform/Desktop.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/questions/SpeechRecognitionService.h"
#include "services/speech/OpenAIClient.h"
#include "services/usage/UsageTracker.h"

#include <QFutureWatcher>
#include <QPromise>

#include <algorithm>
#include <functional>

namespace {

// A file counts as heard to its end when playback stops within its last half
// second, as the player itself judges a replay.
constexpr double endWindow = 0.5;

// Seconds in log lines: the shortest form, with ".0" on whole numbers.
QString seconds(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'n')) {
        text += QStringLiteral(".0");
    }
    return text;
}

// What the user said, and what was answered, are logged by their length only.
QString characters(const QString& text) {
    return QString::number(Graphemes::count(text)) + QStringLiteral(" characters");
}

using Done = std::shared_ptr<QPromise<void>>;

Done makeDone() {
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    return done;
}

void appendMessage(MessageRole role, const QString& content) {
    AppState& state = AppState::shared();
    QList<AIMessage> history = state.conversationHistory();
    history.append(AIMessage::make(role, content));
    state.setConversationHistory(history);
}

// What the shared player just did.
struct PlayerEvent {
    enum class Kind { playingChanged, urlChanged, loadFailed };
    Kind kind;
    QUrl url;        // loadFailed: the file that failed
    QString message; // loadFailed: why
};

// Shows every change of the shared player to `check` until it returns true,
// then goes away. Owned by `owner`, so it never outlives the service.
class PlayerWatch : public QObject {
public:
    using Check = std::function<bool(const PlayerEvent&)>;

    PlayerWatch(QObject* owner, Check check)
        : QObject(owner)
        , m_check(std::move(check)) {
        AudioPlayerManager& player = AudioPlayerManager::shared();
        connect(&player, &AudioPlayerManager::isPlayingChanged, this, [this] {
            offer({PlayerEvent::Kind::playingChanged, {}, {}});
        });
        connect(&player, &AudioPlayerManager::currentURLChanged, this, [this] {
            offer({PlayerEvent::Kind::urlChanged, {}, {}});
        });
        connect(&player, &AudioPlayerManager::loadFailed, this,
                [this](const QUrl& url, const QString& message) {
                    offer({PlayerEvent::Kind::loadFailed, url, message});
                });
    }

private:
    void offer(const PlayerEvent& event) {
        // What the check itself makes the player do is not offered again.
        if (!m_check || m_checking) {
            return;
        }
        m_checking = true;
        const bool settled = m_check(event);
        m_checking = false;
        if (settled) {
            m_check = nullptr;
            disconnect(&AudioPlayerManager::shared(), nullptr, this, nullptr);
            deleteLater();
        }
    }

    Check m_check;
    bool m_checking = false;
};

bool reachedEnd(const AudioPlayerManager& player) {
    return player.duration() <= 0 || player.currentTime() >= player.duration() - endWindow;
}

} // namespace

AIQuestionService& AIQuestionService::shared() {
    return Singletons::get<AIQuestionService>();
}

AIQuestionService::AIQuestionService() = default;
AIQuestionService::~AIQuestionService() = default;

QFuture<void> AIQuestionService::startListening() {
    AppState& state = AppState::shared();
    AudioPlayerManager& player = AudioPlayerManager::shared();
    Log::info(Log::Area::questions, QStringLiteral("🎤 Starting to listen for question..."));

    m_wasPlaying = state.isPlaying();
    m_savedPlaybackPosition = state.currentTime();
    m_savedContext = state.currentPlayingContext();
    m_savedItem = player.hasPlayer() ? std::optional<PlayerItem>(player.item()) : std::nullopt;
    m_holdsSavedState = true;
    Log::info(Log::Area::questions,
              QStringLiteral("💾 Saved state - wasPlaying: ") + Log::flag(m_wasPlaying) +
                  QStringLiteral(", position: ") + seconds(m_savedPlaybackPosition) +
                  QStringLiteral(", hasURL: ") + Log::flag(m_savedItem.has_value()));
    if (m_wasPlaying) {
        player.togglePlayPause();
    }
    state.setIsListeningForQuestion(true);
    state.setIsReadyToSendQuestion(false);
    state.setCurrentQuestion(QString());

    Done done = makeDone();
    auto* transcripts = new QFutureWatcher<QString>(this);
    connect(transcripts, &QFutureWatcher<QString>::resultReadyAt, this, [transcripts](int index) {
        Log::info(Log::Area::questions, QStringLiteral("📝 Transcription (") +
                                            characters(transcripts->resultAt(index)) +
                                            QStringLiteral(")"));
    });
    connect(transcripts, &QFutureWatcher<QString>::finished, this, [this, transcripts, done] {
        transcripts->deleteLater();
        QString failure;
        try {
            transcripts->future().waitForFinished(); // rethrows a failure to start
        } catch (...) {
            failure = describeFailure(std::current_exception());
        }
        if (failure.isEmpty()) {
            Log::info(Log::Area::questions,
                      QStringLiteral("✅ Speech recognition stream completed"));
        } else {
            Log::error(Log::Area::questions,
                       QStringLiteral("❌ Speech recognition error: ") + failure);
            AppState& state = AppState::shared();
            state.setIsListeningForQuestion(false);
            state.setIsReadyToSendQuestion(false);
            showError(QStringLiteral("Could not start speech recognition: ") + failure);
            resumePlayback();
        }
        done->finish();
    });
    transcripts->setFuture(SpeechRecognitionService::shared().startListening());
    return done->future();
}

QFuture<void> AIQuestionService::stopListening() {
    Log::info(Log::Area::questions, QStringLiteral("🛑 Stopping listening..."));
    SpeechRecognitionService& recognition = SpeechRecognitionService::shared();
    recognition.stopListening();
    const QString text = recognition.getRecognizedText();
    AppState& state = AppState::shared();
    state.setIsListeningForQuestion(false);
    state.setCurrentQuestion(text);
    state.setIsReadyToSendQuestion(!text.isEmpty());
    if (text.isEmpty()) {
        resumePlayback();
    }
    return readyFuture();
}

QFuture<void> AIQuestionService::sendQuestion() {
    Log::debug(Log::Area::questions, QStringLiteral("📤 Sending question..."));
    AppState& state = AppState::shared();
    // The final transcript may have come in since listening stopped.
    const QString question = state.currentQuestion();
    state.setIsReadyToSendQuestion(false);
    if (question.isEmpty()) {
        resumePlayback();
        return readyFuture();
    }
    UsageTracker::shared().trackQuestionAsked();
    Done done = makeDone();
    answerQuestion(question, done);
    return done->future();
}

void AIQuestionService::answerQuestion(const QString& question, const Done& done) {
    AppState& state = AppState::shared();
    Log::info(Log::Area::questions,
              QStringLiteral("💭 Answering question (") + characters(question) + u')');
    // The request adds the question after the history itself: the history
    // it gets must not end with it already.
    const QList<AIMessage> earlier = state.conversationHistory();
    state.setIsAnsweringQuestion(true);
    appendMessage(MessageRole::user, question);

    // Answering is a run of the pipeline's until the answer is spoken: Stop
    // ends it there, and its speech is recorded as the answer's.
    const std::shared_ptr<GenerationPipeline::ServiceRun> run =
        GenerationPipeline::shared().open(QStringLiteral("Answering the question"));
    run->onEnded([this, done] { stopAnswer(done); });
    const auto fail = [this, run, done](const QString& description) {
        if (run->isOver()) {
            return; // stopped: the flow has ended already
        }
        run->close();
        failAnswer(description, done);
    };
    whenFinished(
        OpenAIClient::shared().answerQuestion(question, state.currentPlayingContext(), earlier),
        this,
        [this, question, run, done, fail](const QString& answer) {
            if (run->isOver()) {
                return; // stopped while the answer was written
            }
            Log::info(Log::Area::questions,
                      QStringLiteral("✅ Answer received (") + characters(answer) + u')');
            appendMessage(MessageRole::assistant, answer);
            whenFinished(
                run->speak(answer, AppState::shared().selectedVoice(),
                           GenerationPipeline::answerLedger(question)),
                this,
                [this, run, done](const QUrl& file) {
                    run->close();
                    playAnswerAudio(file, done);
                },
                fail);
        },
        fail);
}

void AIQuestionService::stopAnswer(const Done& done) {
    Log::info(Log::Area::questions, QStringLiteral("⏹️ Answering stopped"));
    AppState::shared().setIsAnsweringQuestion(false);
    discardSavedState();
    done->finish();
}

void AIQuestionService::failAnswer(const QString& description, const Done& done) {
    Log::error(Log::Area::questions, QStringLiteral("❌ Error answering question: ") + description);
    AppState::shared().setIsAnsweringQuestion(false);
    showError(QStringLiteral("Could not answer question: ") + description);
    resumePlayback();
    done->finish();
}

void AIQuestionService::playAnswerAudio(const QUrl& file, const Done& done) {
    Log::info(Log::Area::questions, QStringLiteral("🔊 Playing answer audio..."));
    AppState& state = AppState::shared();
    state.setIsAnsweringQuestion(true);
    AudioPlayerManager& player = AudioPlayerManager::shared();
    // A failure of the answer is told as the question's own.
    player.reportsOwnFailure(file);
    // An answer about what was playing, under its title; the file is ours,
    // and goes once the player has let go of it.
    player.play({.file = file,
                 .title = state.currentPlayingTitle(),
                 .context = m_savedContext,
                 .owned = OwnedFile::adopt(file)});

    // The answer ends when it has been heard, and also when its playback
    // fails, is stopped, or gives way to other audio: the question button
    // must not wait for an end that never comes.
    new PlayerWatch(this, [this, file, done](const PlayerEvent& event) {
        AudioPlayerManager& player = AudioPlayerManager::shared();
        switch (event.kind) {
        case PlayerEvent::Kind::loadFailed:
            if (event.url != file) {
                return false;
            }
            failAnswer(event.message, done);
            return true;
        case PlayerEvent::Kind::urlChanged:
            if (player.currentURL() == file) {
                return false;
            }
            Log::info(Log::Area::questions,
                      QStringLiteral("⏹️ Answer audio replaced by other audio"));
            break;
        case PlayerEvent::Kind::playingChanged:
            if (player.isPlaying()) {
                return false;
            }
            if (player.hasPlayer()) {
                if (!reachedEnd(player)) {
                    return false; // paused: the answer goes on when playback does
                }
                Log::info(Log::Area::questions, QStringLiteral("✅ Answer audio finished"));
                AppState::shared().setIsAnsweringQuestion(false);
                resumePlayback();
                done->finish();
                return true;
            }
            Log::info(Log::Area::questions, QStringLiteral("⏹️ Answer audio stopped"));
            break;
        }
        AppState::shared().setIsAnsweringQuestion(false);
        discardSavedState();
        done->finish();
        return true;
    });
}

void AIQuestionService::resumePlayback() {
    if (!m_holdsSavedState) {
        return; // already resumed
    }
    Log::info(Log::Area::questions, QStringLiteral("▶️ Resuming original playback at ") +
                                        seconds(m_savedPlaybackPosition) + QStringLiteral("s"));
    if (m_wasPlaying && m_savedItem) {
        const QUrl url = m_savedItem->file;
        const double position = m_savedPlaybackPosition;
        AudioPlayerManager::shared().play(*m_savedItem);
        // The file starts from its beginning; the jump waits until it has
        // loaded, since a seek before that would be lost.
        new PlayerWatch(this, [url, position](const PlayerEvent& event) {
            AudioPlayerManager& player = AudioPlayerManager::shared();
            if (event.kind == PlayerEvent::Kind::loadFailed) {
                return event.url == url;
            }
            if (player.currentURL() != url) {
                return true; // other audio took its place
            }
            if (event.kind != PlayerEvent::Kind::playingChanged || !player.isPlaying()) {
                return false;
            }
            // After the player has finished setting up the file it just
            // started.
            MainThread::post(&player, [url, position] {
                AudioPlayerManager& player = AudioPlayerManager::shared();
                if (!player.hasPlayer() || player.currentURL() != url) {
                    return;
                }
                const double duration = player.duration();
                player.seek(std::max(duration > 0 ? std::min(position, duration) : position, 0.0));
            });
            return true;
        });
    }
    discardSavedState();
}

void AIQuestionService::discardSavedState() {
    m_wasPlaying = false;
    m_savedPlaybackPosition = 0.0;
    m_savedItem.reset();
    m_savedContext.clear();
    m_holdsSavedState = false;
}

void AIQuestionService::showError(const QString& message) {
    // Shown from the queue, so that the flow goes on meanwhile.
    MainThread::post(this, [message] {
        Desktop::current().runAlert(
            Alert::playerWarning(QStringLiteral("Question Error"), message));
    });
}
