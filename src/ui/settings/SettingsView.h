#pragma once

#include "models/SettingsTab.h"

#include <QWidget>

#include <memory>

class QTabWidget;

// The settings window's content: one tab per area of settings. It works on
// AppState::shared(). While it exists it follows the requests posted as
// NotificationCenter::switchSettingsTab. An area without a page of its own
// yet shows its name.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    using Tab = SettingsTab;

    explicit SettingsView(QWidget* parent = nullptr);

    QTabWidget* tabs() const { return m_tabs; }
    Tab selectedTab() const;
    void selectTab(Tab tab);

    // The name of a tab as its tab bar shows it ("Library").
    static QString title(Tab tab);

    // The window that hosts the view: titled "Lectoria Settings", at least
    // 650 × 550. Not shown.
    static std::unique_ptr<QWidget> makeWindow();

signals:
    void selectedTabChanged(SettingsTab tab);

private:
    static QWidget* makePage(Tab tab);

    QTabWidget* m_tabs;
};
