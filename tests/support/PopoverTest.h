#pragma once

#include "models/AppState.h"
#include "services/playback/AudioPlayerManager.h"
#include "support/DesktopFakes.h"
#include "support/FakeAudioEngine.h"
#include "support/QStringPrinting.h"
#include "support/startup_helpers.h"
#include "ui/tray/MenuBarPopover.h"
#include "ui/tray/MenuBarPopoverView.h"

#include <QCoreApplication>
#include <QDir>
#include <QLayout>
#include <QUrl>

#include <memory>
#include <ostream>

inline const QUrl popoverFixture =
    QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");

// The names of the popover's parts that are on show, top to bottom.
inline QStringList shownParts(MenuBarPopoverView* view) {
    QStringList names;
    QLayout* column = view->layout();
    for (int i = 0; i < column->count(); ++i) {
        QWidget* part = column->itemAt(i)->widget();
        if (part && part->isVisibleTo(view)) {
            names << part->objectName();
        }
    }
    return names;
}

// A popover on a player that plays nothing, with a desktop that only
// records what is asked of it.
class PopoverTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        storeDefaults();
        fake = &FakeAudioEngine::installInSharedPlayer();
        desktop = &installFake<Desktop, FakeDesktop>();
    }

    void TearDown() override {
        popover.reset();
        IsolatedTest::TearDown();
    }

    // What the user defaults hold before anything starts.
    virtual void storeDefaults() {}

    // Builds the popover (as the tray controller does) and shows it.
    void openPopover(const QRect& anchor = QRect(600, 0, 24, 24)) {
        if (!popover) {
            popover = std::make_unique<MenuBarPopover>();
        }
        popover->showRelativeTo(anchor, anchor.center());
        flush();
    }

    MenuBarPopoverView* view() const { return popover->view(); }

    static void flush() { QCoreApplication::processEvents(); }
    static AppState& state() { return AppState::shared(); }
    static AudioPlayerManager& player() { return AudioPlayerManager::shared(); }

    // A file of `duration` seconds that plays from `position`, past the
    // player's first report to AppState.
    void startPlaying(double duration = 300.0, double position = 0.0) {
        player().play({popoverFixture});
        fake->completeLoad(duration);
        flush();
        fake->advanceTo(position);
        flush();
    }

    // Saves a picture of the widget under the build folder; returns the path.
    static QString grabTo(QWidget* widget, const QString& name) {
        const QString folder = QStringLiteral(LECTORIA_SCREENSHOT_DIR);
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
        return widget->grab().save(path) ? path : QString();
    }

    FakeAudioEngine* fake = nullptr;
    FakeDesktop* desktop = nullptr;
    std::unique_ptr<MenuBarPopover> popover;
};
