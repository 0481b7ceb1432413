/*
 * Lets the user record, clear and review the global keyboard shortcut of one action in the
 * settings. ShortcutRecordingField takes every key press while it has focus, turns it into an X
 * key code and a modifier mask, shows the combination and, after a short delay, emits recorded;
 * losing focus before a key is taken emits cancelled. ShortcutRecorderView switches a stacked
 * widget between the shortcut button and that field, suspends the application's hot keys for as
 * long as a recording lasts, and checks a recorded shortcut against the other actions and a trial
 * grab. Only a shortcut that passes is stored in KeyboardShortcutPreferences and announced through
 * shortcutChanged.
 */
#include "ui/settings/shortcuts/ShortcutRecorderView.h"

#include "core/Singletons.h"
#include "platform/HotKeyRegistry.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "services/shortcuts/KeyboardShortcutPreferences.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/SettingsStyle.h"
#include "ui/settings/shortcuts/ShortcutsSettingsView.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <X11/keysym.h>

namespace {

// The keysym of a Qt key, for key presses that carry no native codes.
std::optional<quint32> keysymForQtKey(int key) {
    if (key >= 0x20 && key <= 0xff) {
        return static_cast<quint32>(key); // Latin-1 keysyms are the characters
    }
    // Function keys run in one unbroken range in both Qt and X, so F5 maps to XK_F1 + 4.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        return static_cast<quint32>(XK_F1 + (key - Qt::Key_F1));
    }
    // Any key outside these cases has no keysym here, and handleKey then shows the unusable-key
    // hint.
    switch (key) {
    case Qt::Key_Return:
        return XK_Return;
    case Qt::Key_Enter:
        // Qt's Enter is the keypad key; the main one is Return.
        return XK_KP_Enter;
    case Qt::Key_Tab:
    // Backtab is how Qt reports Shift+Tab; the key itself is Tab.
    case Qt::Key_Backtab:
        return XK_Tab;
    case Qt::Key_Backspace:
        return XK_BackSpace;
    case Qt::Key_Escape:
        return XK_Escape;
    case Qt::Key_Delete:
        return XK_Delete;
    case Qt::Key_Insert:
        return XK_Insert;
    case Qt::Key_Home:
        return XK_Home;
    case Qt::Key_End:
        return XK_End;
    case Qt::Key_PageUp:
        return XK_Prior;
    case Qt::Key_PageDown:
        return XK_Next;
    case Qt::Key_Left:
        return XK_Left;
    case Qt::Key_Right:
        return XK_Right;
    case Qt::Key_Up:
        return XK_Up;
    case Qt::Key_Down:
        return XK_Down;
    default:
        return std::nullopt;
    }
}

// A press of one of these alone never ends a recording; handleKey waits for a real key pressed
// with them held.
bool isModifierKey(int key) {
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
        return true;
    default:
        return false;
    }
}

// The id of the trial grab that tells whether another program holds a
// combination; no action has it.
constexpr quint32 trialHotKeyId = 0xFFFF;

QString actionTitle(const QString& action) {
    // The title comes from the settings row table; an action not in it is shown by its raw name.
    for (const ShortcutsSettingsView::Row& row : ShortcutsSettingsView::rowTable()) {
        if (action == QLatin1String(row.action)) {
            return QString::fromUtf8(row.title);
        }
    }
    return action;
}

void suspendHotKeys(bool suspended) {
    // Nothing happens when the manager does not exist yet, so recording works without it.
    if (Singletons::exists<KeyboardShortcutManager>()) {
        KeyboardShortcutManager::shared().setSuspended(suspended);
    }
}

} // namespace

// ---- ShortcutRecordingField

ShortcutRecordingField::ShortcutRecordingField(QWidget* parent)
    : QLineEdit(parent) {
    // Read-only keeps typed characters out; only handleKey sets the text.
    setReadOnly(true);
    setPlaceholderText(QStringLiteral("Press keys..."));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    setFont(mono);
    setAccessibleName(QStringLiteral("Shortcut recorder"));
}

// Each Qt modifier sets one KeyboardShortcut bit, Meta standing for command. Example: Ctrl+Shift
// yields shift | control.
quint32 ShortcutRecordingField::modifierMask(Qt::KeyboardModifiers modifiers) {
    quint32 mask = 0;
    if (modifiers & Qt::MetaModifier) {
        mask |= KeyboardShortcut::command;
    }
    if (modifiers & Qt::ShiftModifier) {
        mask |= KeyboardShortcut::shift;
    }
    if (modifiers & Qt::AltModifier) {
        mask |= KeyboardShortcut::option;
    }
    if (modifiers & Qt::ControlModifier) {
        mask |= KeyboardShortcut::control;
    }
    return mask;
}

std::optional<quint32> ShortcutRecordingField::keyCodeOf(const QKeyEvent& event) {
    // With Shift held the event names the shifted label ("exclam"); the key
    // itself is found through its unshifted one.
    std::optional<quint32> keysym;
    // A zero native code means the event carries none, so the next source is tried: the scan code,
    // then the native keysym, then the Qt key for presses made without native codes.
    if (event.nativeScanCode() != 0) {
        keysym = HotKeyRegistry::current().unshiftedKeysym(event.nativeScanCode());
    }
    if (!keysym && event.nativeVirtualKey() != 0) {
        keysym = event.nativeVirtualKey();
    }
    if (!keysym) {
        keysym = keysymForQtKey(event.key());
    }
    // A keysym with no key code on this keyboard also refuses the press.
    return keysym ? HotKeyRegistry::keyCodeForKeysym(*keysym) : std::nullopt;
}

bool ShortcutRecordingField::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Escape, Tab and the window's own shortcuts are the recording's.
        event->accept();
        return true;
    case QEvent::KeyPress:
        handleKey(*static_cast<QKeyEvent*>(event));
        return true;
    case QEvent::KeyRelease:
        // Releases are swallowed as well, so the line edit never acts on them.
        return true;
    default:
        return QLineEdit::event(event);
    }
}

void ShortcutRecordingField::handleKey(const QKeyEvent& key) {
    // While a combination waits to be reported, further presses are ignored, so one recording
    // yields one signal.
    if (m_reporting || isModifierKey(key.key())) {
        return;
    }
    const quint32 mask = modifierMask(key.modifiers());
    // A key without any modifier is refused: the field shows a hint and goes on recording.
    if (mask == 0) {
        setText(modifierHint);
        return;
    }
    const std::optional<quint32> code = keyCodeOf(key);
    if (!code) {
        setText(unusableKeyHint);
        return;
    }
    const KeyboardShortcut shortcut{*code, mask};
    setText(shortcut.displayString());
    // m_reporting is set before the timer starts, so a loss of focus during the delay does not
    // cancel and the combination shown is still reported.
    m_reporting = true;
    // The delay leaves the combination on screen before the field is replaced; with this as the
    // timer's context, the report is dropped if the field is destroyed first.
    QTimer::singleShot(reportDelayMs, this, [this, shortcut] {
        m_reporting = false;
        emit recorded(shortcut);
    });
}

void ShortcutRecordingField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (!m_reporting) {
        emit cancelled();
    }
}

// ---- ShortcutRecorderView

ShortcutRecorderView::ShortcutRecorderView(const QString& action, const QString& actionName,
                                           QWidget* parent)
    : QWidget(parent)
    , m_action(action) {
    setObjectName(action);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 4, 0, 4);
    outer->setSpacing(2);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(row);
    QLabel* name = SettingsStyle::label(actionName, SettingsStyle::Text::body);
    name->setFixedWidth(160);
    row->addWidget(name);
    row->addStretch(1);

    // Page 0 holds the shortcut, clear and record controls and page 1 the recording field;
    // stopRecording returns by index 0, so that page must be added first.
    m_stack = new QStackedWidget;
    auto* showing = new QWidget;
    auto* controls = new QHBoxLayout(showing);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(8);
    m_shortcutButton = new QPushButton;
    m_shortcutButton->setFlat(true);
    m_shortcutButton->setAccessibleName(actionName + QStringLiteral(" shortcut"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    m_shortcutButton->setFont(mono);
    // Clicking the shortcut itself starts a recording, as the Record button does.
    connect(m_shortcutButton, &QPushButton::clicked, this, &ShortcutRecorderView::startRecording);
    m_clear = new QToolButton;
    m_clear->setAutoRaise(true);
    m_clear->setAccessibleName(QStringLiteral("Clear ") + actionName);
    m_clear->setToolTip(QStringLiteral("Clear"));
    m_clear->setIcon(QIcon(symbolPixmap(QStringLiteral("xmark.circle.fill"), 14,
                                        QColor(0x8E, 0x8E, 0x93), devicePixelRatioF())));
    connect(m_clear, &QToolButton::clicked, this, &ShortcutRecorderView::clear);
    m_record = new QPushButton(QStringLiteral("Record"));
    m_record->setAccessibleName(QStringLiteral("Record ") + actionName);
    connect(m_record, &QPushButton::clicked, this, &ShortcutRecorderView::startRecording);
    controls->addWidget(m_shortcutButton);
    controls->addWidget(m_clear);
    controls->addWidget(m_record);
    m_stack->addWidget(showing);

    m_field = new ShortcutRecordingField;
    m_field->setMinimumWidth(220);
    connect(m_field, &ShortcutRecordingField::recorded, this, &ShortcutRecorderView::record);
    connect(m_field, &ShortcutRecordingField::cancelled, this,
            &ShortcutRecorderView::stopRecording);
    m_stack->addWidget(m_field);
    row->addWidget(m_stack);

    m_conflict = SettingsStyle::label(QString(), SettingsStyle::Text::caption);
    m_conflict->setObjectName(QStringLiteral("conflictMessage"));
    m_conflict->setWordWrap(true);
    m_conflict->setAlignment(Qt::AlignRight);
    // The message stays hidden until showConflict is given text.
    m_conflict->hide();
    outer->addWidget(m_conflict);
    refresh();
}

std::optional<QString> ShortcutRecorderView::conflictFor(const KeyboardShortcut& shortcut) const {
    const KeyboardShortcutPreferences& store = KeyboardShortcutPreferences::shared();
    for (const ShortcutsSettingsView::Row& row : ShortcutsSettingsView::rowTable()) {
        const QString action = QString::fromUtf8(row.action);
        // This row's own action is skipped, so recording its current combination again is no
        // conflict.
        if (action != m_action && store.effectiveShortcut(action) == shortcut) {
            return shortcut.displayString() + QStringLiteral(" is already the shortcut of ") +
                   actionTitle(action) + u'.';
        }
    }
    // Lectoria's own hot keys are released while a row records, so a grab
    // that fails now is another program's.
    HotKeyRegistry& registry = HotKeyRegistry::current();
    // Success is released at once; keyTaken means another program holds the combination, and any
    // other status is not counted as a conflict.
    const int status = registry.registerHotKey(trialHotKeyId, shortcut.keyCode, shortcut.modifiers);
    if (status == HotKeyRegistry::noError) {
        registry.unregisterHotKey(trialHotKeyId);
    } else if (status == HotKeyRegistry::keyTaken) {
        return shortcut.displayString() +
               QStringLiteral(" is held by another program on this desktop; choose another.");
    }
    return std::nullopt;
}

void ShortcutRecorderView::record(const KeyboardShortcut& shortcut) {
    // The conflict is checked before stopRecording resumes the hot keys, so this row's own grab
    // cannot look like another program's.
    const std::optional<QString> conflict = conflictFor(shortcut);
    stopRecording();
    // Focus returns to the shortcut button, so a keyboard user stays on this row once the field is
    // hidden.
    m_shortcutButton->setFocus(Qt::OtherFocusReason);
    showConflict(conflict);
    if (conflict) {
        return; // the row keeps its combination
    }
    m_shortcut = shortcut;
    refresh();
    // The display is updated before the store; shortcutChanged then tells listeners that the
    // stored shortcut is new.
    KeyboardShortcutPreferences::shared().setShortcut(shortcut, m_action);
    emit shortcutChanged();
}

void ShortcutRecorderView::showConflict(const std::optional<QString>& conflict) {
    m_conflict->setText(conflict.value_or(QString()));
    m_conflict->setVisible(conflict.has_value());
    QPalette colors = m_conflict->palette();
    // The orange is worked out each time for the scheme in use now.
    colors.setColor(QPalette::WindowText, systemColor(SystemColor::orange, isDarkScheme(this)));
    m_conflict->setPalette(colors);
}

ShortcutRecorderView::~ShortcutRecorderView() {
    // A view destroyed during a recording still resumes the hot keys it suspended.
    if (m_recording) {
        suspendHotKeys(false);
    }
}

void ShortcutRecorderView::setShortcut(const std::optional<KeyboardShortcut>& shortcut) {
    m_shortcut = shortcut;
    dismissConflict(); // shown again from the store: the refusal is history
    refresh();
}

void ShortcutRecorderView::dismissConflict() {
    showConflict(std::nullopt);
}

void ShortcutRecorderView::startRecording() {
    // The guard keeps a second click from suspending the hot keys twice or emitting
    // recordingStarted again.
    if (m_recording) {
        return;
    }
    m_recording = true;
    dismissConflict();
    emit recordingStarted();
    suspendHotKeys(true);
    // The last text stays until a key is pressed.
    m_stack->setCurrentWidget(m_field);
    m_field->setFocus(Qt::OtherFocusReason);
}

void ShortcutRecorderView::stopRecording() {
    if (!m_recording) {
        return;
    }
    m_recording = false;
    // Index 0 is the page with the shortcut button.
    m_stack->setCurrentIndex(0);
    suspendHotKeys(false);
    refresh();
}

void ShortcutRecorderView::clear() {
    m_shortcut.reset();
    showConflict(std::nullopt);
    // The store forgets the action even when no shortcut was set, and shortcutChanged is emitted
    // either way.
    KeyboardShortcutPreferences::shared().clearShortcut(m_action);
    refresh();
    emit shortcutChanged();
}

void ShortcutRecorderView::refresh() {
    // With no shortcut the button reads "Not set" and the clear button is hidden.
    m_shortcutButton->setText(m_shortcut ? m_shortcut->displayString() : QStringLiteral("Not set"));
    m_clear->setVisible(m_shortcut.has_value());
}
