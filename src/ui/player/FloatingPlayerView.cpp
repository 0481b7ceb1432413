/*
 * Builds the floating player's panel: a blurred backdrop filling the view, and a column of exactly
 * AppState's floatingPlayerSize centred over it. The column holds the drag header, then either the
 * loading view or the scrollable controls, then the resize grip; the close button sits over its
 * top right corner. Two DragGestures turn drags into calls on FloatingPlayerWindowController,
 * which moves or resizes the window and then stores the new size in AppState; that signal calls
 * layOut again. refreshState switches between loading view and controls whenever AppState's
 * processing flag or message changes.
 */
#include "ui/player/FloatingPlayerView.h"

#include "models/AppState.h"
#include "services/playback/AudioPlayerManager.h"
#include "ui/desktop/Appearance.h"
#include "ui/player/FloatingPlayerActions.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/player/FloatingPlayerControls.h"
#include "ui/player/FloatingPlayerWindowController.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Rounds half away from zero instead of truncating: 320.5 × 280.4 becomes 321 × 280.
QSize roundedSize(const QSizeF& size) {
    return {static_cast<int>(std::lround(size.width())),
            static_cast<int>(std::lround(size.height()))};
}

// Holds the controls at their natural height, which the default size has room
// for. A panel made smaller than they need lets them scroll instead of
// squeezing buttons and bars together.
class ControlsArea : public QScrollArea {
public:
    // With widgetResizable the controls always take the viewport's width, and only the height can
    // overflow. The event filter lets the area notice when the controls' own height changes.
    explicit ControlsArea(QWidget* controls) {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setWidgetResizable(true);
        setWidget(controls);
        controls->setAutoFillBackground(false); // the panel shows through
        viewport()->setAutoFillBackground(false);
        // A 6 px bar in white at 77/255 opacity; the zero-height add-line and sub-line remove the
        // arrow buttons.
        verticalScrollBar()->setStyleSheet(QStringLiteral(
            "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; }"
            "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 77);"
            " border-radius: 3px; min-height: 24px; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {"
            " background: transparent; }"));
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        controls->installEventFilter(this);
    }

    bool hasHeightForWidth() const override { return true; }
    // Reports the controls' full height at the given width, so the column gives them all of it
    // when there is room.
    int heightForWidth(int width) const override {
        const QWidget* content = widget();
        return content->hasHeightForWidth() ? content->heightForWidth(width)
                                            : content->sizeHint().height();
    }
    QSize sizeHint() const override {
        // Uses the area's current width, so the hinted height follows the panel's width as it is
        // resized.
        return {widget()->sizeHint().width(), heightForWidth(width())};
    }
    // A zero minimum lets the column squeeze the area below its natural height, and that is when
    // the vertical bar appears.
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A LayoutRequest on the controls means their hint changed. updateGeometry makes the
        // column ask again; without it the area would keep its old height.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            updateGeometry(); // the controls' natural height changed
        }
        // Passed on, so QScrollArea's own handling of its widget's events still runs.
        return QScrollArea::eventFilter(watched, event);
    }
};

} // namespace

// The gestures are made before buildLoadingView, which attaches the window drag to the loading
// view and would otherwise use a pointer that is not yet set.
FloatingPlayerView::FloatingPlayerView(QWidget* parent)
    : QWidget(parent)
    , m_appState(&AppState::shared())
    , m_actions(new FloatingPlayerActions(this)) {
    setObjectName(QStringLiteral("FloatingPlayerView"));
    // Both gestures report the drag in the view's coordinates; the view
    // travels with its window (its position for a move, its bottom right
    // corner for a resize).
    m_windowDrag = new DragGesture(
        gestureMinimumDistance, [this] { return QPointF(window()->geometry().topLeft()); },
        [](const QSizeF& translation) {
            FloatingPlayerWindowController::shared().moveWindow(translation);
        },
        this);
    m_resizeDrag = new DragGesture(
        gestureMinimumDistance,
        [this] {
            const QSize size = window()->size();
            return QPointF(size.width(), size.height());
        },
        [](const QSizeF& delta) { FloatingPlayerWindowController::shared().resizeWindow(delta); },
        this);

    // Backdrop: the material, black at 30 % over it, rounded.
    m_backdrop = new VisualEffectBlur(VisualEffectBlur::Material::hudWindow,
                                      VisualEffectBlur::BlendingMode::behindWindow, this);
    m_backdrop->setOverlay(QColor(0, 0, 0, 77));
    m_backdrop->setCornerRadius(cornerRadius);

    // The column gets no layout in the view; layOut sets its geometry by hand.
    m_column = new QWidget(this);
    auto* column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    // 1. Header: the drag strip with its handle.
    m_header = new QWidget;
    auto* header = new QHBoxLayout(m_header);
    header->setContentsMargins(0, 12, 0, 4);
    auto* handle = new DragHandleView;
    header->addWidget(handle, 0, Qt::AlignHCenter);
    m_windowDrag->attach(m_header);
    m_windowDrag->attach(handle);
    column->addWidget(m_header);

    // 2. Loading view or controls.
    buildLoadingView();
    // Stretch 1 lets the loading view take the spare height while it shows.
    column->addWidget(m_loadingView, 1);
    // The controls are given the same window drag as the header.
    m_controls = new FloatingPlayerControls(*m_actions, *m_windowDrag);
    m_controlsArea = new ControlsArea(m_controls);
    column->addWidget(m_controlsArea);

    // 3. Room below, so the grip sits at the bottom.
    column->addStretch(0);

    // 4. The grip.
    auto* grip = new QHBoxLayout;
    grip->setContentsMargins(0, 0, 8, 8);
    grip->addStretch(1);
    m_resizeHandle = new ResizeHandleView;
    m_resizeDrag->attach(m_resizeHandle);
    grip->addWidget(m_resizeHandle);
    column->addLayout(grip);

    // Parented to the column but kept out of its layout; layOut places it by hand and raises it
    // above the header.
    m_closeButton = new SymbolButton(QStringLiteral("xmark.circle.fill"), 18, {18, 18},
                                     QColor(255, 255, 255, 179), m_column);
    m_closeButton->setToolTip(QStringLiteral("Close player"));
    connect(m_closeButton, &QAbstractButton::clicked, m_actions,
            &FloatingPlayerActions::handleCloseButton);

    // Each audio starts with its controls from the top.
    connect(&AudioPlayerManager::shared(), &AudioPlayerManager::currentURLChanged, this,
            [this] { m_controlsArea->verticalScrollBar()->setValue(0); });
    // The size is stored by the window controller after a resize; this moves the column to match.
    connect(m_appState, &AppState::floatingPlayerSizeChanged, this, &FloatingPlayerView::layOut);
    connect(m_appState, &AppState::isProcessingChanged, this, &FloatingPlayerView::refreshState);
    connect(m_appState, &AppState::processingMessageChanged, this,
            &FloatingPlayerView::refreshState);
    Appearance::follow(this,
                       [this](std::optional<AppearanceMode> scheme) { m_colorScheme = scheme; });
    // Run once here so the first showing already has the right view and geometry.
    refreshState();
    layOut();
}

FloatingPlayerView::~FloatingPlayerView() = default;

void FloatingPlayerView::buildLoadingView() {
    // Made without a parent; adding it to the column's layout reparents it.
    m_loadingView = new QWidget;
    auto* stack = new QVBoxLayout(m_loadingView);
    stack->setContentsMargins(40, 40, 40, 40);
    stack->setSpacing(24);
    stack->addStretch(1);
    m_wave = new SoundWaveLoadingView;
    m_wave->setFixedSize(120, 80);
    stack->addWidget(m_wave, 0, Qt::AlignHCenter);
    m_processingLabel = new QLabel;
    styleLabel(m_processingLabel, TextStyle::headline, Qt::white);
    m_processingLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_processingLabel->setWordWrap(true);
    m_processingLabel->setTextFormat(Qt::PlainText);
    // Mouse presses on the label fall through to the loading view, which carries the window drag.
    m_processingLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    stack->addWidget(m_processingLabel);
    stack->addStretch(1);
    m_windowDrag->attach(m_loadingView);
}

void FloatingPlayerView::refreshState() {
    const bool processing = m_appState->isProcessing();
    // The message is set even while hidden, so the label is ready when processing starts.
    m_processingLabel->setText(m_appState->processingMessage());
    // Checked before setVisible, so the wave restarts only on a hidden-to-shown change; repeated
    // message updates leave it running.
    if (processing && m_loadingView->isHidden()) {
        m_wave->reset(); // a new loading view starts its wave anew
    }
    m_loadingView->setVisible(processing);
    m_controls->setVisible(!processing);
    // The area is hidden with the controls so it takes no room beside the loading view.
    m_controlsArea->setVisible(!processing);
}

void FloatingPlayerView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOut();
}

void FloatingPlayerView::layOut() {
    // Backdrop spans the whole view and is lowered so the column is painted over it.
    m_backdrop->setGeometry(rect());
    m_backdrop->lower();
    // The column has exactly the size in AppState, centred in the view.
    const QSize size = roundedSize(m_appState->floatingPlayerSize());
    // The column's size comes from AppState, not from the view; a view larger than that size
    // leaves an even margin around it.
    QRect column(QPoint(), size);
    column.moveCenter(rect().center());
    m_column->setGeometry(column);
    // The close button's centre: 16 points left of the right edge, 16 below
    // the top.
    m_closeButton->move(size.width() - 16 - m_closeButton->width() / 2,
                        16 - m_closeButton->height() / 2);
    // Example: column width 360 and an 18 × 18 button give a position of (335, 7) in column
    // coordinates; raise keeps it above the header, which was added later.
    m_closeButton->raise();
}
