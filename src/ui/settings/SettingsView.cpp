#include "ui/settings/SettingsView.h"

#include "services/app/NotificationCenter.h"
#include "ui/settings/DashboardView.h"
#include "ui/settings/LibraryView.h"
#include "ui/settings/PodcastsView.h"
#include "ui/settings/UsageView.h"

#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

SettingsView::SettingsView(QWidget* parent)
    : QWidget(parent)
    , m_tabs(new QTabWidget(this)) {
    setObjectName(QStringLiteral("SettingsView"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    // One page per tab, in the order of SettingsTab, so a page's index is
    // its tab's position.
    for (const Tab tab : allCases<Tab>()) {
        m_tabs->addTab(makePage(tab), title(tab));
    }
    connect(m_tabs, &QTabWidget::currentChanged, this,
            [this] { emit selectedTabChanged(selectedTab()); });
    connect(&NotificationCenter::defaultCenter(), &NotificationCenter::switchSettingsTab, this,
            &SettingsView::selectTab);
}

QWidget* SettingsView::makePage(Tab tab) {
    switch (tab) {
    case Tab::dashboard:
        return new DashboardView;
    case Tab::usage:
        return new UsageView;
    case Tab::library:
        return new LibraryView;
    case Tab::podcasts:
        return new PodcastsView;
    default:
        break;
    }
    auto* page = new QLabel(title(tab));
    page->setObjectName(title(tab));
    page->setAlignment(Qt::AlignCenter);
    return page;
}

SettingsView::Tab SettingsView::selectedTab() const {
    const auto& tabs = allCases<Tab>();
    const int index = m_tabs->currentIndex();
    return index >= 0 && index < static_cast<int>(tabs.size()) ? tabs[static_cast<size_t>(index)]
                                                               : tabs.front();
}

void SettingsView::selectTab(Tab tab) {
    const auto& tabs = allCases<Tab>();
    const auto found = std::find(tabs.begin(), tabs.end(), tab);
    m_tabs->setCurrentIndex(static_cast<int>(found - tabs.begin()));
}

QString SettingsView::title(Tab tab) {
    switch (tab) {
    case Tab::dashboard:
        return QStringLiteral("Dashboard");
    case Tab::usage:
        return QStringLiteral("Usage");
    case Tab::general:
        return QStringLiteral("General");
    case Tab::voices:
        return QStringLiteral("Voices");
    case Tab::library:
        return QStringLiteral("Library");
    case Tab::podcasts:
        return QStringLiteral("Podcasts");
    case Tab::shortcuts:
        return QStringLiteral("Shortcuts");
    case Tab::account:
        return QStringLiteral("Account");
    }
    return {};
}

std::unique_ptr<QWidget> SettingsView::makeWindow() {
    auto window = std::make_unique<QWidget>();
    window->setObjectName(QStringLiteral("SettingsWindow"));
    window->setWindowTitle(QStringLiteral("Lectoria Settings"));
    window->setMinimumSize(650, 550);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SettingsView(window.get()));
    return window;
}
