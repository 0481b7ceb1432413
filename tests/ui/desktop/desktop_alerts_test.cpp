#include "models/AppState.h"
#include "platform/Desktop.h"
#include "support/MessageBoxes.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>

#include <memory>

namespace {

// What an open alert looked like, read while it runs.
struct Seen {
    // A guarded pointer: it turns null once the parent widget is deleted, so a check made later
    // reads as no parent rather than a dangling one.
    QPointer<QWidget> parent;
    bool staysOnTop = false;
    int width = 0;
    // QColor lightness runs from 0 to 255; the tests treat anything below 128 as dark.
    int windowLightness = 0;
    int textLightness = 0;
    // Label texts that are drawn as markup.
    QStringList markup;
};

class DesktopAlertsTest : public IsolatedTest {
protected:
    void TearDown() override {
        player.reset();
        settings.reset();
        IsolatedTest::TearDown();
    }

    // A window kept above others, as the floating player is.
    void showPlayer() {
        // The object name set below is what the cases match the alert's parent against.
        player = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint |
                                                        Qt::WindowStaysOnTopHint);
        player->setObjectName("FloatingPlayerWindow");
        player->resize(280, 380);
        player->show();
    }

    void showSettings() {
        settings = std::make_unique<QWidget>();
        settings->setObjectName("SettingsWindow");
        settings->resize(650, 550);
        settings->show();
        // Makes the settings window the front window, which an alert about the front window is
        // expected to attach to.
        QApplication::setActiveWindow(settings.get());
    }

    // Runs the alert, looks at it once it is open, then presses its first
    // button.
    Seen run(const Alert& alert) {
        Seen seen;
        // The callback fills `seen` by reference. It runs inside runAlert's own event loop, while
        // the box is open.
        const auto poll = whenMessageBoxShows([&](QMessageBox* box) {
            seen.parent = box->parentWidget();
            seen.staysOnTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            seen.width = box->width();
            seen.windowLightness = box->palette().color(QPalette::Window).lightness();
            seen.textLightness = box->palette().color(QPalette::WindowText).lightness();
            for (const QLabel* label : box->findChildren<QLabel*>()) {
                // Only labels that are not forced to plain text and whose text looks like rich
                // text count, because a PlainText label shows tags literally.
                if (label->textFormat() != Qt::PlainText && Qt::mightBeRichText(label->text())) {
                    seen.markup << label->text();
                }
            }
            // Clicking ends the box's loop. The alert has the single button "OK", so runAlert
            // returns 0.
            box->buttons().first()->click();
        });
        EXPECT_EQ(Desktop::current().runAlert(alert), 0);
        return seen;
    }

    // A one-button error alert; only `concerns` differs between uses.
    static Alert alertAbout(Alert::Concerns concerns) {
        Alert alert;
        alert.messageText = "Error";
        alert.informativeText = "Failed to generate audio: Connection refused";
        alert.buttons = {"OK"};
        alert.concerns = concerns;
        return alert;
    }

    std::unique_ptr<QWidget> player;
    std::unique_ptr<QWidget> settings;
};

} // namespace

TEST_F(DesktopAlertsTest, AnAlertStandsAboveTheWindowItConcerns) {
    const struct {
        const char* name;
        bool player;
        bool settings;
        Alert::Concerns concerns;
        // A null parent means the alert is expected to have no parent at all.
        const char* parent; // object name, or none
        bool staysOnTop;
    } cases[] = {
        {"about the player", true, false, Alert::Concerns::player, "FloatingPlayerWindow", true},
        {"about the player, settings in front", true, true, Alert::Concerns::player,
         "FloatingPlayerWindow", true},
        {"about the front window, player on screen", true, true, Alert::Concerns::frontWindow,
         "SettingsWindow", true},
        {"about the player, player closed", false, true, Alert::Concerns::player, "SettingsWindow",
         false},
        {"no window at all", false, false, Alert::Concerns::player, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.player) {
            showPlayer();
        }
        if (c.settings) {
            showSettings();
        }
        const Seen seen = run(alertAbout(c.concerns));
        if (c.parent) {
            ASSERT_TRUE(seen.parent);
            EXPECT_EQ(seen.parent->objectName(), c.parent);
        } else {
            EXPECT_FALSE(seen.parent);
        }
        EXPECT_EQ(seen.staysOnTop, c.staysOnTop);
        // Both windows go after each case, so the next case starts with only the windows it asks
        // for.
        player.reset();
        settings.reset();
    }
}

TEST_F(DesktopAlertsTest, AShortMessageIsNotWrappedIntoANarrowColumn) {
    const Seen seen = run(alertAbout(Alert::Concerns::frontWindow));
    EXPECT_GE(seen.width, 380);
}

// An opened alert returns at once, without a loop of its own, stands above
// the window it concerns like a run one, and goes when it is closed.
TEST_F(DesktopAlertsTest, AnOpenedAlertDoesNotWaitAndGoesWhenClosed) {
    showPlayer();
    // openAlert returns without a loop of its own. The box is found as a child of the player
    // because the player is its parent.
    Desktop::current().openAlert(alertAbout(Alert::Concerns::player));
    QPointer<QMessageBox> box = player->findChild<QMessageBox*>();
    ASSERT_TRUE(box);
    ASSERT_TRUE(waitUntil([&] { return box->isVisible(); }));
    EXPECT_EQ(box->text(), "Error");
    EXPECT_EQ(box->informativeText(), "Failed to generate audio: Connection refused");
    EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_GE(box->width(), 380);
    ASSERT_EQ(box->buttons().size(), 1);
    box->buttons().first()->click();
    // The box deletes itself once closed, which turns the QPointer null.
    EXPECT_TRUE(waitUntil([&] { return box.isNull(); })) << "the closed alert stays";
}

TEST_F(DesktopAlertsTest, TheSaveDialogBelongsToThePlayer) {
    showPlayer();
    // The choice arrives through a QFuture. The dialog is looked up as a child of the player
    // window.
    QFuture<QString> chosen = Desktop::current().chooseSaveFile(
        {"Save audio file", homeDir(), "a.mp3", "MP3 audio (*.mp3)", "mp3"});
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        dialog = player->findChild<QFileDialog*>();
        return dialog && dialog->isVisible();
    }));
    EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Rejecting the dialog finishes the future with an empty string.
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return chosen.isFinished(); }));
    EXPECT_EQ(chosen.result(), QString());
}

// An alert is a window of its own: it takes the chosen appearance, whatever
// window it belongs to, and shows outside text as written.
TEST_F(DesktopAlertsTest, AnAlertFollowsTheAppearanceAndShowsTextAsWritten) {
    Alert alert = alertAbout(Alert::Concerns::frontWindow);
    // Both texts hold tags. They must reach the box as literal text, so `seen.markup` stays empty.
    alert.messageText = "Why <b>bold</b> text matters";
    alert.informativeText = "Failed to generate audio: <html><body>Bad gateway</body></html>";
    for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
        SCOPED_TRACE(rawValue(mode).toStdString());
        AppState::shared().setAppearanceMode(mode);
        showSettings();
        const Seen seen = run(alert);
        const bool dark = mode == AppearanceMode::dark;
        // In dark mode the window ground is below 128 and the text above it; in light mode it is
        // the other way round.
        EXPECT_EQ(seen.windowLightness < 128, dark);
        EXPECT_EQ(seen.textLightness < 128, !dark);
        EXPECT_TRUE(seen.markup.isEmpty()) << seen.markup.join(" | ").toStdString();
        // Dropped for each mode, so the next mode opens a new settings window.
        settings.reset();
    }
}
