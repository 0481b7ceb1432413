/*
 * Builds the usage dashboard page inside a scroll area. The page has a header with a logo, this
 * month's hours and trend, appearance tiles, three quick statistics, a table of usage figures, and
 * quick-action tiles that ask for another settings tab. The figures come from a copy of
 * UsageTracker's stats, reloaded on show, every refreshIntervalMs while the page is visible, and
 * after a reset. The month block follows UsageTrackingService's signals, and the appearance tiles
 * follow AppState's mode. The value labels are found again through m_statValues and m_quickValues
 * by their titles, so building and showing must use the same strings. Colours are fixed when the
 * page is built, so a palette change rebuilds the whole page.
 */
#include "ui/settings/usage/DashboardView.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "models/AppState.h"
#include "platform/Desktop.h"
#include "services/announcements/NotificationCenter.h"
#include "services/configuration/ResourceBundle.h"
#include "services/usage/UsageTracker.h"
#include "services/usage/UsageTrackingService.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/TabPieces.h"
#include "ui/settings/usage/UsageFormat.h"
#include "ui/settings/usage/UsageView.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

using namespace TabPieces;

namespace {

// A flat, rounded tile that takes a single click: the appearance choices and
// the quick actions.
class TileButton : public QAbstractButton {
public:
    // stacked puts a large symbol over centred text, as used by the appearance tiles. row puts a
    // small coloured symbol, the text and a chevron on one line, as used by the quick actions.
    enum class Shape { stacked, row };

    TileButton(Shape shape, QString symbolName, const QString& title, QColor color,
               QWidget* parent = nullptr)
        : QAbstractButton(parent)
        , m_shape(shape)
        , m_symbol(std::move(symbolName))
        , m_color(std::move(color)) {
        setText(title);
        // The title doubles as the object name, so each tile can be found by its text.
        setObjectName(title);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    // Stacked: the text width plus 32 wide, and 24 for the symbol plus the text height plus 32
    // high; 40 px of text 16 px high gives 72 × 72. Row: the text plus 80 for the 40 px left of
    // the text and the chevron strip on the right, and at least 40 high.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return m_shape == Shape::stacked
                   ? QSize(metrics.horizontalAdvance(text()) + 32, 24 + metrics.height() + 32)
                   : QSize(metrics.horizontalAdvance(text()) + 80,
                           std::max(20, metrics.height()) + 20);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = accentColor(this);
        const QColor secondary = secondaryColor(this);
        // Only checkable tiles can look selected, so the quick-action tiles show at most a focus
        // ring.
        const bool selected = isCheckable() && isChecked();
        // Inset by 1 px so the 2 px outline drawn along the path stays inside the widget.
        const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
        QPainterPath path;
        const qreal radius = m_shape == Shape::stacked ? 10 : 8;
        path.addRoundedRect(frame, radius, radius);
        painter.fillPath(path, selected ? faded(accent, 0.15) : faded(secondary, 0.1));
        if (selected || hasFocus()) {
            painter.setPen(QPen(selected ? accent : faded(accent, 0.5), 2));
            painter.drawPath(path);
        }
        if (m_shape == Shape::stacked) {
            const QColor tint = selected ? accent : secondary;
            const QFontMetrics metrics(font());
            // Centres the 24 px symbol, an 8 px gap and one text line as a single block. At height
            // 72 with 16 px text, top is 12: the symbol takes 12–36 and the text starts at 44.
            const qreal top = (height() - 24 - 8 - metrics.height()) / 2.0;
            drawSymbol(painter, QRectF(0, top, width(), 24), m_symbol, 24, tint);
            painter.setPen(tint);
            painter.drawText(QRectF(0, top + 32, width(), metrics.height()), Qt::AlignCenter,
                             text());
        } else {
            const qreal middle = height() / 2.0;
            // The 18 px symbol is centred on middle; only row tiles use m_color, while stacked
            // tiles are tinted by accent or secondary.
            drawSymbol(painter, QRectF(12, middle - 9, 18, 18), m_symbol, 18, m_color);
            painter.setPen(palette().color(QPalette::WindowText));
            // The text box ends 32 px before the right edge, leaving room for the 12 px chevron
            // drawn at width − 26.
            painter.drawText(QRectF(40, 0, width() - 72, height()), Qt::AlignVCenter, text());
            drawSymbol(painter, QRectF(width() - 26, middle - 6, 12, 12),
                       QStringLiteral("chevron.right"), 12, secondary);
        }
    }

private:
    Shape m_shape;
    QString m_symbol;
    QColor m_color;
};

// A tile of the quick statistics row.
QWidget* quickStatCard(const QString& title, QLabel* value, const QString& icon,
                       const QColor& color) {
    auto* card = new QFrame;
    card->setObjectName(title);
    // The selector uses the title with its spaces removed. The fill is mid grey at 10% opacity.
    card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: 12px; }")
                            .arg(QString(title).remove(QLatin1Char(' ')),
                                 faded(QColor(128, 128, 128), 0.1).name(QColor::HexArgb)));
    // Renamed to the space-free form so the stylesheet's QFrame# selector matches this frame; the
    // name set above still has its spaces.
    card->setObjectName(QString(title).remove(QLatin1Char(' ')));
    auto* layout = new QVBoxLayout(card);
    layout->setSpacing(8);
    layout->addWidget(symbol(icon, 28, color), 0, Qt::AlignHCenter);
    // This same label is written later by showStats through m_quickValues.
    value->setFont(font(Style::title2, true));
    value->setAlignment(Qt::AlignCenter);
    layout->addWidget(value);
    auto* caption = secondaryText(title, Style::caption);
    caption->setAlignment(Qt::AlignCenter);
    caption->setWordWrap(true);
    layout->addWidget(caption);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return card;
}

QString plain(qint64 value) {
    return QString::number(value);
}

} // namespace

DashboardView::DashboardView(QWidget* parent)
    : DashboardView(Clock::system(), parent) {}

// m_stats starts as the tracker's current stats so showStats has figures before the first show.
// m_clock decides the trend and is passed on to the full report.
DashboardView::DashboardView(const Clock& clock, QWidget* parent)
    : QScrollArea(parent)
    , m_clock(clock)
    , m_stats(UsageTracker::shared().stats()) {
    setObjectName(QStringLiteral("DashboardView"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The timer runs only while the page is shown; see showEvent and hideEvent.
    m_refreshTimer.setInterval(refreshIntervalMs);
    connect(&m_refreshTimer, &QTimer::timeout, this, &DashboardView::reloadStats);
    // Built before the signal connections and the three show calls, which all write into labels
    // that build creates.
    build();
    UsageTrackingService& usage = UsageTrackingService::shared();
    // Each of the three usage signals redraws the month block, because each one changes what it
    // shows.
    connect(&usage, &UsageTrackingService::currentMonthCharactersChanged, this,
            &DashboardView::showMonth);
    connect(&usage, &UsageTrackingService::monthlyStatsChanged, this, &DashboardView::showMonth);
    connect(&usage, &UsageTrackingService::historyLoadedChanged, this, &DashboardView::showMonth);
    connect(&AppState::shared(), &AppState::appearanceModeChanged, this,
            &DashboardView::showAppearance);
    showStats();
    showMonth();
    showAppearance();
}

// Also called by rebuild. Each call makes fresh labels, overwrites the pointers and maps, and
// setWidget replaces the scroll area's content.
void DashboardView::build() {
    auto* content = new QWidget;
    auto* page = new QVBoxLayout(content);
    page->setSpacing(20);
    page->setContentsMargins(16, 16, 16, 16);
    page->addWidget(headerSection());
    page->addWidget(usageDashboardWidget());
    page->addWidget(appearanceCard());
    page->addWidget(quickStatsRow());
    page->addWidget(usageStatsCard());
    page->addWidget(quickControlsCard());
    page->addStretch();
    setWidget(content);
}

QWidget* DashboardView::headerSection() {
    auto* header = new QWidget;
    auto* layout = new QVBoxLayout(header);
    layout->setSpacing(12);
    // m_logo is set only when a logo loads, and that is what hasLogo reports.
    const QPixmap logo = loadLectoriaLogo();
    if (!logo.isNull()) {
        m_logo = new QLabel;
        m_logo->setObjectName(QStringLiteral("DashboardLogo"));
        m_logo->setFixedSize(64, 64);
        // KeepAspectRatio within 64 × 64 fits the image in the fixed-size label without stretching
        // it.
        m_logo->setPixmap(logo.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        layout->addWidget(m_logo, 0, Qt::AlignHCenter);
    }
    auto* title = text(QStringLiteral("Welcome to Lectoria"), Style::largeTitle, {}, true);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* subtitle =
        secondaryText(QStringLiteral("Your personal audio reading assistant"), Style::body);
    subtitle->setAlignment(Qt::AlignCenter);
    layout->addWidget(subtitle);
    return header;
}

QPixmap DashboardView::loadLectoriaLogo() {
    // Tries the bundle's images in the listed order and returns the first one that exists and
    // loads, logging which one it was. Without a bundle, or with none loadable, it logs a warning
    // and returns a null pixmap, and the header then shows no logo.
    const auto bundle = ResourceBundle::module();
    if (bundle) {
        const struct {
            const char* name;
            const char* line;
        } candidates[] = {
            {"Lectoria Gray Transparent", "✅ Loaded Dashboard BW logo (64px) from bundle"},
            {"LectoriaLogoBW32", "✅ Loaded Dashboard BW logo (32px) from bundle"},
            {"LectoriaLogo64", "⚠️ Loaded Dashboard colored logo as fallback"}};
        for (const auto& candidate : candidates) {
            const QString path =
                bundle->filePath(QString::fromUtf8(candidate.name) + QStringLiteral(".png"));
            QPixmap image;
            if (QFileInfo::exists(path) && image.load(path)) {
                Log::info(Log::Area::settings, QString::fromUtf8(candidate.line));
                return image;
            }
        }
    }
    Log::warning(Log::Area::settings, QStringLiteral("⚠️ Dashboard logo not found"));
    return {};
}

QWidget* DashboardView::usageDashboardWidget() {
    QVBoxLayout* layout = nullptr;
    QGroupBox* box = card(layout, 16);
    box->setObjectName(QStringLiteral("UsageThisMonth"));
    layout->addWidget(headline(QStringLiteral("chart.bar.doc.horizontal.fill"),
                               QStringLiteral("Usage This Month")));
    layout->addWidget(divider());
    auto* row = new QHBoxLayout;
    row->setSpacing(20);
    auto* figures = new QVBoxLayout;
    figures->setSpacing(4);
    // m_trend and m_hours stay empty here; showMonth fills them.
    m_trend = text(QString(), Style::caption);
    m_trend->setObjectName(QStringLiteral("UsageTrend"));
    m_trend->setAlignment(Qt::AlignCenter);
    figures->addWidget(m_trend);
    m_hours = text(QString(), Style::caption, {}, true);
    m_hours->setObjectName(QStringLiteral("UsageHours"));
    m_hours->setAlignment(Qt::AlignCenter);
    figures->addWidget(m_hours);
    auto* unit = secondaryText(QStringLiteral("hours"), Style::caption2);
    unit->setAlignment(Qt::AlignCenter);
    figures->addWidget(unit);
    row->addLayout(figures);

    auto* report = new QPushButton(QStringLiteral("View Full Report"));
    report->setObjectName(QStringLiteral("ViewFullReport"));
    // The icon is set only when the symbol exists; otherwise the button shows its text alone.
    if (hasSymbol(QStringLiteral("chart.line.uptrend.xyaxis"))) {
        report->setIcon(QIcon(
            symbolPixmap(QStringLiteral("chart.line.uptrend.xyaxis"), 16, accentColor(this))));
    }
    report->setFont(TabPieces::font(Style::subheadline));
    report->setCursor(Qt::PointingHandCursor);
    // The accent colours are written into the stylesheet at build time, which is why a scheme
    // change needs rebuild.
    report->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: none;"
                       " border-radius: 8px; padding: 8px 12px;"
                       " text-align: left; }"
                       "QPushButton:focus { border: 1px solid %1; }")
            .arg(accentColor(this).name(), faded(accentColor(this), 0.1).name(QColor::HexArgb)));
    connect(report, &QPushButton::clicked, this, [this] { showFullReport(); });
    row->addWidget(report, 1, Qt::AlignTop);
    layout->addLayout(row);
    return box;
}

QWidget* DashboardView::appearanceCard() {
    QVBoxLayout* layout = nullptr;
    QGroupBox* box = card(layout, 12);
    layout->addWidget(headline(QStringLiteral("paintbrush.fill"), QStringLiteral("Appearance")));
    layout->addWidget(divider());
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    const struct {
        AppearanceMode mode;
        const char* symbolName;
        const char* title;
    } modes[] = {{AppearanceMode::light, "sun.max.fill", "Light"},
                 {AppearanceMode::dark, "moon.fill", "Dark"},
                 {AppearanceMode::system, "computermouse.fill", "System"}};
    // The index i ties each tile to m_appearanceButtons[i]. showAppearance walks the same light,
    // dark, system order, so the two lists must stay in step.
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        auto* button =
            new TileButton(TileButton::Shape::stacked, QString::fromUtf8(modes[i].symbolName),
                           QString::fromUtf8(modes[i].title), QColor());
        button->setCheckable(true);
        // One mode is always marked: clicking the marked tile keeps it.
        button->setAutoExclusive(true);
        const AppearanceMode mode = modes[i].mode;
        connect(button, &QAbstractButton::clicked, this,
                [mode] { AppState::shared().setAppearanceMode(mode); });
        m_appearanceButtons[i] = button;
        row->addWidget(button, 1);
    }
    layout->addLayout(row);
    return box;
}

QWidget* DashboardView::quickStatsRow() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    // The card colours are chosen for the scheme in force at build time.
    const bool dark = isDarkScheme(this);
    const struct {
        const char* title;
        const char* icon;
        SystemColor color;
    } cards[] = {{"Listening Time", "clock.fill", SystemColor::blue},
                 {"Articles Read", "doc.text.fill", SystemColor::green},
                 {"Time Saved", "speedometer", SystemColor::orange}};
    for (const auto& entry : cards) {
        auto* value = new QLabel;
        const QString title = QString::fromUtf8(entry.title);
        // Keyed by title; showStats looks the labels up by these exact strings.
        m_quickValues.insert(title, value);
        layout->addWidget(quickStatCard(title, value, QString::fromUtf8(entry.icon),
                                        systemColor(entry.color, dark)),
                          1);
    }
    return row;
}

QWidget* DashboardView::usageStatsCard() {
    QVBoxLayout* layout = nullptr;
    QGroupBox* box = card(layout, 16);
    layout->addWidget(
        headline(QStringLiteral("chart.bar.fill"), QStringLiteral("Usage Statistics")));
    layout->addWidget(divider());
    auto* rows = new QGridLayout;
    rows->setVerticalSpacing(12);
    // Column 1, the label, takes the spare width, which pushes the values in column 2 to the right
    // edge.
    rows->setColumnStretch(1, 1);
    const struct {
        const char* label;
        const char* icon;
    } entries[] = {{"Total Listening Time", "clock"},
                   {"Articles Processed", "doc.text"},
                   {"Words Processed", "text.quote"},
                   {"Podcasts Generated", "mic"},
                   {"Questions Asked", "questionmark.circle"},
                   {"Audio Saved", "bookmark"},
                   {"Downloads", "arrow.down.circle"},
                   {"Average Speed", "speedometer"},
                   {"Time Saved", "hourglass"}};
    int line = 0;
    for (const auto& entry : entries) {
        auto* icon = symbol(QString::fromUtf8(entry.icon), 16, secondaryColor(this));
        icon->setFixedWidth(24);
        rows->addWidget(icon, line, 0);
        rows->addWidget(text(QString::fromUtf8(entry.label), Style::body), line, 1);
        auto* value = text(QString(), Style::body);
        QFont semibold = value->font();
        semibold.setWeight(QFont::DemiBold);
        value->setFont(semibold);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Keyed by the row label; showStats must use the same strings.
        m_statValues.insert(QString::fromUtf8(entry.label), value);
        rows->addWidget(value, line, 2);
        ++line;
    }
    layout->addLayout(rows);
    layout->addWidget(divider());
    auto* reset = new QPushButton(QStringLiteral("Reset Statistics"));
    reset->setObjectName(QStringLiteral("ResetStatistics"));
    QPalette palette = reset->palette();
    // Red button text marks the reset as destructive, chosen for the current scheme.
    palette.setColor(QPalette::ButtonText, systemColor(SystemColor::red, isDarkScheme(this)));
    reset->setPalette(palette);
    connect(reset, &QPushButton::clicked, this, &DashboardView::showResetConfirmation);
    layout->addWidget(reset, 0, Qt::AlignLeft);
    return box;
}

QWidget* DashboardView::quickControlsCard() {
    QVBoxLayout* layout = nullptr;
    QGroupBox* box = card(layout, 16);
    layout->addWidget(headline(QStringLiteral("bolt.fill"), QStringLiteral("Quick Actions")));
    layout->addWidget(divider());
    const bool dark = isDarkScheme(this);
    const struct {
        const char* title;
        const char* icon;
        SystemColor color;
        SettingsTab tab;
    } actions[] = {
        {"View Keyboard Shortcuts", "keyboard", SystemColor::blue, SettingsTab::shortcuts},
        {"Change Voice Settings", "person.wave.2", SystemColor::green, SettingsTab::voices},
        {"View Saved Audio Library", "bookmark.fill", SystemColor::orange, SettingsTab::library}};
    auto* rows = new QVBoxLayout;
    rows->setSpacing(10);
    for (const auto& action : actions) {
        auto* row =
            new TileButton(TileButton::Shape::row, QString::fromUtf8(action.icon),
                           QString::fromUtf8(action.title), systemColor(action.color, dark));
        const SettingsTab tab = action.tab;
        connect(row, &QAbstractButton::clicked, this,
                [tab] { NotificationCenter::defaultCenter().postSwitchSettingsTab(tab); });
        rows->addWidget(row);
    }
    layout->addLayout(rows);
    return box;
}

void DashboardView::changeEvent(QEvent* event) {
    QScrollArea::changeEvent(event);
    // widget() is null until build has set the content. m_rebuilding stops a palette change that
    // arrives during rebuild from starting another rebuild.
    if (event->type() == QEvent::PaletteChange && widget() && !m_rebuilding) {
        rebuild();
    }
}

// The symbols and tiles are drawn in the scheme's colours: a new scheme
// draws the page anew.
void DashboardView::rebuild() {
    m_rebuilding = true;
    // The scroll position is saved so the rebuilt page opens where the old one was.
    const int scrolled = verticalScrollBar()->value();
    // takeWidget detaches the old page so it can be deleted, and its labels go with it. The maps
    // and m_logo point into that page, so they are emptied before build fills them again.
    delete takeWidget();
    m_statValues.clear();
    m_quickValues.clear();
    m_logo = nullptr;
    build();
    showStats();
    showMonth();
    showAppearance();
    verticalScrollBar()->setValue(scrolled);
    m_rebuilding = false;
}

void DashboardView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // Reloaded at once on showing and then every refreshIntervalMs until hidden, so a hidden page
    // does not poll the tracker.
    reloadStats();
    m_refreshTimer.start();
}

void DashboardView::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    m_refreshTimer.stop();
}

void DashboardView::reloadStats() {
    // Copies the tracker's current stats; showStats only reads this copy.
    m_stats = UsageTracker::shared().stats();
    showStats();
}

void DashboardView::showStats() {
    // Time saved is computed once and shown both in the quick row and in the table.
    const double saved = UsageFormat::secondsSaved(m_stats);
    // Every key used here must match a title from quickStatsRow or usageStatsCard exactly, or
    // there is no label to write into.
    m_quickValues[QStringLiteral("Listening Time")]->setText(
        UsageFormat::timeSaved(m_stats.totalListeningTime));
    m_quickValues[QStringLiteral("Articles Read")]->setText(plain(m_stats.totalArticlesProcessed));
    m_quickValues[QStringLiteral("Time Saved")]->setText(UsageFormat::timeSaved(saved));
    const QList<std::pair<const char*, QString>> values = {
        {"Total Listening Time", UsageFormat::timeSaved(m_stats.totalListeningTime)},
        {"Articles Processed", plain(m_stats.totalArticlesProcessed)},
        {"Words Processed", UsageFormat::number(m_stats.totalWordsProcessed)},
        {"Podcasts Generated", plain(m_stats.totalPodcastsGenerated)},
        {"Questions Asked", plain(m_stats.totalQuestionsAsked)},
        {"Audio Saved", plain(m_stats.totalSavedAudio)},
        {"Downloads", plain(m_stats.totalDownloads)},
        {"Average Speed", QString::asprintf("%.1fx", UsageFormat::averageSpeed(m_stats))},
        {"Time Saved", UsageFormat::timeSaved(saved)}};
    for (const auto& [label, value] : values) {
        m_statValues[QString::fromUtf8(label)]->setText(value);
    }
}

UsageTrend DashboardView::usageTrend() const {
    // The injected clock's current time decides which trend is reported.
    return UsageHistory::of(UsageTrackingService::shared()).trend(m_clock.now());
}

void DashboardView::showMonth() {
    UsageTrackingService& usage = UsageTrackingService::shared();
    // Until the history is read, its figures would be those of this session.
    if (!usage.historyLoaded()) {
        // Until the history is loaded, an ellipsis with a tooltip takes the place of the hours and
        // the trend is hidden.
        m_hours->setText(QStringLiteral("…"));
        m_hours->setToolTip(QStringLiteral("Reading the usage history"));
        m_trend->clear();
        m_trend->setVisible(false);
        return;
    }
    m_hours->setToolTip(QString());
    // The hours shown are derived from this month's character count.
    m_hours->setText(UsageFormat::hoursFromCharacters(usage.currentMonthCharacters()));
    const bool dark = isDarkScheme(this);
    QString arrow;
    QColor color;
    // A rise shows a red up arrow and a fall a green down arrow; a rise in the first use shows a
    // green up arrow. For none the arrow stays empty, so the trend is hidden, and the colour stays
    // invalid, so the palette is left unchanged.
    switch (usageTrend()) {
    case UsageTrend::none:
        break;
    case UsageTrend::upFirstUse:
        arrow = QStringLiteral("↑");
        color = systemColor(SystemColor::green, dark);
        break;
    case UsageTrend::up:
        arrow = QStringLiteral("↑");
        color = systemColor(SystemColor::red, dark);
        break;
    case UsageTrend::down:
        arrow = QStringLiteral("↓");
        color = systemColor(SystemColor::green, dark);
        break;
    }
    m_trend->setText(arrow);
    m_trend->setVisible(!arrow.isEmpty());
    if (color.isValid()) {
        QPalette palette = m_trend->palette();
        palette.setColor(QPalette::WindowText, color);
        m_trend->setPalette(palette);
    }
}

void DashboardView::showAppearance() {
    // Checks the tile whose position in order matches the current mode and unchecks the others;
    // order must match the modes list in appearanceCard.
    const AppearanceMode current = AppState::shared().appearanceMode();
    const AppearanceMode order[] = {AppearanceMode::light, AppearanceMode::dark,
                                    AppearanceMode::system};
    for (std::size_t i = 0; i < m_appearanceButtons.size(); ++i) {
        m_appearanceButtons[i]->setChecked(order[i] == current);
    }
}

namespace {

// Keeps a dialog, frame and all, on its owner's screen: as large as wanted
// where the screen has room, centred on the owner. The window manager frames
// the dialog only once it is shown, so it is fitted again when its frame is
// first known.
class ScreenFit : public QObject {
public:
    // Parented to the dialog, so it is deleted along with it. The first fit uses the owner's frame
    // size as its estimate, because the dialog has no frame of its own yet.
    ScreenFit(QDialog* dialog, QSize wanted, QWidget* owner)
        : QObject(dialog)
        , m_dialog(dialog)
        , m_wanted(wanted)
        , m_owner(owner) {
        fit(frameOf(owner));
        dialog->installEventFilter(this);
    }

protected:
    // Always returns false, so every event still reaches the dialog.
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowActivate:
            // Once the dialog's own frame has a size, the filter removes itself and fits one last
            // time; later moves or resizes by the user are left alone.
            if (const QSize frame = frameOf(m_dialog); !frame.isNull()) {
                m_dialog->removeEventFilter(this);
                fit(frame);
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    // The frame size is the outer geometry minus the inner geometry, clamped at zero; it reads 0 ×
    // 0 until the window manager frames the window.
    static QSize frameOf(const QWidget* window) {
        const QRect outer = window->frameGeometry();
        const QRect inner = window->geometry();
        return {std::max(0, outer.width() - inner.width()),
                std::max(0, outer.height() - inner.height())};
    }

    void fit(const QSize& frame) {
        // m_owner is a QPointer, so an owner deleted meanwhile reads as null. The dialog's own
        // screen is then used, and the dialog is centred on its available area.
        const QScreen* screen = m_owner ? m_owner->screen() : m_dialog->screen();
        if (!screen) {
            // With no screen at all, only the wanted size is applied and the dialog is not placed.
            m_dialog->setMinimumSize(m_wanted);
            m_dialog->resize(m_wanted);
            return;
        }
        const QRect available = screen->availableGeometry();
        // Example: wanted 700 × 800 on an available area of 1366 × 700 with a 0 × 30 frame gives a
        // 700 × 670 dialog, 700 × 700 with its frame.
        const QSize size = m_wanted.boundedTo(available.size() - frame);
        m_dialog->setMinimumSize(size);
        m_dialog->resize(size);
        QRect placed(QPoint(), size + frame);
        placed.moveCenter(m_owner ? m_owner->frameGeometry().center() : available.center());
        // QRect::right() is left + width − 1, hence the + 1. The max keeps the range non-empty
        // when the window is larger than the area, which pins it to the left or top edge. In the
        // example above, the top range is 0 to 0, so the dialog sits at the very top.
        placed.moveLeft(
            std::clamp(placed.left(), available.left(),
                       std::max(available.left(), available.right() + 1 - placed.width())));
        placed.moveTop(
            std::clamp(placed.top(), available.top(),
                       std::max(available.top(), available.bottom() + 1 - placed.height())));
        m_dialog->move(placed.topLeft());
    }

    QDialog* m_dialog;
    QSize m_wanted;
    QPointer<QWidget> m_owner;
};

} // namespace

QDialog* DashboardView::showFullReport() {
    // While m_report still holds a dialog, that dialog is raised and returned instead of a second
    // one being built.
    if (m_report) {
        m_report->raise();
        m_report->activateWindow();
        return m_report;
    }
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("UsageReport"));
    dialog->setWindowTitle(QStringLiteral("Usage"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal, so it blocks only its owner window. open returns at once, so this method does
    // not wait for the dialog to close.
    dialog->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(new UsageView(m_clock, dialog));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    buttons->setContentsMargins(0, 0, 12, 0);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // At least 700 × 800, but never beyond the screen, frame and Close
    // button included.
    new ScreenFit(dialog, QSize(700, 800), window());
    m_report = dialog;
    dialog->open();
    return dialog;
}

void DashboardView::showResetConfirmation() {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = QStringLiteral("Reset Statistics?");
    alert.informativeText = QStringLiteral(
        "Are you sure you want to reset all usage statistics? This action cannot be undone.");
    alert.buttons = {QStringLiteral("Cancel"), QStringLiteral("Reset")};
    // Only a result of 1, the position of "Reset" in buttons, goes on to reset; any other answer
    // leaves the statistics unchanged.
    if (Desktop::current().runAlert(alert) != 1) {
        return;
    }
    UsageTracker::shared().resetStats();
    // Reloaded so the page shows the reset figures at once rather than at the next timer tick.
    reloadStats();
}

QString DashboardView::hoursText() const {
    return m_hours->text();
}

QString DashboardView::trendText() const {
    return m_trend->isVisibleTo(this) || !m_trend->text().isEmpty() ? m_trend->text() : QString();
}

QString DashboardView::statValue(const QString& label) const {
    // value gives null for an unknown label, so an unknown name reads as an empty string.
    const QLabel* value = m_statValues.value(label);
    return value ? value->text() : QString();
}

QString DashboardView::quickStatValue(const QString& title) const {
    const QLabel* value = m_quickValues.value(title);
    return value ? value->text() : QString();
}

bool DashboardView::hasLogo() const {
    return m_logo != nullptr;
}
