#pragma once

#include "core/coding/EnumCases.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <array>
#include <optional>

// The narration recordings Lectoria ships. A recording's base name (its raw
// value) is matched exactly, blanks included.
enum class OnboardingAudioSegment {
    welcomeV2,
    accessibilityV2,
    microphoneV2,
    servicesV2,
    howToUseV2,
    keyboardShortcutsV2,
    shortcutTestV2,
    voiceSelectionV2,
    welcome,
    permissions,
    play,
    keyboardShortcuts,
    speed,
    features,
    podcast,
    savedTime,
};

template <> struct EnumCases<OnboardingAudioSegment> {
    using S = OnboardingAudioSegment;
    static constexpr std::array all{
        S::welcomeV2,      S::accessibilityV2,
        S::microphoneV2,   S::servicesV2,
        S::howToUseV2,     S::keyboardShortcutsV2,
        S::shortcutTestV2, S::voiceSelectionV2,
        S::welcome,        S::permissions,
        S::play,           S::keyboardShortcuts,
        S::speed,          S::features,
        S::podcast,        S::savedTime,
    };
};

// The recording's base name, e.g. "Quil Welcome V2".
QString rawValue(OnboardingAudioSegment segment);
inline QString audioFilename(OnboardingAudioSegment segment) {
    return rawValue(segment);
}
// The title the floating player shows for it.
QString displayTitle(OnboardingAudioSegment segment);

// One folder the recordings are looked for in, and its name in the log.
struct NarrationFolder {
    QString label;
    QString path;
};

// Where recordings are looked for, in order: the resource bundle
// "Lectoria_Lectoria.bundle", the resource folder, the program's folder.
// Folders that do not exist are left out.
QList<NarrationFolder> narrationFolders();

// The first "<name>.m4a", else "<name>.mp3", of the folders in order.
// Reads the disk each time.
std::optional<QUrl> findNarration(const QString& name, const QList<NarrationFolder>& folders);

// findNarration() in narrationFolders().
std::optional<QUrl> getAudioURL(OnboardingAudioSegment segment);
