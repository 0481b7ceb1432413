#pragma once

#include "models/SettingsTab.h"

#include <QWidget>

#include <memory>

class QTabWidget;

// The settings window's content: one tab per area of settings. It works on
// AppState::shared(); the tabs come with their own work.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    using Tab = SettingsTab;

    explicit SettingsView(QWidget* parent = nullptr);

    QTabWidget* tabs() const { return m_tabs; }

    // The window that hosts the view: titled "Lectoria Settings", at least
    // 650 × 550. Not shown.
    static std::unique_ptr<QWidget> makeWindow();

private:
    QTabWidget* m_tabs;
};
