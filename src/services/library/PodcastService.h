#pragma once

#include "models/library/Podcast.h"
#include "models/library/PodcastType.h"

#include <QFuture>
#include <QObject>
#include <QString>

class Singletons;

// Turns a text into a spoken podcast in one style: the chat service writes
// the script, then its title and summary; the script is spoken in the
// selected voice, measured, stored in the podcast list and played. Each
// generation is a run of GenerationPipeline: Stop ends it, its progress
// shows as the pipeline's podcast progress ("Starting...", "Analyzing
// content...", "Creating podcast script...", "Generating audio...",
// "Complete!"; AppState reads it through), and the speech it paid for is
// recorded once as a podcast record. Runs on the GUI thread without
// blocking it.
class PodcastService : public QObject {
    Q_OBJECT

public:
    static PodcastService& shared();
    ~PodcastService() override;

    // Yields the stored podcast, which has started playing. Fails with the
    // failing step's own error (OpenAIError, StorageError), unchanged; then
    // nothing is played, and only speech already paid for is recorded. A
    // podcast the folder cannot take now (a file error, such as a full disk)
    // was paid for: PodcastManager keeps it and stores it when it can
    // (PodcastManager::whyNotStored says why it is not yet); it plays and is
    // yielded naming where it is kept. Ended by Stop, the future is
    // cancelled: before its speech is in, nothing more is asked for; after,
    // the podcast is kept but not played.
    QFuture<Podcast> generatePodcast(const QString& text, PodcastType type);

private:
    friend class Singletons;
    PodcastService();
};
