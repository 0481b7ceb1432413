#pragma once

#include "models/AppState.h"
#include "services/playback/AudioPlayerManager.h"
#include "support/FakeAudioEngine.h"
#include "support/QStringPrinting.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "ui/player/FloatingPlayerControls.h"
#include "ui/player/FloatingPlayerView.h"
#include "ui/player/FloatingPlayerWindowController.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>
#include <QWidget>

#include <memory>
#include <ostream>

inline const QUrl floatingFixture =
    QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");

// A test with the floating player built on a player that plays nothing.
class FloatingPlayerTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        fake = &FakeAudioEngine::installInSharedPlayer();
        controller(); // built at launch in the application
        flush();      // its first look at AppState
    }

    static void flush() { QCoreApplication::processEvents(); }

    static AppState& state() { return AppState::shared(); }
    static AudioPlayerManager& player() { return AudioPlayerManager::shared(); }
    static FloatingPlayerWindowController& controller() {
        return FloatingPlayerWindowController::shared();
    }
    static QWidget* window() { return controller().window(); }
    static FloatingPlayerView* view() { return controller().view(); }
    static FloatingPlayerControls* controls() { return view()->playbackControlsView(); }

    // A file that plays from 0 for `duration` seconds, past the player's
    // first report to AppState, with its title and the text it was made
    // from.
    void startPlaying(double duration = 120.0, const QString& title = {},
                      const QString& context = {}) {
        player().play({floatingFixture, title, context});
        fake->completeLoad(duration);
        flush();
        fake->advanceTo(0.0);
        flush();
    }

    // Shows the window and waits until it is on screen.
    static void showWindow() {
        controller().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    }

    // Presses at `from` (in the widget), moves the pointer by `distance` on
    // the screen in `steps` equal steps, releases. The widget may move with
    // its window meanwhile; the pointer's path on the screen stays straight.
    static void drag(QWidget* widget, QPoint from, QPoint distance, int steps = 4) {
        const QPoint start = widget->mapToGlobal(from);
        QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, from);
        for (int i = 1; i <= steps; ++i) {
            QTest::mouseMove(widget, widget->mapFromGlobal(start + distance * i / steps));
        }
        QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier,
                            widget->mapFromGlobal(start + distance));
    }

    // Saves a picture of the widget under the build folder; returns the path.
    static QString screenshot(QWidget* widget, const QString& name) {
        const QString folder = QStringLiteral(LECTORIA_SCREENSHOT_DIR);
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
        return widget->grab().save(path) ? path : QString();
    }

    FakeAudioEngine* fake = nullptr;
};
