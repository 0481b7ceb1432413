/*
 * Keeps the user's shortcut map in memory, reads it from the preferences store as one compact JSON
 * object and writes it back the same way, and keeps a separate list of cleared actions beside it.
 * The constructor loads at once, so the map holds either the stored document or the defaults
 * before anyone reads it. Each public edit (setShortcut, clearShortcut, resetToDefaults) follows
 * the same order: publish the new map, adjust the cleared list, save, then post
 * keyboardShortcutsChanged, so listeners that react to the post read a store that already holds
 * the change. effectiveShortcut combines the cleared list, the map and the defaults into what one
 * action shows.
 */
#include "services/shortcuts/KeyboardShortcutPreferences.h"

#include "core/Log.h"
#include "core/Singletons.h"
#include "platform/Preferences.h"
#include "services/announcements/NotificationCenter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

KeyboardShortcutPreferences& KeyboardShortcutPreferences::shared() {
    return Singletons::get<KeyboardShortcutPreferences>();
}

KeyboardShortcutPreferences::KeyboardShortcutPreferences() {
    loadShortcuts();
}

KeyboardShortcutPreferences::~KeyboardShortcutPreferences() = default;

void KeyboardShortcutPreferences::setShortcuts(const KeyboardShortcutMap& shortcuts) {
    // Equal maps emit nothing, so loading or resetting to an identical map raises no
    // shortcutsChanged signal; the callers still save and post the notification afterwards.
    if (m_shortcuts == shortcuts) {
        return;
    }
    m_shortcuts = shortcuts;
    emit shortcutsChanged();
}

// Built anew on every call; effectiveShortcut calls it for every lookup that misses the stored
// map.
KeyboardShortcutMap KeyboardShortcutPreferences::getDefaultShortcuts() {
    constexpr quint32 shiftCommand = KeyboardShortcut::shift | KeyboardShortcut::command;
    constexpr quint32 optionCommand = KeyboardShortcut::option | KeyboardShortcut::command;
    return {
        {QStringLiteral("readAloud"), {15, shiftCommand}},
        {QStringLiteral("readSummary"), {4, shiftCommand}},
        {QStringLiteral("speedUp"), {124, KeyboardShortcut::command}},
        {QStringLiteral("speedDown"), {123, KeyboardShortcut::command}},
        {QStringLiteral("generatePodcast"), {5, shiftCommand}},
        {QStringLiteral("downloadAudio"), {13, shiftCommand}},
        {QStringLiteral("saveAudio"), {1, optionCommand}},
        {QStringLiteral("summarizeText"), {17, shiftCommand}},
        {QStringLiteral("readSelectedText"), {0, shiftCommand}},
        {QStringLiteral("playPause"), {35, shiftCommand}},
        {QStringLiteral("stopReading"), {1, shiftCommand}},
        {QStringLiteral("speedUpFaster"), {3, shiftCommand}},
        {QStringLiteral("slowDown"), {2, shiftCommand}},
        {QStringLiteral("openLibrary"), {37, shiftCommand}},
        {QStringLiteral("askQuestion"), {12, shiftCommand}},
    };
}

void KeyboardShortcutPreferences::setShortcut(const KeyboardShortcut& shortcut,
                                              const QString& action) {
    // Works on a copy so setShortcuts can compare old and new and emit only on a real change;
    // insert replaces any combination the action already had.
    KeyboardShortcutMap changed = m_shortcuts;
    changed.insert(action, shortcut);
    setShortcuts(changed);
    QStringList cleared = clearedActions();
    // removeAll returns how many entries it dropped, so the cleared list is rewritten only when
    // this action had been cleared; recording a combination is what lifts the clearing.
    if (cleared.removeAll(action) > 0) {
        Preferences::shared().setClearedKeyboardShortcuts(cleared);
    }
    saveShortcuts();
    NotificationCenter::defaultCenter().postKeyboardShortcutsChanged();
}

QStringList KeyboardShortcutPreferences::clearedActions() const {
    return Preferences::shared().clearedKeyboardShortcuts();
}

void KeyboardShortcutPreferences::clearShortcut(const QString& action) {
    KeyboardShortcutMap changed = m_shortcuts;
    // Removing an action that is not in the map changes nothing, but the action is still marked
    // cleared below, so its default does not come back through effectiveShortcut.
    changed.remove(action);
    setShortcuts(changed);
    QStringList cleared = clearedActions();
    // Clearing the same action twice leaves a single entry and skips the needless write.
    if (!cleared.contains(action)) {
        cleared.append(action);
        Preferences::shared().setClearedKeyboardShortcuts(cleared);
    }
    saveShortcuts();
    NotificationCenter::defaultCenter().postKeyboardShortcutsChanged();
}

void KeyboardShortcutPreferences::resetToDefaults() {
    setShortcuts(getDefaultShortcuts());
    // The cleared list is emptied as well; otherwise actions cleared earlier would keep hiding
    // their restored defaults.
    Preferences::shared().setClearedKeyboardShortcuts({});
    saveShortcuts();
    NotificationCenter::defaultCenter().postKeyboardShortcutsChanged();
}

std::optional<KeyboardShortcut>
KeyboardShortcutPreferences::effectiveShortcut(const QString& action) const {
    // The cleared list wins over everything, so a cleared action gives none even if a combination
    // were still stored for it. An action that is neither stored nor cleared falls back to its
    // default, and a key with no default gives none.
    if (clearedActions().contains(action)) {
        return std::nullopt;
    }
    const auto stored = m_shortcuts.constFind(action);
    if (stored != m_shortcuts.cend()) {
        return *stored;
    }
    const KeyboardShortcutMap defaults = getDefaultShortcuts();
    const auto fallback = defaults.constFind(action);
    return fallback != defaults.cend() ? std::optional(*fallback) : std::nullopt;
}

QByteArray KeyboardShortcutPreferences::encode(const KeyboardShortcutMap& shortcuts) {
    QJsonObject document;
    // QMap iterates in key order and each value is written through KeyboardShortcut::toJson, so
    // equal maps encode to equal bytes.
    for (auto it = shortcuts.cbegin(); it != shortcuts.cend(); ++it) {
        document.insert(it.key(), it.value().toJson());
    }
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

std::optional<KeyboardShortcutMap> KeyboardShortcutPreferences::decode(const QByteArray& data,
                                                                       QString* error) {
    // error is written without a null check, so every caller must pass a valid pointer.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("The data is not valid JSON: ") + parseError.errorString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        *error = QStringLiteral("The data is not a JSON object");
        return std::nullopt;
    }
    // All or nothing: the first entry that fails to parse rejects the whole document with a
    // message naming that action, so a partly valid document never replaces the map.
    KeyboardShortcutMap shortcuts;
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        QString reason;
        const auto shortcut = KeyboardShortcut::fromJson(it.value(), &reason);
        if (!shortcut) {
            *error = reason + QStringLiteral(" (action \"") + it.key() + QStringLiteral("\")");
            return std::nullopt;
        }
        shortcuts.insert(it.key(), *shortcut);
    }
    return shortcuts;
}

void KeyboardShortcutPreferences::loadShortcuts() {
    const std::optional<QByteArray> data = Preferences::shared().customKeyboardShortcuts();
    // With nothing stored, the defaults are published but not saved; the store stays empty until
    // the first edit calls saveShortcuts.
    if (!data) {
        setShortcuts(getDefaultShortcuts());
        return;
    }
    QString error;
    const std::optional<KeyboardShortcutMap> decoded = decode(*data, &error);
    if (!decoded) {
        // The unreadable document stays stored until the next save.
        Log::error(Log::Area::shortcuts, QStringLiteral("❌ Failed to load shortcuts: ") + error);
        setShortcuts(getDefaultShortcuts());
        return;
    }
    // The map is taken exactly as stored: actions missing from it are not filled in here, and an
    // empty object gives an empty map; effectiveShortcut supplies defaults per action.
    setShortcuts(*decoded);
    Log::info(Log::Area::shortcuts, QStringLiteral("✅ Loaded ") + QString::number(decoded->size()) +
                                        QStringLiteral(" custom shortcuts"));
}

void KeyboardShortcutPreferences::saveShortcuts() {
    // The whole map is written every time, not only the edited action; the logged count is the
    // map's size, which includes the defaults when the map came from getDefaultShortcuts.
    Preferences::shared().setCustomKeyboardShortcuts(encode(m_shortcuts));
    Log::info(Log::Area::shortcuts, QStringLiteral("✅ Saved ") +
                                        QString::number(m_shortcuts.size()) +
                                        QStringLiteral(" custom shortcuts"));
}
