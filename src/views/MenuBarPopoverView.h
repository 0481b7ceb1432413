#pragma once

#include <QWidget>

class AppState;

// The content of the tray popover. It works on AppState::shared() and keeps
// its default playback rate in the preference "defaultSpeed" (1.0 unless
// set). The controls themselves come with the popover's own work.
class MenuBarPopoverView : public QWidget {
    Q_OBJECT
public:
    explicit MenuBarPopoverView(QWidget* parent = nullptr);

    AppState& appState() const { return *m_appState; }

private:
    AppState* m_appState;
};
