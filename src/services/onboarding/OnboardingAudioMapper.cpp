/*
 * Maps onboarding pages 0 to 5 to a narration segment and a transcript name through two tables
 * indexed by page, so entry i of each belongs to page i. getAudioURLForPage goes through
 * getSegmentForPage and then the segment's lookup on disk, while getTranscriptForPage reads a text
 * file compiled into the resources, registered once before first use. narration() runs the mapping
 * the other way, from a recording's base name back to its page, to build the player item.
 * loadAudioForPage decides what to park and leaves every AppState write to a job posted to the GUI
 * thread.
 */
#include "services/onboarding/OnboardingAudioMapper.h"

#include "core/Log.h"
#include "core/MainThread.h"
#include "models/AppState.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <mutex>

namespace {

using S = OnboardingAudioSegment;

// Segments that are on no page, such as servicesV2 or shortcutTestV2, are never matched by
// narration() and get its generic title.
constexpr std::array<S, OnboardingAudioMapper::pageCount> pageSegments{
    S::welcomeV2,  S::accessibilityV2,     S::microphoneV2,
    S::howToUseV2, S::keyboardShortcutsV2, S::voiceSelectionV2,
};

// Base names of ":/narration/<name>.txt", in the same page order as pageSegments; reordering one
// table without the other pairs a page with another page's text.
const std::array<const char*, OnboardingAudioMapper::pageCount> transcriptFiles{
    "welcome", "accessibility", "microphone", "how-to-use", "keyboard-shortcuts", "voice-selection",
};

// Every table index is guarded here: for page 6 or -1 this is false, and the callers return none
// before indexing.
bool isPage(int page) {
    return page >= 0 && page < OnboardingAudioMapper::pageCount;
}

} // namespace

// The resource of a static library is registered by hand, outside any namespace.
static void registerNarrationResource() {
    // call_once keeps the registration to a single time even when transcripts are read from
    // several threads at once.
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(narration); });
}

std::optional<OnboardingAudioSegment> OnboardingAudioMapper::getSegmentForPage(int page) {
    if (!isPage(page)) {
        return std::nullopt;
    }
    // After the check the page is between 0 and 5, so the cast to size_t cannot wrap a negative
    // value.
    return pageSegments[static_cast<size_t>(page)];
}

std::optional<QUrl> OnboardingAudioMapper::getAudioURLForPage(int page) {
    const auto segment = getSegmentForPage(page);
    return segment ? getAudioURL(*segment) : std::nullopt;
}

std::optional<QString> OnboardingAudioMapper::getTranscriptForPage(int page) {
    if (!isPage(page)) {
        return std::nullopt;
    }
    // Without the registration, opening the ":/" path below fails and the transcript comes back as
    // none.
    registerNarrationResource();
    QFile file(QStringLiteral(":/narration/%1.txt")
                   .arg(QLatin1String(transcriptFiles[static_cast<size_t>(page)])));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // trimmed() drops surrounding whitespace, such as a file's final newline.
    return QString::fromUtf8(file.readAll()).trimmed();
}

PlayerItem OnboardingAudioMapper::narration(const QUrl& file) {
    // completeBaseName drops only the last suffix: "/x/Quil Welcome V2.m4a" gives "Quil Welcome
    // V2", which matches page 0's audioFilename.
    const QString name = QFileInfo(file.path()).completeBaseName();
    for (int page = 0; page < pageCount; ++page) {
        const OnboardingAudioSegment segment = pageSegments[static_cast<size_t>(page)];
        if (audioFilename(segment) == name) {
            return {.file = file,
                    .title = displayTitle(segment),
                    .context = getTranscriptForPage(page).value_or(QString())};
        }
    }
    // No page's recording has this name: the item gets a generic title and no context.
    return {.file = file, .title = QStringLiteral("Onboarding Audio")};
}

void OnboardingAudioMapper::loadAudioForPage(int page) {
    const std::optional<QUrl> url = getAudioURLForPage(page);
    if (!url) {
        Log::info(Log::Area::onboarding,
                  QStringLiteral("ℹ️ No audio for page %1, hiding floating player").arg(page));
        // The pending URL is cleared so that no earlier page's narration stays parked for the
        // shortcut.
        MainThread::post([] {
            AppState& state = AppState::shared();
            state.setPendingOnboardingAudioURL(QUrl());
            state.askFloatingPlayer(PlayerRequest::hide);
        });
        return;
    }
    const std::optional<OnboardingAudioSegment> segment = getSegmentForPage(page);
    Log::info(Log::Area::onboarding,
              QStringLiteral("🎵 Audio ready for onboarding page %1 (waiting for ⌘⇧R)").arg(page));
    Log::debug(Log::Area::onboarding, QStringLiteral("   Audio URL: ") + url->fileName());
    Log::debug(Log::Area::onboarding,
               QStringLiteral("   Segment: ") +
                   (segment ? displayTitle(*segment) : QStringLiteral("Unknown")));
    Log::debug(Log::Area::onboarding,
               QStringLiteral("   🚫 NOT loading audio yet - user must press ⌘⇧R first"));
    // The URL is captured by value, since the job runs later on the GUI thread.
    MainThread::post([url = *url] {
        AppState& state = AppState::shared();
        state.setPendingOnboardingAudioURL(url);
        state.askFloatingPlayer(PlayerRequest::hide);
        Log::debug(Log::Area::onboarding,
                   QStringLiteral("   ✅ Audio URL stored, Audio Island hidden - waiting for ⌘⇧R"));
    });
}
