#pragma once

#include "models/library/Podcast.h"
#include "models/library/PodcastType.h"

#include <QFuture>
#include <QObject>
#include <QString>

class Singletons;

// Turns a text into a spoken podcast in one style: the chat service writes
// the script, then its title and summary; the script is spoken in the
// selected voice, measured, stored in the podcast list, recorded as usage and
// played. The steps' progress shows in AppState::podcastGenerationProgress
// ("Analyzing content...", "Creating podcast script...", "Generating
// audio...", "Complete!"); the caller owns AppState::isGeneratingPodcast.
// Runs on the GUI thread without blocking it.
class PodcastService : public QObject {
    Q_OBJECT

public:
    static PodcastService& shared();
    ~PodcastService() override;

    // Yields the stored podcast, which has started playing. Fails with the
    // failing step's own error (OpenAIError, StorageError), unchanged; then
    // nothing is recorded or played and the progress keeps the failed
    // step's text. A podcast the folder cannot take now (a file error, such
    // as a full disk) was paid for: PodcastManager keeps it and stores it
    // when it can (PodcastManager::whyNotStored says why it is not yet); it
    // plays, is recorded and yielded naming where it is kept.
    QFuture<Podcast> generatePodcast(const QString& text, PodcastType type);

private:
    friend class Singletons;
    PodcastService();
};
