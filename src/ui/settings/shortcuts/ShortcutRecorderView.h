#pragma once

#include "models/KeyboardShortcut.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

// The field that records a combination: while it has the keyboard it takes
// every key press (Tab and Escape too). The first press with a modifier and
// a key that has a stored code shows the combination and is reported 0.3 s
// later; anything else shows why it was refused and recording goes on.
// Losing the keyboard cancels.
class ShortcutRecordingField : public QLineEdit {
    Q_OBJECT
public:
    inline static constexpr int reportDelayMs = 300;
    inline static const QString modifierHint =
        QStringLiteral("Please use at least one modifier key (Super, Alt, Ctrl, or Shift)");
    inline static const QString unusableKeyHint =
        QStringLiteral("That key cannot be part of a shortcut; try another");

    explicit ShortcutRecordingField(QWidget* parent = nullptr);

    // The stored form of a key press: the key code of the key's unshifted
    // label and the modifier mask (Super ⌘, Alt ⌥, Ctrl ⌃, Shift ⇧); the
    // mask is 0 without modifiers, the code none for a key with no code.
    static quint32 modifierMask(Qt::KeyboardModifiers modifiers);
    static std::optional<quint32> keyCodeOf(const QKeyEvent& event);

signals:
    void recorded(const KeyboardShortcut& shortcut);
    void cancelled();

protected:
    bool event(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void handleKey(const QKeyEvent& key);
    bool m_reporting = false;
};

// One action's row of the Shortcuts tab: its name, its combination (or "Not
// set"), a clear button and "Record". A click on the combination, Enter on
// it, or "Record" starts recording; Lectoria's own hot keys are released
// meanwhile. A recorded combination is stored at once, unless another
// action has it or another program holds it: then the row says so and keeps
// its combination, until it records again. Clearing removes the action's
// hot key altogether.
class ShortcutRecorderView : public QWidget {
    Q_OBJECT
public:
    ShortcutRecorderView(const QString& action, const QString& actionName,
                         QWidget* parent = nullptr);
    ~ShortcutRecorderView() override;

    QString action() const { return m_action; }
    std::optional<KeyboardShortcut> shortcut() const { return m_shortcut; }
    // Shows `shortcut` (the host's copy of the store); stores nothing.
    void setShortcut(const std::optional<KeyboardShortcut>& shortcut);
    bool isRecording() const { return m_recording; }

    QPushButton* shortcutButton() const { return m_shortcutButton; }
    QToolButton* clearButton() const { return m_clear; }
    QPushButton* recordButton() const { return m_record; }
    ShortcutRecordingField* recordingField() const { return m_field; }
    // Why the last recorded combination was refused; hidden otherwise, and
    // from the next recording on.
    QLabel* conflictMessage() const { return m_conflict; }
    void dismissConflict();

    // Why a combination cannot be the action's: another action's name, or
    // that the desktop holds it (a trial grab fails); none when it is free.
    std::optional<QString> conflictFor(const KeyboardShortcut& shortcut) const;

    void startRecording();
    void clear();

signals:
    void shortcutChanged();
    void recordingStarted();

private:
    void record(const KeyboardShortcut& shortcut);
    void showConflict(const std::optional<QString>& conflict);
    void stopRecording();
    void refresh();

    QString m_action;
    std::optional<KeyboardShortcut> m_shortcut;
    bool m_recording = false;
    QStackedWidget* m_stack = nullptr;
    QPushButton* m_shortcutButton = nullptr;
    QToolButton* m_clear = nullptr;
    QPushButton* m_record = nullptr;
    ShortcutRecordingField* m_field = nullptr;
    QLabel* m_conflict = nullptr;
};
