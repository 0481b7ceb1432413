#pragma once

#include "models/ValueTypes.h"

#include <QObject>
#include <QString>

// What the audio player publishes about what plays. The player is its one
// owner (AudioPlayerManager implements it); AppState reads through to it, so
// every reader sees the value the player has at that moment. GUI thread only.
class PlaybackState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(double currentTime READ currentTime NOTIFY currentTimeChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(double playbackProgress READ playbackProgress NOTIFY playbackProgressChanged)
    Q_PROPERTY(PlaybackSpeed currentSpeed READ currentSpeed NOTIFY currentSpeedChanged)
    Q_PROPERTY(
        QString currentPlayingTitle READ currentPlayingTitle NOTIFY currentPlayingTitleChanged)
    Q_PROPERTY(QString currentPlayingContext READ currentPlayingContext NOTIFY
                   currentPlayingContextChanged)

public:
    using QObject::QObject;
    ~PlaybackState() override = default;

    virtual bool isPlaying() const = 0;
    // Seconds into the current file, as of the last position report.
    virtual double currentTime() const = 0;
    // Seconds; 0 while not known or with nothing loaded.
    virtual double duration() const = 0;
    // currentTime() / duration(), 0 while the duration is not known.
    double playbackProgress() const { return duration() > 0 ? currentTime() / duration() : 0.0; }
    // The speed the user chose last (a rate that is none of the speeds
    // leaves it as it was).
    virtual PlaybackSpeed currentSpeed() const = 0;
    // What plays (or was loaded last): its title, and the text it was made
    // from. They came with the file, and change only with it.
    virtual const QString& currentPlayingTitle() const = 0;
    virtual const QString& currentPlayingContext() const = 0;

    // The application's player (made on first use by the playback service).
    static PlaybackState& shared();

signals:
    void isPlayingChanged();
    void currentTimeChanged();
    void durationChanged();
    void playbackProgressChanged();
    void currentSpeedChanged();
    void currentPlayingTitleChanged();
    void currentPlayingContextChanged();
};
