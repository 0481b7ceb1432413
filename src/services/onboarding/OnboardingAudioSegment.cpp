/*
 * Gives each segment its recording base name and its player title through switches over every
 * enumerator, and finds recordings on disk. narrationFolders builds the ordered list of places to
 * search on each call; findNarration tries each folder in turn, m4a before mp3, and returns the
 * first file found; getAudioURL chains the two. Nothing is cached, so each lookup checks the disk
 * again and writes to the log.
 */
#include "services/onboarding/OnboardingAudioSegment.h"

#include "core/Log.h"
#include "services/configuration/ResourceBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

// The switch names all sixteen enumerators; the trailing return is reached only by a value outside
// them, such as one cast from an integer.
QString rawValue(OnboardingAudioSegment segment) {
    using S = OnboardingAudioSegment;
    switch (segment) {
    case S::welcomeV2:
        return QStringLiteral("Quil Welcome V2");
    case S::accessibilityV2:
        return QStringLiteral("Quil Accessibility Settings V2");
    case S::microphoneV2:
        return QStringLiteral("Quil Microphone Settings V2");
    case S::servicesV2:
        return QStringLiteral("Quil Services Setup V2");
    case S::howToUseV2:
        return QStringLiteral("Quil How to Use Lectoria V2");
    case S::keyboardShortcutsV2:
        return QStringLiteral("Quil Keyboard Shortcuts V2");
    case S::shortcutTestV2:
        return QStringLiteral("Quil Try Your First Audio V2");
    case S::voiceSelectionV2:
        return QStringLiteral("Quil Voice Selection V2");
    case S::welcome:
        return QStringLiteral("Quil Welcome Message");
    case S::permissions:
        return QStringLiteral("Quil Permissions");
    case S::play:
        return QStringLiteral("Quil Play");
    case S::keyboardShortcuts:
        return QStringLiteral("Quil Keyboard Shortcuts");
    case S::speed:
        return QStringLiteral("Quil 2x Speed");
    case S::features:
        return QStringLiteral("Quil Features");
    case S::podcast:
        return QStringLiteral("Quil First Podcast");
    case S::savedTime:
        return QStringLiteral("Quil Saved First Hour");
    }
    return {};
}

// Stacked cases give an older segment and its V2 counterpart the same title, e.g. welcome and
// welcomeV2.
QString displayTitle(OnboardingAudioSegment segment) {
    using S = OnboardingAudioSegment;
    switch (segment) {
    case S::welcomeV2:
    case S::welcome:
        return QStringLiteral("Welcome to Lectoria");
    case S::accessibilityV2:
        return QStringLiteral("Text Capture");
    case S::microphoneV2:
        return QStringLiteral("Ask Questions While Learning");
    case S::servicesV2:
        return QStringLiteral("Services Setup");
    case S::howToUseV2:
        return QStringLiteral("How to Use Lectoria");
    case S::keyboardShortcutsV2:
    case S::keyboardShortcuts:
        return QStringLiteral("Keyboard Shortcuts");
    case S::shortcutTestV2:
        return QStringLiteral("Try It Out");
    case S::voiceSelectionV2:
        return QStringLiteral("Choose Your Voice");
    case S::permissions:
        return QStringLiteral("Permissions Explained");
    case S::play:
        return QStringLiteral("How to Play");
    case S::speed:
        return QStringLiteral("Speed Controls");
    case S::features:
        return QStringLiteral("Features Overview");
    case S::podcast:
        return QStringLiteral("Podcast Creation");
    case S::savedTime:
        return QStringLiteral("Time Saved");
    }
    return {};
}

QList<NarrationFolder> narrationFolders() {
    QList<NarrationFolder> folders;
    // The order of appends sets priority: a recording in the bundle hides one of the same name in
    // the folders after it.
    if (const auto bundle = ResourceBundle::module()) {
        folders.append({ResourceBundle::bundleName, bundle->absolutePath()});
    }
    // An empty resource path is skipped rather than searched.
    if (const QString resources = ResourceBundle::mainResourceDirectory(); !resources.isEmpty()) {
        folders.append({QStringLiteral("the resource folder"), resources});
    }
    // The program folder is always appended last, so the list never comes back empty.
    folders.append({QStringLiteral("the program folder"), QCoreApplication::applicationDirPath()});
    return folders;
}

std::optional<QUrl> findNarration(const QString& name, const QList<NarrationFolder>& folders) {
    for (const NarrationFolder& folder : folders) {
        Log::info(Log::Area::onboarding,
                  QStringLiteral("🔍 Searching for '%1' in %2").arg(name, folder.label));
        Log::debug(Log::Area::onboarding, QStringLiteral("   Bundle path: ") + folder.path);
        const QDir dir(folder.path);
        // Within one folder m4a wins over mp3, but folders come first: an mp3 in the bundle is
        // returned before an m4a in the program folder.
        for (const auto& [extension, found] :
             {std::pair{QStringLiteral("m4a"), QStringLiteral("✅ Found M4A: ")},
              std::pair{QStringLiteral("mp3"), QStringLiteral("✅ Found MP3: ")}}) {
            const QString path = dir.filePath(name + QLatin1Char('.') + extension);
            // isFile is false for a missing path and for a directory of that name, so both move on
            // to the next extension.
            if (QFileInfo(path).isFile()) {
                Log::info(Log::Area::onboarding, found + path);
                return QUrl::fromLocalFile(path);
            }
        }
        Log::debug(Log::Area::onboarding, QStringLiteral("   ❌ Not found in ") + folder.label);
    }
    // Reached only after every folder has missed.
    Log::warning(Log::Area::onboarding,
                 QStringLiteral("⚠️ Audio file not found in any bundle: ") + name);
    return std::nullopt;
}

std::optional<QUrl> getAudioURL(OnboardingAudioSegment segment) {
    // The folder list is rebuilt on every call, so a bundle or folder that appears later is found.
    return findNarration(audioFilename(segment), narrationFolders());
}
