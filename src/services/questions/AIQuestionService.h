#pragma once

#include "services/playback/AudioPlayerManager.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

template <typename T> class QPromise;

// A spoken question about what is being played: pauses the audio and
// remembers where it was, listens, asks the chat service with the playing
// text as context and the conversation so far, speaks the answer, and then
// plays the interrupted audio again from where it stopped. The interrupted
// item is held meanwhile, so a file of ours stays for the resume. The state
// the floating player shows lives in AppState. GUI thread only.
//
// The three entry points never fail: a failure ends in the "Question Error"
// alert and the interrupted audio resuming. The question button keeps them
// apart by the AppState flags.
class AIQuestionService : public QObject {
    Q_OBJECT

public:
    static AIQuestionService& shared();
    ~AIQuestionService() override;

    // Finishes when the transcripts have ended.
    QFuture<void> startListening();
    QFuture<void> stopListening();
    // Finishes when the answer has been heard (or the question failed) and
    // the interrupted audio is back.
    QFuture<void> sendQuestion();

private:
    friend class Singletons;
    AIQuestionService();

    using Done = std::shared_ptr<QPromise<void>>;
    void answerQuestion(const QString& question, const Done& done);
    void playAnswerAudio(const QUrl& file, const Done& done);
    // Leaves the answer's part of the flow, from any of its failures.
    void failAnswer(const QString& description, const Done& done);
    // Stop ended the answering: nothing more is said, nothing resumes.
    void stopAnswer(const Done& done);
    void resumePlayback();
    // The interrupted audio is not played again: something else plays now,
    // or the user stopped playback.
    void discardSavedState();
    void showError(const QString& message);

    // The playback that the question interrupted, from the start of
    // listening until it resumes.
    double m_savedPlaybackPosition = 0.0;
    bool m_wasPlaying = false;
    // What the player held; none when nothing was loaded.
    std::optional<PlayerItem> m_savedItem;
    QString m_savedContext;
    bool m_holdsSavedState = false;
};
