/*
 * Builds the settings window's content: a fixed-width list of tabs with icons, a vertical line,
 * and a stack of pages. The list rows, the stack's pages and the icons all follow the order of
 * allCases, so a row number is also a page index. Each stack page starts as an empty holder, and
 * page() fills it with the tab's view on first need: when its row is chosen while the view is
 * visible, or when the view is shown. makeWindow wraps a SettingsView in a window of its own that
 * closes on Escape; the notification center can also switch tabs.
 */
#include "ui/settings/SettingsView.h"

#include "services/announcements/NotificationCenter.h"
#include "ui/desktop/Appearance.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/SettingsPages.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QListWidget>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {

constexpr int symbolPoints = 18;
// Padding above and below each row; the list's width also uses six of them.
constexpr int listPadding = 8;

// Escape that no control of the window took closes the window: an open
// drop-down or menu takes its own Escape and closes alone, a recording
// shortcut field keeps every key.
class EscapeCloses : public QObject {
public:
    explicit EscapeCloses(QWidget* window)
        : QObject(window) {}

protected:
    // Only key presses delivered to the window itself are taken, and a key reaches the window only
    // when no child accepted it. Returning true stops the Cancel key, Escape, after closing.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent() || event->type() != QEvent::KeyPress ||
            !static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel)) {
            return false;
        }
        static_cast<QWidget*>(parent())->close();
        return true;
    }
};

// The tab's position in allCases, which is both its list row and its stack index.
int tabIndex(SettingsTab tab) {
    const auto& tabs = allCases<SettingsTab>();
    return static_cast<int>(std::find(tabs.begin(), tabs.end(), tab) - tabs.begin());
}

} // namespace

SettingsView::SettingsView(QWidget* parent)
    : QWidget(parent)
    , m_tabList(new QListWidget(this))
    , m_pages(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("SettingsView"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_tabList->setObjectName(QStringLiteral("settingsTabs"));
    m_tabList->setAccessibleName(QStringLiteral("Settings sections"));
    m_tabList->setFrameShape(QFrame::NoFrame);
    m_tabList->setIconSize(QSize(symbolPoints, symbolPoints));
    m_tabList->setSpacing(2);
    m_tabList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tabList->setBackgroundRole(QPalette::Window);
    m_tabList->viewport()->setBackgroundRole(QPalette::Window);
    int widest = 0;
    const QFontMetrics metrics(m_tabList->font());
    // One page per tab, in the order of SettingsTab, so a page's index is
    // its tab's position. A page's view is made when it is first shown or
    // asked for: the window exists from start-up on, and most tabs are never
    // opened in a session.
    for (const Tab tab : allCases<Tab>()) {
        auto* item = new QListWidgetItem(title(tab), m_tabList);
        // Width 0 leaves the width to the list. Height example: a 16-point font line and 18-point
        // icons give 18 + 2 × 8 = 34.
        item->setSizeHint(QSize(0, std::max(metrics.height(), symbolPoints) + 2 * listPadding));
        widest = std::max(widest, metrics.horizontalAdvance(title(tab)));
        auto* page = new QWidget;
        page->setObjectName(title(tab));
        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->setContentsMargins(0, 0, 0, 0);
        m_pages->addWidget(page);
    }
    // Example: a widest title of 70 points gives 70 + 18 + 48 = 136.
    m_tabList->setFixedWidth(widest + symbolPoints + 6 * listPadding);
    // Set before the row signal is connected, so no page is built here; the stack already shows
    // its first page.
    m_tabList->setCurrentRow(0);
    paintSymbols();

    layout->addWidget(m_tabList);
    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Plain);
    separator->setForegroundRole(QPalette::Mid);
    layout->addWidget(separator);
    layout->addWidget(m_pages, 1);

    connect(m_tabList, &QListWidget::currentRowChanged, this, [this](int row) {
        // −1 means no row is selected, so there is nothing to show.
        if (row < 0) {
            return;
        }
        const Tab tab = allCases<Tab>()[static_cast<size_t>(row)];
        // While hidden, only the index moves; showEvent builds the selected page later.
        if (isVisible()) {
            // Built before the stack switches, so the page is never shown empty.
            page(tab);
        }
        m_pages->setCurrentIndex(row);
        emit selectedTabChanged(tab);
    });
    // Goes through the list, so the row handler does the rest; choosing the tab already selected
    // changes no row and emits nothing.
    connect(&NotificationCenter::defaultCenter(), &NotificationCenter::switchSettingsTab, this,
            &SettingsView::selectTab);
}

QWidget* SettingsView::page(Tab tab) const {
    QWidget* page = m_pages->widget(tabIndex(tab));
    // An empty layout means the tab's view has not been made yet; afterwards the same view is
    // kept.
    if (page->layout()->isEmpty()) {
        QWidget* content = makeSettingsPage(tab);
        page->layout()->addWidget(content);
        // Shown with its page, now or when the window opens; not a turn of
        // the event loop later.
        content->show();
    }
    return page;
}

SettingsView::Tab SettingsView::selectedTab() const {
    const auto& tabs = allCases<Tab>();
    const int index = m_pages->currentIndex();
    // Any index outside the tab list, such as −1 for an empty stack, gives the first tab.
    return index >= 0 && index < static_cast<int>(tabs.size()) ? tabs[static_cast<size_t>(index)]
                                                               : tabs.front();
}

void SettingsView::selectTab(Tab tab) {
    m_tabList->setCurrentRow(tabIndex(tab));
}

// Also used as each page's object name and to measure the list's width.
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

QString SettingsView::symbol(Tab tab) {
    switch (tab) {
    case Tab::dashboard:
        return QStringLiteral("chart.bar.fill");
    case Tab::usage:
        return QStringLiteral("chart.xyaxis.line");
    case Tab::general:
        return QStringLiteral("gearshape");
    case Tab::voices:
        return QStringLiteral("person.wave.2");
    case Tab::library:
        return QStringLiteral("bookmark.fill");
    case Tab::podcasts:
        return QStringLiteral("mic.fill");
    case Tab::shortcuts:
        return QStringLiteral("keyboard");
    case Tab::account:
        return QStringLiteral("person.circle");
    }
    return {};
}

// Each icon has a Normal pixmap in the text colour and a Selected one in the highlighted-text
// colour, so it stays readable on the selection. Both are drawn at the device pixel ratio.
void SettingsView::paintSymbols() {
    const qreal ratio = devicePixelRatioF();
    const QColor plain = palette().color(QPalette::WindowText);
    const QColor selected = palette().color(QPalette::HighlightedText);
    const auto& tabs = allCases<Tab>();
    for (int row = 0; row < m_tabList->count(); ++row) {
        const QString name = symbol(tabs[static_cast<size_t>(row)]);
        QIcon icon;
        icon.addPixmap(symbolPixmap(name, symbolPoints, plain, ratio), QIcon::Normal);
        icon.addPixmap(symbolPixmap(name, symbolPoints, selected, ratio), QIcon::Selected);
        m_tabList->item(row)->setIcon(icon);
    }
}

void SettingsView::showEvent(QShowEvent* event) {
    // Built before the base class runs, so the selected page appears with the view rather than
    // later.
    page(selectedTab());
    QWidget::showEvent(event);
}

void SettingsView::changeEvent(QEvent* event) {
    // New palette colours need new icon pixmaps.
    if (event->type() == QEvent::PaletteChange) {
        paintSymbols();
    }
    QWidget::changeEvent(event);
}

// The caller owns the window; the SettingsView and the Escape filter are its children and go with
// it. It starts at 750 × 650 and cannot be made smaller than 650 × 550.
std::unique_ptr<QWidget> SettingsView::makeWindow() {
    auto window = std::make_unique<QWidget>();
    window->setObjectName(QStringLiteral("SettingsWindow"));
    window->setWindowTitle(QStringLiteral("Lectoria Settings"));
    window->setMinimumSize(650, 550);
    window->resize(750, 650);
    window->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SettingsView(window.get()));
    window->installEventFilter(new EscapeCloses(window.get()));
    Appearance::follow(window.get());
    return window;
}
