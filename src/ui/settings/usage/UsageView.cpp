/*
 * Builds the usage page: a header with a refresh button, the characters used, one bar row per
 * feature, and a seven-day column chart with a caption above each column. Figures come from a
 * UsageViewModel the view owns. refresh reloads the model and redraws the figures, while the chart
 * redraws whenever the model reports new daily usage. Refresh runs on every show, on the button,
 * on F5 within the view, and when the tracking service's history finishes loading. Colours come
 * from the current scheme and are reapplied on palette changes, because brushes, pixmaps and
 * captions keep the colour they were made with.
 */
#include "ui/settings/usage/UsageView.h"

#include "core/Clock.h"
#include "services/usage/UsageTrackingService.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/TabPieces.h"
#include "ui/settings/usage/UsageFormat.h"
#include "ui/settings/usage/UsageViewModel.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QEvent>
#include <QGraphicsSimpleTextItem>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>

using namespace TabPieces;

namespace {

constexpr int chartHeight = 200;
constexpr int barHeight = 6;

} // namespace

FeatureUsageRow::FeatureUsageRow(const QString& name, const QString& icon, SystemColor color,
                                 QWidget* parent)
    : QWidget(parent)
    , m_color(color)
    , m_iconName(icon)
    , m_figure(text(QString(), Style::body, {}, false)) {
    setObjectName(name);
    auto* layout = new QVBoxLayout(this);
    // The bottom margin leaves barHeight plus 2 px free under the text; paintEvent draws the track
    // there.
    layout->setContentsMargins(0, 0, 0, barHeight + 2);
    layout->setSpacing(8);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    m_icon = symbol(icon, 18, systemColor(color, isDarkScheme(this)));
    m_icon->setFixedWidth(24);
    line->addWidget(m_icon);
    line->addWidget(text(name, Style::body));
    line->addStretch();
    QFont font = m_figure->font();
    font.setWeight(QFont::DemiBold);
    m_figure->setFont(font);
    line->addWidget(m_figure);
    layout->addLayout(line);
    // Starts at "0 (0%)" with an empty track, so the row has a figure before any data arrives.
    applyColor();
    setUsage(0, 0.0);
}

QColor FeatureUsageRow::color() const {
    return systemColor(m_color, isDarkScheme(this));
}

void FeatureUsageRow::applyColor() {
    // The named colour of the scheme shown now, also after a change.
    const QColor shade = color();
    QPalette figure = m_figure->palette();
    figure.setColor(QPalette::WindowText, shade);
    m_figure->setPalette(figure);
    // An icon without a named symbol keeps the pixmap it was given at construction.
    if (hasSymbol(m_iconName)) {
        QPixmap pixmap = symbolPixmap(m_iconName, 18, shade, devicePixelRatioF());
        pixmap.setDevicePixelRatio(devicePixelRatioF());
        m_icon->setPixmap(pixmap);
    }
}

void FeatureUsageRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A light/dark switch arrives as a palette change; until this recolouring, the icon and figure
    // keep their old shade.
    if (event->type() == QEvent::PaletteChange) {
        applyColor();
    }
}

void FeatureUsageRow::setUsage(qint64 characters, double percentage) {
    // Only the bar's fraction is clamped here; the text clamps through wholePercent. In an English
    // locale, 1234 characters at 0.256 read "1,234 (25%)".
    m_percentage = std::clamp(percentage, 0.0, 1.0);
    m_figure->setText(QStringLiteral("%1 (%2%)")
                          .arg(UsageFormat::number(characters))
                          .arg(UsageFormat::wholePercent(percentage)));
    update();
}

void FeatureUsageRow::setLoading() {
    m_percentage = 0.0;
    m_figure->setText(QStringLiteral("…"));
    update();
}

QString FeatureUsageRow::figure() const {
    return m_figure->text();
}

void FeatureUsageRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The track spans the full width in the bottom barHeight pixels. The fill covers the same
    // rectangle, cut to m_percentage of its width, so 0.25 fills a quarter.
    const QRectF track(0, height() - barHeight, width(), barHeight);
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, 3, 3);
    painter.fillPath(trackPath, faded(secondaryColor(this), 0.2));
    if (m_percentage > 0.0) {
        QPainterPath fill;
        fill.addRoundedRect(
            QRectF(track.topLeft(), QSizeF(track.width() * m_percentage, track.height())), 3, 3);
        painter.fillPath(fill, color());
    }
}

UsageView::UsageView(QWidget* parent)
    : UsageView(Clock::system(), parent) {}

UsageView::UsageView(const Clock& clock, QWidget* parent)
    : QScrollArea(parent)
    , m_model(new UsageViewModel(clock, this)) {
    setObjectName(QStringLiteral("UsageView"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    build();
    connect(m_model, &UsageViewModel::dailyUsageChanged, this, &UsageView::showChart);
    // Figures read "Loading…" until the service's history is in; this signal redraws them once it
    // is.
    connect(&UsageTrackingService::shared(), &UsageTrackingService::historyLoadedChanged, this,
            &UsageView::refresh);
    auto* reload = new QShortcut(QKeySequence(Qt::Key_F5), this);
    // F5 fires only while focus is in this view or one of its children.
    reload->setContext(Qt::WidgetWithChildrenShortcut);
    connect(reload, &QShortcut::activated, this, &UsageView::refresh);
    // Drawn once here so the page is filled before the first show, which refreshes again.
    showFigures();
    showChart();
}

UsageView::~UsageView() = default;

void UsageView::build() {
    auto* content = new QWidget;
    auto* page = new QVBoxLayout(content);
    page->setSpacing(24);
    page->setContentsMargins(16, 16, 16, 16);

    // Header
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("UsageHeader"));
    header->setAutoFillBackground(true);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->addWidget(text(QStringLiteral("Usage Dashboard"), Style::largeTitle, {}, true));
    headerLayout->addStretch();
    auto* refreshButton = new QPushButton(QStringLiteral("Refresh"));
    refreshButton->setObjectName(QStringLiteral("Refresh"));
    refreshButton->setToolTip(QStringLiteral("Reload the figures (F5)"));
    connect(refreshButton, &QPushButton::clicked, this, &UsageView::refresh);
    headerLayout->addWidget(refreshButton, 0, Qt::AlignVCenter);
    page->addWidget(header);

    // Current usage
    QVBoxLayout* current = nullptr;
    // card fills the layout pointer it is given, so current is used only after this call.
    page->addWidget(card(current, 16));
    current->addWidget(headline(QStringLiteral("chart.bar.fill"), QStringLiteral("Current Usage")));
    current->addWidget(divider());
    m_characters = text(QStringLiteral("0"), Style::title2, {}, true);
    m_characters->setObjectName(QStringLiteral("CharactersUsed"));
    current->addWidget(m_characters);
    current->addWidget(secondaryText(QStringLiteral("characters"), Style::caption));

    // Feature breakdown
    QVBoxLayout* breakdown = nullptr;
    page->addWidget(card(breakdown, 16));
    breakdown->addWidget(
        headline(QStringLiteral("list.bullet.rectangle"), QStringLiteral("Feature Breakdown")));
    breakdown->addWidget(divider());
    const struct {
        const char* name;
        const char* icon;
        SystemColor color;
    } features[] = {{"Read Aloud", "speaker.wave.2.fill", SystemColor::blue},
                    {"Read Summary", "doc.text.fill", SystemColor::green},
                    {"Questions", "questionmark.bubble.fill", SystemColor::orange},
                    {"Podcasts", "mic.fill", SystemColor::purple}};
    for (const auto& feature : features) {
        auto* row = new FeatureUsageRow(QString::fromUtf8(feature.name),
                                        QString::fromUtf8(feature.icon), feature.color);
        m_rows.append(row);
        breakdown->addWidget(row);
    }

    // Usage history
    QVBoxLayout* history = nullptr;
    page->addWidget(card(history, 16));
    history->addWidget(
        headline(QStringLiteral("calendar"), QStringLiteral("Usage History (Last 7 Days)")));
    history->addWidget(divider());
    m_chart = new QChart;
    m_chart->legend()->hide();
    m_chart->setBackgroundVisible(false);
    m_chart->setMargins(QMargins(0, 8, 0, 0));
    m_bars = new QBarSet(QStringLiteral("Characters"));
    m_series = new QBarSeries;
    m_series->append(m_bars);
    m_series->setBarWidth(0.6);
    m_chart->addSeries(m_series);
    m_days = new QBarCategoryAxis;
    m_values = new QValueAxis;
    m_values->setLabelFormat(QStringLiteral("%d"));
    m_chart->addAxis(m_days, Qt::AlignBottom);
    m_chart->addAxis(m_values, Qt::AlignLeft);
    // The axes are added to the chart first, because attaching the series needs them already
    // there.
    m_series->attachAxis(m_days);
    m_series->attachAxis(m_values);
    m_chartView = new QChartView(m_chart);
    m_chartView->setObjectName(QStringLiteral("UsageChart"));
    m_chartView->setRenderHint(QPainter::Antialiasing);
    m_chartView->setFixedHeight(chartHeight);
    m_chartView->setStyleSheet(QStringLiteral("background: transparent"));
    // Captions are free graphics items, not part of the series, so they are repositioned whenever
    // the plot area moves or resizes.
    connect(m_chart, &QChart::plotAreaChanged, this, &UsageView::placeAnnotations);
    history->addWidget(m_chartView);
    applyChartColors();

    page->addStretch();
    setWidget(content);
}

void UsageView::refresh() {
    m_model->loadUsageData();
    showFigures();
}

void UsageView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    refresh();
}

void UsageView::changeEvent(QEvent* event) {
    QScrollArea::changeEvent(event);
    // A scheme change reapplies the chart brushes and remakes the captions, whose brush is fixed
    // when they are made.
    if (event->type() == QEvent::PaletteChange && m_chart) {
        applyChartColors();
        showChart();
    }
}

void UsageView::showFigures() {
    // Before the history is in, the total and every row read as loading rather than showing a
    // zero.
    if (!m_model->historyLoaded()) {
        m_characters->setText(QStringLiteral("Loading…"));
        for (FeatureUsageRow* row : std::as_const(m_rows)) {
            row->setLoading();
        }
        return;
    }
    m_characters->setText(UsageFormat::number(m_model->charactersUsed()));
    const qint64 counts[] = {m_model->readAloudCharacters(), m_model->readSummaryCharacters(),
                             m_model->questionsCharacters(), m_model->podcastsCharacters()};
    const double shares[] = {m_model->readAloudPercentage(), m_model->readSummaryPercentage(),
                             m_model->questionsPercentage(), m_model->podcastsPercentage()};
    // Indices 0 to 3 follow the feature order in build.
    for (int i = 0; i < m_rows.size(); ++i) {
        m_rows[i]->setUsage(counts[i], shares[i]);
    }
}

void UsageView::applyChartColors() {
    const bool dark = isDarkScheme(this);
    const QColor blue = systemColor(SystemColor::blue, dark);
    // In bounding-box coordinates, each bar runs from y = 1 at its base to 0 at its top, so it
    // shades from faded blue at the base to full blue at the top.
    QLinearGradient fill(0, 1, 0, 0);
    fill.setCoordinateMode(QGradient::ObjectBoundingMode);
    fill.setColorAt(0, faded(blue, 0.6));
    fill.setColorAt(1, blue);
    m_bars->setBrush(fill);
    m_bars->setPen(Qt::NoPen);
    const QColor labels = secondaryColor(this);
    const QColor grid = faded(labels, 0.3);
    for (QAbstractAxis* axis :
         {static_cast<QAbstractAxis*>(m_days), static_cast<QAbstractAxis*>(m_values)}) {
        axis->setLabelsColor(labels);
        axis->setGridLineColor(grid);
        axis->setLinePenColor(grid);
    }
}

void UsageView::showChart() {
    const QList<DailyUsageData>& days = m_model->dailyUsage();
    // All values are removed and re-appended, because the days and their number can change between
    // loads.
    m_bars->remove(0, m_bars->count());
    QStringList labels;
    qint64 highest = 0;
    for (const DailyUsageData& day : days) {
        // A day without data is drawn as a zero-height column; its caption tells it apart from a
        // day without use.
        m_bars->append(static_cast<qreal>(day.characters.value_or(0)));
        labels << UsageFormat::dayAndMonth(day.date.date());
        highest = std::max(highest, day.characters.value_or(0));
    }
    m_days->setCategories(labels);
    // Room above the highest bar for its label.
    m_values->setRange(0, highest > 0 ? static_cast<qreal>(highest) * 1.2 : 10.0);
    // With a highest day of 1000 the range is 0 to 1200 before its ends are rounded; with no use
    // it is 0 to 10.
    m_values->applyNiceNumbers();

    // Old captions are deleted and remade, one per day in bar order, which placeAnnotations pairs
    // by index.
    qDeleteAll(m_annotations);
    m_annotations.clear();
    const QColor color = secondaryColor(this);
    for (const DailyUsageData& day : days) {
        QString caption;
        // Three cases: a day with no kept record gives "no data", a positive count gives its
        // compact form (1200 gives "1.2K" in English), and zero gives an empty caption.
        if (!day.characters) {
            caption = QStringLiteral("no data");
        } else if (*day.characters >= 1) {
            caption = UsageFormat::compactNumber(*day.characters);
        }
        // Parented to the chart, so each item is drawn in the chart's scene.
        auto* item = new QGraphicsSimpleTextItem(caption, m_chart);
        item->setFont(TabPieces::font(Style::caption2));
        item->setBrush(color);
        m_annotations.append(item);
    }
    placeAnnotations();
}

void UsageView::placeAnnotations() {
    const QList<DailyUsageData>& days = m_model->dailyUsage();
    // Stops at the shorter of the two lists, so a caption is placed only for a day that exists.
    for (int i = 0; i < m_annotations.size() && i < days.size(); ++i) {
        QGraphicsSimpleTextItem* item = m_annotations[i];
        const qreal value = static_cast<qreal>(days[i].characters.value_or(0));
        // mapToPosition turns category index i and the bar's value into the scene point at the top
        // centre of the bar; the caption is centred on it, 2 px above.
        const QPointF top = m_chart->mapToPosition(QPointF(i, value), m_series);
        const QRectF box = item->boundingRect();
        item->setPos(top.x() - box.width() / 2, top.y() - box.height() - 2);
    }
}

// Reads back the captions as they stand, oldest day first.
QStringList UsageView::barAnnotations() const {
    QStringList texts;
    for (const QGraphicsSimpleTextItem* item : m_annotations) {
        texts << item->text();
    }
    return texts;
}

QStringList UsageView::dayLabels() const {
    return m_days->categories();
}

QString UsageView::charactersText() const {
    return m_characters->text();
}
