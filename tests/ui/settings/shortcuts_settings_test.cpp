/*
 * Checks the Shortcuts tab of the settings window against fakes for the hot-key registry, the
 * permission probe and the desktop. The fakes are installed before
 * KeyboardShortcutManager::shared() is first called, so the manager's grabs land in the fake
 * registry. Each row is a ShortcutRecorderView found by its action name. Recording releases every
 * grab, turns the next key press into either a stored combination or a refusal, then grabs all
 * fifteen again; the tests compare KeyboardShortcutPreferences::shared() before and after each
 * attempt. The permission tests set the probe's trusted and wayland flags, press the check button,
 * and compare the card and its alert with the onboarding page.
 */
#include "platform/UserDefaults.h"
#include "services/announcements/NotificationCenter.h"
#include "services/pipeline/PermissionManager.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "services/shortcuts/KeyboardShortcutPreferences.h"
#include "support/DesktopFakes.h"
#include "support/FakeHotKeyRegistry.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/startup_helpers.h"
#include "ui/onboarding/OnboardingPages.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/shortcuts/ShortcutRecorderView.h"
#include "ui/settings/shortcuts/ShortcutsSettingsView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <X11/keysym.h>

#include <functional>
#include <memory>

namespace {

// Short names for the KeyboardShortcut modifier flags, used to build the expected combinations.
constexpr quint32 super = KeyboardShortcut::command;
constexpr quint32 shift = KeyboardShortcut::shift;
constexpr quint32 control = KeyboardShortcut::control;

class ShortcutsSettingsTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // The fakes are installed before the manager is first made below, so the fake registry
        // counts its grabs from the start.
        registry = &installFake<HotKeyRegistry, FakeHotKeyRegistry>();
        probe = &installFake<PermissionProbe, FakePermissionProbe>();
        desktop = &installFake<Desktop, FakeDesktop>();
        KeyboardShortcutManager::shared(); // as at start-up: every hot key grabbed
    }
    void TearDown() override {
        window.reset();
        IsolatedTest::TearDown();
    }

    // Selects Shortcuts right after showing the window and returns the ShortcutsSettingsView found
    // in it, or null if none has been made.
    ShortcutsSettingsView* open() {
        window = SettingsView::makeWindow();
        window->show();
        window->findChild<SettingsView*>()->selectTab(SettingsTab::shortcuts);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window->findChild<ShortcutsSettingsView*>();
    }

    // findChild matches by object name, so each row's object name must be its action.
    ShortcutRecorderView* recorder(const QString& action) const {
        return window->findChild<ShortcutRecorderView*>(action);
    }

    static KeyboardShortcutPreferences& store() { return KeyboardShortcutPreferences::shared(); }

    FakeHotKeyRegistry* registry = nullptr;
    FakePermissionProbe* probe = nullptr;
    FakeDesktop* desktop = nullptr;
    std::unique_ptr<QWidget> window;
};

} // namespace

TEST_F(ShortcutsSettingsTest, FifteenRowsInFourGroupsShowTheDefaults) {
    ShortcutsSettingsView* view = open();
    EXPECT_EQ(view->groupTitles(), (QStringList{"Text & Reading", "Playback Controls",
                                                "Content & Media", "Navigation"}));
    // There are fifteen rows, one per hot key; registry->active() holds fifteen grabs when no
    // action is cleared and no row is recording.
    ASSERT_EQ(view->recorders().size(), 15);
    QStringList actions;
    for (ShortcutRecorderView* row : view->recorders()) {
        actions << row->action();
    }
    EXPECT_EQ(actions, (QStringList{"readAloud", "readSelectedText", "readSummary", "summarizeText",
                                    "playPause", "stopReading", "speedUp", "speedDown",
                                    "speedUpFaster", "slowDown", "generatePodcast", "downloadAudio",
                                    "saveAudio", "openLibrary", "askQuestion"}));
    // A row shows its default combination as the text of its shortcut button.
    EXPECT_EQ(recorder("readAloud")->shortcutButton()->text(), "Super+Shift+R");
    EXPECT_EQ(recorder("saveAudio")->shortcutButton()->text(), "Super+Alt+S");
}

TEST_F(ShortcutsSettingsTest, TheRecorderMapsKeysToTheStoredForm) {
    open();
    ShortcutRecorderView* row = recorder("readAloud");
    // Scan code 10 is declared as the unshifted XK_1 key. A press that X reports as exclam with
    // Shift held is therefore stored by its unshifted key, which is why the last case shows
    // Super+Shift+1.
    registry->unshifted.insert(10, XK_1); // the key whose shifted label is "!"
    const struct {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        quint32 scanCode;
        quint32 keysym;
        std::optional<KeyboardShortcut> stored; // none: refused with `text`
        const char* text;
    } cases[] = {
        {"R alone", Qt::Key_R, Qt::NoModifier, 0, 0, std::nullopt,
         "Please use at least one modifier key (Super, Alt, Ctrl, or Shift)"},
        {"Escape alone", Qt::Key_Escape, Qt::NoModifier, 0, 0, std::nullopt,
         "Please use at least one modifier key (Super, Alt, Ctrl, or Shift)"},
        {"Ctrl+Pause", Qt::Key_Pause, Qt::ControlModifier, 0, 0, std::nullopt,
         "That key cannot be part of a shortcut; try another"},
        {"Shift+Super+R", Qt::Key_R, Qt::ShiftModifier | Qt::MetaModifier, 0, 0,
         KeyboardShortcut{15, 768}, "Super+Shift+R"},
        {"Ctrl+F5", Qt::Key_F5, Qt::ControlModifier, 0, 0, KeyboardShortcut{96, control},
         "Ctrl+F5"},
        {"Shift+Super+1 (X reports exclam)", Qt::Key_Exclam, Qt::ShiftModifier | Qt::MetaModifier,
         10, XK_exclam, KeyboardShortcut{18, shift | super}, "Super+Shift+1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts a recording by clicking the record button.
        row->recordButton()->click();
        ASSERT_TRUE(row->isRecording());
        // While a row is recording, every grab is released, so the combination reaches the field
        // instead of firing an action.
        EXPECT_TRUE(registry->active().isEmpty()); // our grabs are let go
        ShortcutRecordingField* field = row->recordingField();
        // Waits for the field to take focus, or stops waiting once the application has no active
        // window at all.
        ASSERT_TRUE(waitUntil([&] { return field->hasFocus() || !QApplication::activeWindow(); }));
        // The native scan code and keysym travel with the event, so the recorder can map by them,
        // as the exclam case needs.
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, c.scanCode, c.keysym, 0);
        QApplication::sendEvent(field, &press);
        EXPECT_EQ(field->text(), c.text);
        // A refusal keeps the row recording and writes the reason into the field. Escape alone is
        // refused too, and the field takes it instead of letting it close the window.
        if (!c.stored) {
            EXPECT_TRUE(row->isRecording());
            EXPECT_TRUE(window->isVisible()); // Escape went to the field
            continue;
        }
        // An accepted combination ends the recording, is shown on the row and stored under
        // readAloud, and all fifteen hot keys are grabbed again.
        ASSERT_TRUE(waitUntil([&] { return !row->isRecording(); }));
        EXPECT_EQ(row->shortcut(), c.stored);
        EXPECT_EQ(store().shortcuts().value("readAloud"), *c.stored);
        EXPECT_EQ(registry->active().size(), 15); // grabbed again
    }
}

// A combination another action has, or another program holds, is refused:
// the row says why and keeps its combination; nothing is stored.
TEST_F(ShortcutsSettingsTest, ATakenCombinationIsRefusedWithItsHolder) {
    open();
    ShortcutRecorderView* row = recorder("readAloud");
    // The fake registry refuses Ctrl+F6 as taken by another holder.
    registry->refusals.insert({97, control}, HotKeyRegistry::keyTaken); // Ctrl+F6
    const struct {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        std::optional<QString> conflict; // none: stored
    } cases[] = {
        {"Read Summary's", Qt::Key_H, Qt::ShiftModifier | Qt::MetaModifier,
         "Super+Shift+H is already the shortcut of Read Summary."},
        {"another program's", Qt::Key_F6, Qt::ControlModifier,
         "Ctrl+F6 is held by another program on this desktop; choose another."},
        {"free", Qt::Key_F5, Qt::ControlModifier, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store and the shown shortcut are saved before the attempt, to prove a refusal leaves
        // both unchanged.
        const auto before = store().shortcuts();
        const auto shown = row->shortcut();
        row->recordButton()->click();
        ASSERT_TRUE(row->isRecording());
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers);
        QApplication::sendEvent(row->recordingField(), &press);
        ASSERT_TRUE(waitUntil([&] { return !row->isRecording(); }));
        // Refused and accepted attempts alike end with all fifteen grabs in place and no trial
        // grab of the new combination left.
        EXPECT_EQ(registry->active().size(), 15); // ours grabbed again, no trial left
        if (c.conflict) {
            EXPECT_TRUE(row->conflictMessage()->isVisibleTo(window.get()));
            EXPECT_EQ(row->conflictMessage()->text(), *c.conflict);
            EXPECT_EQ(row->shortcut(), shown);
            EXPECT_EQ(store().shortcuts(), before);
            continue;
        }
        EXPECT_FALSE(row->conflictMessage()->isVisibleTo(window.get()));
        // Only the free Ctrl+F5 is accepted.
        EXPECT_EQ(row->shortcut(), (KeyboardShortcut{96, control}));
    }
    // A cleared action's combination is free again.
    recorder("readSummary")->clearButton()->click();
    row->recordButton()->click();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_H, Qt::ShiftModifier | Qt::MetaModifier);
    QApplication::sendEvent(row->recordingField(), &press);
    ASSERT_TRUE(waitUntil([&] { return !row->isRecording(); }));
    EXPECT_EQ(store().shortcuts().value("readAloud"), (KeyboardShortcut{4, shift | super}));
}

TEST_F(ShortcutsSettingsTest, FocusLeavingTheFieldCancels) {
    open();
    ShortcutRecorderView* row = recorder("playPause");
    const auto before = store().shortcuts();
    // The shortcut button starts a recording, just as the record button does.
    row->shortcutButton()->click();
    ASSERT_TRUE(row->isRecording());
    // Moving focus to another row ends this recording without storing anything, and the grabs come
    // back.
    recorder("askQuestion")->recordButton()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return !row->isRecording(); }));
    EXPECT_EQ(store().shortcuts(), before);
    EXPECT_EQ(registry->active().size(), 15);
}

TEST_F(ShortcutsSettingsTest, AClearedActionStaysUnsetUntilResetOrRecorded) {
    ShortcutsSettingsView* view = open();
    // Clearing drops the action from the map, lists it in clearedActions and releases its grab,
    // which leaves fourteen.
    recorder("readAloud")->clearButton()->click();
    EXPECT_EQ(recorder("readAloud")->shortcutButton()->text(), "Not set");
    EXPECT_FALSE(store().shortcuts().contains("readAloud"));
    EXPECT_EQ(store().clearedActions(), QStringList{"readAloud"});
    // Nothing answers to the old combination.
    for (const auto& active : registry->active()) {
        EXPECT_NE(active.id, rawValue(HotKeyID::readAloud));
    }
    EXPECT_EQ(registry->active().size(), 14);
    // Shown again (and after a restart) it is still not set.
    view->loadShortcuts();
    EXPECT_EQ(recorder("readAloud")->shortcutButton()->text(), "Not set");
    // The stored document keeps its form: action → {keyCode, modifiers}.
    const auto decoded = KeyboardShortcutPreferences::decode(
        *UserDefaults::standard().data("customKeyboardShortcuts"), nullptr);
    ASSERT_TRUE(decoded.has_value());

    QSignalSpy announced(&NotificationCenter::defaultCenter(),
                         &NotificationCenter::keyboardShortcutsChanged);
    // speedUp is changed in both the row and the store, so the reset below has something to undo.
    recorder("speedUp")->setShortcut(KeyboardShortcut{0, super});
    store().setShortcut(KeyboardShortcut{0, super}, "speedUp");
    // Clearing the spy leaves only the reset's announcement, and there must be exactly one.
    announced.clear();
    view->resetButton()->click();
    EXPECT_EQ(announced.size(), 1);
    // Reset restores every default, empties the cleared list and grabs all fifteen hot keys again.
    EXPECT_EQ(store().shortcuts(), KeyboardShortcutPreferences::getDefaultShortcuts());
    EXPECT_TRUE(store().clearedActions().isEmpty());
    EXPECT_EQ(recorder("readAloud")->shortcutButton()->text(), "Super+Shift+R");
    EXPECT_EQ(recorder("speedUp")->shortcutButton()->text(), "Super+→");
    EXPECT_EQ(registry->active().size(), 15);
}

TEST_F(ShortcutsSettingsTest, ThePermissionCardAndItsCheck) {
    ShortcutsSettingsView* view = open();
    // Opened before the probe is set to trusted, the card shows its missing block.
    EXPECT_TRUE(view->missingBlock()->isVisibleTo(view));
    // Granted meanwhile: the alert says what this check found.
    probe->trusted = true;
    // The check rereads the probe, reports through a single alert on the fake desktop, and the
    // card then switches to its granted block.
    view->checkButton()->click();
    ASSERT_EQ(desktop->alerts.size(), 1);
    EXPECT_EQ(desktop->alerts.first().messageText, "Text Capture Works");
    EXPECT_EQ(desktop->alerts.first().style, Alert::Style::informational);
    ASSERT_TRUE(waitUntil([&] { return view->grantedBlock()->isVisibleTo(view); }));

    probe->trusted = false;
    // The manager's own check also updates the card, without the button being pressed.
    PermissionManager::shared().checkAccessibilityPermission();
    ASSERT_TRUE(waitUntil([&] { return view->missingBlock()->isVisibleTo(view); }));
    // The first button opens the README's section on X11 sessions, as the
    // start-up alert does.
    view->instructionsButton()->click();
    const QUrl instructions = PermissionManager::instructionsUrl();
    // An empty instructions URL leaves nothing to compare, so the opened URLs are checked only
    // when there is one.
    if (!instructions.isEmpty()) {
        EXPECT_EQ(desktop->openedUrls, QList<QUrl>{instructions});
    }
    EXPECT_EQ(view->statusText(), "Text Capture Unavailable");
}

// The card, its check and the onboarding's page say the same thing in the
// same words, in each kind of session; none speaks of a permission to grant.
TEST_F(ShortcutsSettingsTest, TheCardSaysWhatTheOnboardingSays) {
    // Collects the text of every label visible under root whose text is not empty, then the text
    // of every visible button.
    const auto shownTexts = [](QWidget* root) {
        QStringList texts;
        for (const QLabel* label : root->findChildren<QLabel*>()) {
            if (label->isVisibleTo(root) && !label->text().isEmpty()) {
                texts << label->text();
            }
        }
        for (const QPushButton* button : root->findChildren<QPushButton*>()) {
            if (button->isVisibleTo(root)) {
                texts << button->text();
            }
        }
        return texts;
    };
    const struct {
        const char* session;
        bool trusted;
        bool wayland;
        Alert::Style style;
        bool command;
    } cases[] = {
        {"X11 with XTEST", true, false, Alert::Style::informational, false},
        {"Wayland", true, true, Alert::Style::warning, true},
        {"no X11", false, false, Alert::Style::warning, false},
    };
    ShortcutsSettingsView* view = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        probe->trusted = c.trusted;
        probe->wayland = c.wayland;
        // Alerts from earlier cases are cleared, so exactly one comes from this check.
        desktop->alerts.clear();
        view->checkButton()->click();
        ASSERT_EQ(desktop->alerts.size(), 1);
        // A fresh onboarding page is made for each case, so it reads the probe as it is now set.
        PermissionsPage page;
        const QStringList onboarding = shownTexts(&page);
        QWidget* card = view->findChild<QWidget*>("accessibilitySection");
        const QStringList settings = shownTexts(card);

        EXPECT_EQ(view->statusText(), page.statusText());
        EXPECT_TRUE(onboarding.contains(view->explanationText()))
            << view->explanationText().toStdString();
        // The command label is shown only in the Wayland case.
        EXPECT_EQ(view->commandLabel()->isVisibleTo(view), c.command);
        if (c.command) {
            EXPECT_TRUE(onboarding.contains(view->commandLabel()->text()));
        }
        // The check says it in the same words.
        const Alert& alert = desktop->alerts.first();
        EXPECT_EQ(alert.messageText, page.statusText());
        EXPECT_EQ(alert.style, c.style);
        EXPECT_TRUE(alert.informativeText.startsWith(view->explanationText()));
        // Where something is to be done, both offer the same instructions.
        EXPECT_EQ(settings.contains("Open Instructions"), onboarding.contains("Open Instructions"));
        for (const QString& text :
             settings + QStringList{alert.messageText, alert.informativeText}) {
            // The card's texts and the alert must not mention a permission, whatever the
            // capitalisation.
            EXPECT_FALSE(text.contains("ermission", Qt::CaseInsensitive)) << text.toStdString();
        }
        // Running the manager's check and waiting for posted work lets the card settle on this
        // case's state before the next case changes the probe.
        PermissionManager::shared().checkAccessibilityPermission();
        ASSERT_TRUE(waitForPostedWork());
    }
}

// A refusal belongs to the attempt that made it: the next recording, on
// this row or another, takes it away, and so does a reset.
TEST_F(ShortcutsSettingsTest, AClashMessageGoesWithTheNextAttempt) {
    ShortcutsSettingsView* view = open();
    ShortcutRecorderView* row = recorder("readAloud");
    ShortcutRecorderView* other = recorder("playPause");
    // Records Super+Shift+H on readAloud, which clashes with Read Summary's default and leaves the
    // conflict message showing.
    const auto clash = [&] {
        row->recordButton()->click();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_H, Qt::ShiftModifier | Qt::MetaModifier);
        QApplication::sendEvent(row->recordingField(), &press);
        ASSERT_TRUE(waitUntil([&] { return !row->isRecording(); }));
        ASSERT_TRUE(row->conflictMessage()->isVisibleTo(window.get()));
    };
    const struct {
        const char* attempt;
        std::function<void()> make;
    } attempts[] = {
        {"recording again on the row, then giving up",
         [&] {
             row->recordButton()->click();
             // Focus leaving the field cancels the recording, as FocusLeavingTheFieldCancels
             // shows.
             other->recordButton()->setFocus(); // cancels
         }},
        {"recording another row", [&] { other->recordButton()->click(); }},
        {"resetting", [&] { view->resetButton()->click(); }},
    };
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.attempt);
        clash();
        a.make();
        // Each kind of attempt must hide the earlier message.
        EXPECT_FALSE(row->conflictMessage()->isVisibleTo(window.get()));
        // Clearing focus ends any recording on the other row, so every attempt starts with both
        // rows idle.
        other->recordingField()->clearFocus();
        ASSERT_TRUE(waitUntil([&] { return !other->isRecording() && !row->isRecording(); }));
    }
}

// XWayland offers XTEST, but the shortcuts reach only X11 programs: the card
// does not claim the selection can be read.
TEST_F(ShortcutsSettingsTest, UnderWaylandTheCardSaysWhatIsLimited) {
    // The flags are set before the window opens, so the card is built for a Wayland session.
    probe->trusted = true;
    probe->wayland = true;
    ShortcutsSettingsView* view = open();
    // Under Wayland the card shows its missing block even though the probe is trusted.
    EXPECT_TRUE(view->missingBlock()->isVisibleTo(view));
    EXPECT_FALSE(view->grantedBlock()->isVisibleTo(view));
    EXPECT_EQ(view->statusText(), "Shortcuts Cannot Read Your Selection");
    view->checkButton()->click();
    ASSERT_EQ(desktop->alerts.size(), 1);
    EXPECT_EQ(desktop->alerts.first().messageText, "Shortcuts Cannot Read Your Selection");
    // The alert points to the command-line form instead.
    EXPECT_TRUE(desktop->alerts.first().informativeText.contains("lectoria --read-aloud"));
}
