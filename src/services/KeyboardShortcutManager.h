#pragma once

#include <QObject>

class Singletons;

// The process-wide hot-key manager. Creating it installs the desktop-wide
// shortcuts of every action; registration failures are its own to report.
class KeyboardShortcutManager : public QObject {
    Q_OBJECT
public:
    static KeyboardShortcutManager& shared();
    ~KeyboardShortcutManager() override;

private:
    friend class Singletons;
    KeyboardShortcutManager();
};
