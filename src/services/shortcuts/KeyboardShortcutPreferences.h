#pragma once

#include "models/KeyboardShortcut.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class Singletons;

using KeyboardShortcutMap = QMap<QString, KeyboardShortcut>;

// The user's shortcut for each action, kept in the user defaults as one
// compact JSON document (Preferences::customKeyboardShortcuts). Writing `shortcuts`
// only publishes the value; setShortcut() also saves and announces the
// change, which makes the hot keys follow. GUI thread only.
class KeyboardShortcutPreferences : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        KeyboardShortcutMap shortcuts READ shortcuts WRITE setShortcuts NOTIFY shortcutsChanged)

public:
    static KeyboardShortcutPreferences& shared();
    ~KeyboardShortcutPreferences() override;

    const KeyboardShortcutMap& shortcuts() const { return m_shortcuts; }
    void setShortcuts(const KeyboardShortcutMap& shortcuts);

    // The 15 shipped shortcuts, by action key.
    static KeyboardShortcutMap getDefaultShortcuts();

    // Assigns, saves the whole store and posts keyboardShortcutsChanged.
    void setShortcut(const KeyboardShortcut& shortcut, const QString& action);

    // Actions the user cleared: they have no hot key (not even the default)
    // until a new combination is recorded. Kept beside the shortcut document
    // under Preferences::clearedKeyboardShortcuts, so that document keeps its form.
    QStringList clearedActions() const;
    // Removes the action's combination, marks it cleared, saves and posts
    // keyboardShortcutsChanged.
    void clearShortcut(const QString& action);
    // Every action back to its default, nothing cleared; saves and posts
    // keyboardShortcutsChanged once.
    void resetToDefaults();
    // What an action's row shows: the stored combination, else the default;
    // none when cleared.
    std::optional<KeyboardShortcut> effectiveShortcut(const QString& action) const;
    // Replaces `shortcuts` by the stored document exactly as stored, or by
    // the defaults when there is none or it cannot be read.
    void loadShortcuts();
    void saveShortcuts();

    // The stored form, and its reading; on failure *error says why.
    static QByteArray encode(const KeyboardShortcutMap& shortcuts);
    static std::optional<KeyboardShortcutMap> decode(const QByteArray& data, QString* error);

signals:
    void shortcutsChanged();

private:
    friend class Singletons;
    KeyboardShortcutPreferences();

    KeyboardShortcutMap m_shortcuts;
};
