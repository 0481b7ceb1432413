#pragma once

#include "models/SettingsTab.h"

#include <QWidget>

#include <memory>

class QListWidget;
class QStackedWidget;

// The settings window's content: a list of the eight tabs down the leading
// side (symbol and name, in SettingsTab order) and the chosen tab's page
// beside it (makeSettingsPage, made when the tab is first shown). A new view
// shows the Dashboard. While it
// exists it follows the requests posted as
// NotificationCenter::switchSettingsTab. Its window follows the appearance
// chosen in AppState.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    using Tab = SettingsTab;

    explicit SettingsView(QWidget* parent = nullptr);

    QListWidget* tabList() const { return m_tabList; }
    QStackedWidget* pages() const { return m_pages; }
    // The page shown for `tab`, its view made if it was not yet.
    QWidget* page(Tab tab) const;
    Tab selectedTab() const;
    void selectTab(Tab tab);

    // The name of a tab as the list shows it ("Library"), and its symbol.
    static QString title(Tab tab);
    static QString symbol(Tab tab);

    // The window that hosts the view: titled "Lectoria Settings", at least
    // 650 × 550, 750 × 650 at first; Escape that no control takes closes
    // it (an open drop-down closes alone). Not shown.
    static std::unique_ptr<QWidget> makeWindow();

signals:
    void selectedTabChanged(SettingsTab tab);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void paintSymbols();

    QListWidget* m_tabList;
    QStackedWidget* m_pages;
};
