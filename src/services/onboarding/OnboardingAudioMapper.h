#pragma once

#include "services/onboarding/OnboardingAudioSegment.h"
#include "services/playback/AudioPlayerManager.h"

#include <QString>
#include <QUrl>

#include <optional>

// Which narration belongs to which onboarding page (0 welcome, 1
// accessibility, 2 microphone, 3 how to use, 4 keyboard shortcuts, 5 voice
// choice), and its transcript. Other positions have none.
class OnboardingAudioMapper {
public:
    OnboardingAudioMapper() = delete;

    inline static constexpr int pageCount = 6;

    static std::optional<OnboardingAudioSegment> getSegmentForPage(int page);
    // None outside 0 to 5, without looking; else the recording, if found.
    static std::optional<QUrl> getAudioURLForPage(int page);
    // The spoken text, compiled into the program.
    static std::optional<QString> getTranscriptForPage(int page);

    // Parks the page's narration in AppState for the read-aloud shortcut
    // and hides the floating player; the writes are posted to the GUI
    // thread's queue. Nothing is played.
    static void loadAudioForPage(int page);
    // The narration at `file` as the player is given it: with its page's
    // title and transcript (the recording's name tells the page).
    static PlayerItem narration(const QUrl& file);
};
