#pragma once

#include <QString>
#include <QUrl>

class QObject;

// The floating player's Save and Podcast actions, after their buttons'
// guards have passed. Each raises its AppState flag for as long as it runs
// and reports its outcome in a user notification. GUI thread only; the
// work ends quietly when `owner` is destroyed first.
namespace FloatingPlayerLibraryActions {

// Saves the audio at `url` to the library under a title written for
// `context` (or made of its first words when no title can be written).
// `duration` is the player's, taken with the file when the button was
// pressed; without one (the file was stopped) the file's own length.
void saveAudioForLater(QObject* owner, const QUrl& url, const QString& context, double duration);

// Makes a podcast in the selected style from the text being played; it
// plays when done.
void generatePodcast(QObject* owner);

// What the notification says of a podcast that could not be saved: why,
// where its audio is, and what the next start does with it. `waits`: its
// record waits on disk, where the next start looks; `temporary`: its audio
// or its record lies in one of Lectoria's temporary places, which the next
// start empties of what does not wait; `emptiedBy`: what may empty them
// first ("a restart of the computer"), or nothing.
QString notSavedText(const QString& title, const QString& audio, const QString& reason, bool waits,
                     bool temporary, const QString& emptiedBy);

} // namespace FloatingPlayerLibraryActions
