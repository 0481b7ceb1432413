#include "services/speech/SpeechSynthesizer.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/Mp3Frames.h"
#include "core/OrderedJobs.h"
#include "core/OwnedFile.h"
#include "core/ServiceRequest.h"
#include "platform/AppPaths.h"
#include "services/speech/OpenAIError.h"
#include "services/speech/TTSCacheService.h"
#include "services/speech/TTSProvider.h"

#include <QFile>
#include <QUuid>
#include <QtConcurrent>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace {

void removeLater(const QUrl& file) {
    (void)QtConcurrent::run([path = file.toLocalFile()] { QFile::remove(path); });
}

// What a chunk that cannot be had because its run asks for nothing more, or
// has ended, ends with; only a run's first failure is reported.
template <typename Error> Error stoppedError() {
    return Error::networkError(QStringLiteral("Operation canceled"));
}

// A chunk without audio would be left out of the joined file unheard.
template <typename Error> Error noAudioError(const QString& position) {
    return Error::noAudio(QStringLiteral("The speech service answered chunk ") + position +
                          QStringLiteral(" with no audio."));
}

// On a worker: a file of the caller's own holding the audio of `file`: a
// second name of an answer (its name may go before the caller is done), or
// a copy of a file the cache keeps.
template <typename Error> QUrl fileOfOwn(const QString& path, bool copy) {
    const QString own = copy ? QString() : newTemporaryAudioPath();
    if (!own.isEmpty() &&
        (::link(QFile::encodeName(path).constData(), QFile::encodeName(own).constData()) == 0 ||
         QFile::copy(path, own))) {
        return QUrl::fromLocalFile(own);
    }
    // A copy, wherever Lectoria has room for it.
    return writeTemporaryAudio<Error>(readTemporaryAudio<Error>(path));
}

// A request has ended: answered (paid for) even when its answer could not
// be kept, or not.
void tellEnd(const SpeechPayer& payer, const QString& text, bool paid) {
    const auto& tell = paid ? payer.answered : payer.unanswered;
    if (tell) {
        tell(text);
    }
}

} // namespace

// --- Temporary audio ---

namespace {

QString newAudioName() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".mp3");
}

} // namespace

QString newTemporaryAudioPath() {
    const QString folder = AppPaths::temporary();
    return folder.isEmpty() ? QString() : newTemporaryAudioPath(folder);
}

QString newTemporaryAudioPath(const QString& folder) {
    return folder + u'/' + newAudioName();
}

template <typename Error> QUrl writeTemporaryAudio(const QByteArray& audio) {
    const AppPaths::Written written = AppPaths::writeTemporary(audio, newAudioName());
    if (written.path.isEmpty()) {
        throw Error::fileError(QStringLiteral("No folder of Lectoria's has room for the audio: ") +
                               written.failure);
    }
    return QUrl::fromLocalFile(written.path);
}

template <typename Error> QByteArray readTemporaryAudio(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error::fileError(file.errorString());
    }
    return file.readAll();
}

template QUrl writeTemporaryAudio<OpenAIError>(const QByteArray&);
template QUrl writeTemporaryAudio<TTSProviderError>(const QByteArray&);
template QByteArray readTemporaryAudio<OpenAIError>(const QString&);
template QByteArray readTemporaryAudio<TTSProviderError>(const QString&);

// --- SpeechSynthesizer ---

template <typename Error> struct SpeechSynthesizer<Error>::Run {
    QString text;
    Road road;
    QStringList chunks;
    QList<QByteArray> audio; // the chunks handed on so far, in order
    // On a road without a cache: the parent of the run's open requests, gone
    // once the run has ended.
    std::unique_ptr<QObject> requests;
    QPromise<QUrl> promise;
    std::shared_ptr<SpeechJob::Outcome> outcome = std::make_shared<SpeechJob::Outcome>();
    // On a road with a cache: the texts the run waits for.
    QList<std::weak_ptr<Pending>> waitingFor;
    // Called once as the run gives up: it wants nothing it waits for.
    std::function<void()> released;
    bool asking = true;   // false once stopped: nothing more is asked for
    bool stopped = false; // by SpeechJob::cancel()
    bool over = false;    // delivered, failed or cancelled
    bool cancelReported = false;

    // Whether the caller gave up; the first time it is seen, the run ends.
    bool cancelled() {
        if (!stopped && !promise.isCanceled()) {
            return false;
        }
        if (!std::exchange(cancelReported, true)) {
            Log::info(Log::Area::speech, QStringLiteral("🛑 Speech generation cancelled"));
            over = true;
            requests.reset();
            promise.finish();
            if (released) {
                std::exchange(released, {})();
            }
        }
        return true;
    }
    // Whether what it waits for is still of use to it (asks nothing).
    bool takes() const { return !over && !stopped && !promise.isCanceled(); }
    // Whether a text it needs may be asked for on its account.
    bool mayAsk() const { return asking && takes(); }
};

// One text being obtained on a road with a cache, for every run that needs
// it: looked up in the cache, else asked for once. Its answer is held from
// its arrival until the cache has it.
template <typename Error> struct SpeechSynthesizer<Error>::Pending {
    struct Waiter {
        std::weak_ptr<Run> run;
        QString position;
        Got got;
        Failed failed;
    };

    QString key;
    QString text;
    // Of the first caller's road: the same for every caller of this key.
    TTSCacheService* cache = nullptr;
    QString voice;
    double speed = 1.0;
    decltype(Road::request) request;

    QList<Waiter> waiters;
    // The request's, while a run waits for its answer: once none does, a
    // request that has not left is withdrawn.
    std::unique_ptr<RequestScope> scope;
    SpeechPayer payer; // of the run it was asked for
    QString askedAs;   // that run's position, for the log
    std::shared_ptr<const OwnedFile> answer;
};

template <typename Error>
template <typename T, typename OnValue, typename OnFailure>
void SpeechSynthesizer<Error>::await(QFuture<T> future, OnValue onValue, OnFailure onError) {
    whenFinishedAs<Error>(std::move(future), m_context.data(), std::move(onValue),
                          std::move(onError), &Error::fileError);
}

template <typename Error>
SpeechJob SpeechSynthesizer<Error>::speak(const QString& text, Road road) {
    auto run = std::make_shared<Run>();
    run->text = text;
    run->road = std::move(road);
    run->promise.start();
    QFuture<QUrl> future = run->promise.future();
    // The requests' parent exists from the start, so that a cancel before the
    // first request is told apart from the end of a failed run.
    run->requests = std::make_unique<QObject>();
    std::weak_ptr<Run> weak = run;
    const QPointer<QObject> context = m_context;
    run->released = [this, context, weak] {
        if (const RunPtr gone = weak.lock(); gone && context) {
            letGo(gone);
        }
    };

    // Counting and splitting a long text is work for a background thread.
    auto plan = QtConcurrent::run([plan = run->road.plan, text] { return plan(text); });
    await(
        plan,
        [this, run](const std::optional<QStringList>& chunks) {
            if (!chunks) {
                speakWhole(run);
            } else {
                run->chunks = *chunks;
                speakChunks(run);
            }
        },
        [this, run](const Error& error) { fail(run, error); });

    // Stopping ends the requests' scope from here, on the GUI thread: none
    // is sent any more, and those the road aborts end the run on the usual
    // road.
    return SpeechJob(future, run->outcome, [this, context, weak](bool atOnce) {
        const RunPtr stopping = weak.lock();
        if (!stopping || !context || !stopping->takes()) {
            return;
        }
        stopping->asking = false;
        if (atOnce) {
            stopping->stopped = true;
            stopping->promise.future().cancel();
            // Ends the audio now, without waiting for the answers on their way.
            (void)stopping->cancelled();
        }
        letGo(stopping);
    });
}

template <typename Error> void SpeechSynthesizer<Error>::speakWhole(const RunPtr& run) {
    obtain(
        run, run->text, QString(),
        [this, run](const Obtained& audio) {
            const bool ours = !audio.cached && !audio.held;
            if (audio.cached) {
                Log::debug(Log::Area::speech, QStringLiteral("💾 Cache HIT for single chunk - "
                                                             "returning cached audio"));
            }
            if (run->cancelled() || run->over) {
                if (ours) {
                    removeLater(audio.file);
                }
                return;
            }
            if (audio.cached && run->road.sharesCachedFile) {
                finish(run, audio.file, true);
                return;
            }
            if (ours) {
                finish(run, audio.file);
                return;
            }
            // A file of the caller's own: whoever gets it owns and removes it.
            // A new answer on a road with a cache must hold audio, as a
            // chunk's must: the one chunk of a short text is chunk 1/1.
            const bool mustHoldAudio = !audio.cached && run->road.cache;
            await(
                QtConcurrent::run([audio, mustHoldAudio] {
                    const QString path = audio.file.toLocalFile();
                    if (mustHoldAudio && !Mp3Frames::fileHoldsAudio(path)) {
                        throw noAudioError<Error>(QStringLiteral("1/1"));
                    }
                    return fileOfOwn<Error>(path, audio.cached);
                }),
                [this, run](const QUrl& own) { finish(run, own); },
                [this, run](const Error& error) { fail(run, error); });
        },
        [this, run](const Error& error) { fail(run, error); });
}

template <typename Error> void SpeechSynthesizer<Error>::speakChunks(const RunPtr& run) {
    if (run->cancelled()) {
        return;
    }
    showProgress(run, 0);
    OrderedJobs<QByteArray, Error>::run(
        run->chunks.size(), run->road.maxInFlight, m_context.data(),
        {
            .start = [this, run](qsizetype index) { return chunkAudio(run, index); },
            .deliver =
                [this, run](qsizetype index, const QByteArray& audio) {
                    run->audio.append(audio);
                    // A chunk counts once it and all before it are done.
                    if (index + 1 < run->chunks.size()) {
                        showProgress(run, index + 1);
                    }
                },
            .finished = [this, run] { joinChunks(run); },
            .failed = [this, run](const Error& error) { fail(run, error); },
            .cancel = {},
            .discard = {},
            .unexpected = &Error::fileError,
        });
}

template <typename Error>
void SpeechSynthesizer<Error>::showProgress(const RunPtr& run, qsizetype index) {
    const qsizetype count = run->chunks.size();
    if (!run->road.progress || count == 0) {
        return;
    }
    const double progress = 0.5 + 0.4 * static_cast<double>(index) / static_cast<double>(count);
    run->road.progress(progress, QStringLiteral("Generating audio (") + QString::number(index + 1) +
                                     u'/' + QString::number(count) + QStringLiteral(" chunks)") +
                                     run->road.progressNote + QStringLiteral("..."));
}

template <typename Error>
QFuture<QByteArray> SpeechSynthesizer<Error>::chunkAudio(const RunPtr& run, qsizetype index) {
    auto promise = std::make_shared<QPromise<QByteArray>>();
    promise->start();
    const QString position =
        QString::number(index + 1) + u'/' + QString::number(run->chunks.size());
    Log::info(Log::Area::speech, run->road.chunkLine(position));
    obtain(
        run, run->chunks.at(index), position,
        [this, run, position, promise](const Obtained& audio) {
            if (run->cancelled() || run->over) {
                if (!audio.cached && !audio.held) {
                    removeLater(audio.file);
                }
                // Only the run's first failure is reported; this chunk just ends.
                promise->setException(stoppedError<Error>());
                promise->finish();
                return;
            }
            if (audio.cached) {
                Log::debug(Log::Area::speech, QStringLiteral("💾 Cache HIT for chunk ") + position);
            }
            readChunk(audio, run->road.cache ? position : QString(), promise);
        },
        [promise](const Error& error) {
            promise->setException(error);
            promise->finish();
        });
    return promise->future();
}

template <typename Error>
void SpeechSynthesizer<Error>::obtain(const RunPtr& run, const QString& text,
                                      const QString& position, Got got, Failed failed) {
    const Road& road = run->road;
    if (!road.cache) {
        // Nothing is shared on this road: a request of the run's own.
        if (!run->mayAsk()) {
            failed(stoppedError<Error>());
            return;
        }
        const SpeechPayer payer = road.payer;
        if (payer.asked) {
            payer.asked(text);
        }
        const auto paid = std::make_shared<bool>(false);
        await(
            road.request(text, run->requests.get(), [paid] { *paid = true; }),
            [payer, text, got](const QUrl& file) {
                if (payer.answered) {
                    payer.answered(text);
                }
                got({file, false, nullptr});
            },
            [payer, text, failed, paid](const Error& error) {
                tellEnd(payer, text, *paid);
                failed(error);
            });
        return;
    }
    const QString key = TTSCacheService::generateCacheKey(text, road.cacheVoice, road.speed);
    PendingPtr pending = m_pending.value(key);
    if (pending && pending->answer) {
        got({pending->answer->url(), false, pending->answer});
        return;
    }
    const bool fresh = !pending;
    if (!fresh) {
        Log::debug(Log::Area::speech,
                   (position.isEmpty() ? QStringLiteral("⏳ The text")
                                       : QStringLiteral("⏳ Chunk ") + position) +
                       QStringLiteral(" is on its way already - waiting for that answer"));
    } else {
        pending = std::make_shared<Pending>();
        pending->key = key;
        pending->text = text;
        pending->cache = road.cache;
        pending->voice = road.cacheVoice;
        pending->speed = road.speed;
        pending->request = road.request;
        m_pending.insert(key, pending);
    }
    pending->waiters.append({run, position, std::move(got), std::move(failed)});
    run->waitingFor.append(pending);
    if (fresh) {
        lookUp(pending);
    }
}

template <typename Error> void SpeechSynthesizer<Error>::lookUp(const PendingPtr& pending) {
    await(
        pending->cache->getCachedAudio(pending->text, pending->voice, pending->speed),
        [this, pending](const std::optional<QUrl>& cached) {
            if (!cached) {
                ask(pending);
                return;
            }
            settle(pending, [&cached](const Got& got, const Failed&) {
                got({*cached, true, nullptr});
            });
        },
        [this, pending](const Error& error) {
            settle(pending, [&error](const Got&, const Failed& failed) { failed(error); });
        });
}

template <typename Error> void SpeechSynthesizer<Error>::ask(const PendingPtr& pending) {
    // Paid for by the first run that waits for it and may still ask; when
    // none may, nothing is sent.
    RunPtr asker;
    QString position;
    for (const auto& waiter : std::as_const(pending->waiters)) {
        const RunPtr run = waiter.run.lock();
        if (run && run->mayAsk()) {
            asker = run;
            position = waiter.position;
            break;
        }
    }
    if (!asker) {
        settle(pending, [](const Got&, const Failed& failed) { failed(stoppedError<Error>()); });
        return;
    }
    pending->payer = asker->road.payer;
    pending->askedAs = position;
    pending->scope = std::make_unique<RequestScope>();
    Log::debug(Log::Area::speech,
               position.isEmpty()
                   ? QStringLiteral("💾 Cache MISS for single chunk - generating new audio")
                   : QStringLiteral("💾 Cache MISS for chunk ") + position +
                         QStringLiteral(" - generating"));
    if (pending->payer.asked) {
        pending->payer.asked(pending->text);
    }
    const auto paid = std::make_shared<bool>(false);
    await(
        pending->request(pending->text, pending->scope.get(), [paid] { *paid = true; }),
        [this, pending](const QUrl& file) { answered(pending, file); },
        [this, pending, paid](const Error& error) {
            pending->scope.reset();
            tellEnd(pending->payer, pending->text, *paid);
            settle(pending, [&error](const Got&, const Failed& failed) { failed(error); });
        });
}

template <typename Error>
void SpeechSynthesizer<Error>::answered(const PendingPtr& pending, const QUrl& file) {
    pending->scope.reset();
    pending->answer = OwnedFile::adopt(file);
    if (pending->payer.answered) {
        pending->payer.answered(pending->text);
    }
    // Every run waiting has it now; one that asks while the cache takes it
    // finds it here.
    const Obtained audio{file, false, pending->answer};
    for (const auto& waiter : std::exchange(pending->waiters, {})) {
        waiter.got(audio);
    }
    await(
        pending->cache->cacheAudio(file, pending->text, pending->voice, pending->speed),
        [this, pending](const std::optional<QUrl>& cached) {
            if (cached) {
                Log::info(Log::Area::speech,
                          pending->askedAs.isEmpty()
                              ? QStringLiteral("💾 Cached new audio for single chunk")
                              : QStringLiteral("💾 Cached chunk ") + pending->askedAs);
            }
            settle(pending, {});
        },
        [this, pending](const Error&) { settle(pending, {}); });
}

template <typename Error>
void SpeechSynthesizer<Error>::settle(const PendingPtr& pending,
                                      const std::function<void(const Got&, const Failed&)>& tell) {
    if (m_pending.value(pending->key) == pending) {
        m_pending.remove(pending->key);
    }
    pending->answer.reset();
    for (const auto& waiter : std::exchange(pending->waiters, {})) {
        if (tell) {
            tell(waiter.got, waiter.failed);
        }
    }
}

template <typename Error> void SpeechSynthesizer<Error>::letGo(const RunPtr& run) {
    run->requests.reset();
    for (const auto& weak : std::exchange(run->waitingFor, {})) {
        const PendingPtr pending = weak.lock();
        if (!pending || !pending->scope) {
            continue;
        }
        const bool wanted =
            std::any_of(pending->waiters.cbegin(), pending->waiters.cend(), [](const auto& waiter) {
                const RunPtr other = waiter.run.lock();
                return other && other->takes();
            });
        if (wanted) {
            continue;
        }
        // Withdrawn unless it has left: never sent, never paid, and out of
        // the table at once, so that whoever wants the text next asks anew.
        const bool withdrawn = !pending->scope->hasLeft();
        pending->scope.reset();
        if (withdrawn && m_pending.value(pending->key) == pending) {
            m_pending.remove(pending->key);
        }
    }
}

template <typename Error>
void SpeechSynthesizer<Error>::readChunk(const Obtained& audio, const QString& position,
                                         const std::shared_ptr<QPromise<QByteArray>>& promise) {
    // A chunk file of the run's alone goes as soon as it has been read; an
    // answer shared goes with its last holder, and cached files stay where
    // the cache keeps them. A new answer on a road with a cache (`position`
    // given) must hold audio.
    auto read = QtConcurrent::run([audio, position] {
        const QString path = audio.file.toLocalFile();
        struct RemoveAfterwards {
            QString path;
            bool remove;
            ~RemoveAfterwards() {
                if (remove) {
                    QFile::remove(path);
                }
            }
        } cleanup{path, !audio.cached && !audio.held};
        if (!position.isEmpty() && !audio.cached && !Mp3Frames::fileHoldsAudio(path)) {
            throw noAudioError<Error>(position);
        }
        return readTemporaryAudio<Error>(path);
    });
    await(
        read,
        [promise](const QByteArray& bytes) {
            promise->addResult(bytes);
            promise->finish();
        },
        [promise](const Error& error) {
            promise->setException(error);
            promise->finish();
        });
}

template <typename Error> void SpeechSynthesizer<Error>::joinChunks(const RunPtr& run) {
    const QList<QByteArray> audio = std::exchange(run->audio, {});
    await(
        QtConcurrent::run(
            [audio, join = run->road.join] { return writeTemporaryAudio<Error>(join(audio)); }),
        [this, run](const QUrl& file) {
            Log::info(Log::Area::speech, run->road.combinedLine(run->chunks.size()));
            run->outcome->joined = true;
            finish(run, file);
        },
        [this, run](const Error& error) { fail(run, error); });
}

template <typename Error>
void SpeechSynthesizer<Error>::finish(const RunPtr& run, const QUrl& file, bool cacheOwned) {
    if (run->cancelled() || run->over) {
        // Nobody takes the file any more.
        if (!cacheOwned) {
            removeLater(file);
        }
        return;
    }
    run->over = true;
    letGo(run);
    run->outcome->cacheOwned = cacheOwned;
    run->promise.addResult(file);
    run->promise.finish();
}

template <typename Error>
void SpeechSynthesizer<Error>::fail(const RunPtr& run, const Error& error) {
    if (run->cancelled() || run->over) {
        return; // the caller gave up: nothing to report
    }
    if (!run->asking) {
        // Stopped asking, and a part was missing: the caller gave up on it.
        run->stopped = true;
        run->promise.future().cancel();
        (void)run->cancelled();
        return;
    }
    run->over = true;
    letGo(run);
    if (!run->road.failedLine.isEmpty()) {
        Log::info(Log::Area::speech, run->road.failedLine + error.description());
    }
    run->promise.setException(error);
    run->promise.finish();
}

template class SpeechSynthesizer<OpenAIError>;
template class SpeechSynthesizer<TTSProviderError>;
