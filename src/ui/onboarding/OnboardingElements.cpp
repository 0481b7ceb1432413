/*
 * Supplies the building blocks the onboarding pages assemble: a font for each text style, labels,
 * colours taken from the palette, and small custom-painted widgets (tinted symbols, an inverted
 * logo, number badges, key caps and rounded backgrounds). Colours are read from the palette when
 * painting, or applied again on PaletteChange, so switching the colour scheme while a page is open
 * shows up at once. The read-aloud helpers ask the shortcut preferences and the shortcut manager's
 * registered hot keys whether the "Press <keys>" banner can name a key, and why not.
 * OnboardingPage turns a QScrollArea into a centred column whose side margins are worked out again
 * on each viewport resize, and keeps the holders of wide widgets shown or hidden together with
 * those widgets through an event filter.
 */
#include "ui/onboarding/OnboardingElements.h"

#include "platform/HotKeyRegistry.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "services/shortcuts/KeyboardShortcutPreferences.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSvgRenderer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace Onboarding {

// Starts from the application font, so the family and other attributes follow the desktop and only
// pixel size and weight change. Every case sets both values, so a bold application font never
// leaks into a style meant to be Normal. A value outside the switch returns the application font
// unchanged.
QFont font(Style style) {
    QFont font = QApplication::font();
    const auto set = [&font](int pixels, QFont::Weight weight = QFont::Normal) {
        font.setPixelSize(pixels);
        font.setWeight(weight);
    };
    switch (style) {
    case Style::largeTitle:
        set(28, QFont::Bold);
        break;
    case Style::title:
        set(24);
        break;
    case Style::title2:
        set(19);
        break;
    case Style::title3:
        set(17);
        break;
    case Style::headline:
        set(14, QFont::DemiBold);
        break;
    case Style::subheadline:
        set(13);
        break;
    case Style::body:
        set(14);
        break;
    case Style::callout:
        set(13);
        break;
    case Style::caption:
        set(12);
        break;
    case Style::caption2:
        set(11);
        break;
    }
    return font;
}

// Sets both WindowText, the role labels draw with, and Text, the role input widgets draw with, so
// the colour holds whichever role the widget uses.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// PlainText keeps markup-like characters in a shortcut's display string literal. The secondary
// colour is a foreground role, not a fixed colour, so it follows palette changes without being set
// again. The label has no parent: adding it to a layout on a widget reparents it.
QLabel* label(const QString& text, Style style, bool secondaryColour) {
    auto* result = new QLabel(text);
    result->setTextFormat(Qt::PlainText);
    result->setFont(Onboarding::font(style));
    result->setWordWrap(true);
    if (secondaryColour) {
        result->setForegroundRole(QPalette::PlaceholderText);
    }
    return result;
}

// Replaces the colour's alpha rather than scaling it. For example, Highlight at 0.1 gives the
// faint accent fill that RoundedBox paints.
QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

QColor accent(const QWidget* widget) {
    return widget->palette().color(QPalette::Highlight);
}

QColor secondary(const QWidget* widget) {
    return widget->palette().color(QPalette::PlaceholderText);
}

// The effective shortcut is empty only when there is none to use; the banner then reads "Not set"
// rather than showing an empty key.
QString shortcutKeys(const QString& action) {
    const auto shortcut = KeyboardShortcutPreferences::shared().effectiveShortcut(action);
    return shortcut ? shortcut->displayString() : QStringLiteral("Not set");
}

// A shortcut that is set in the preferences but failed to register counts as not working, because
// only the registered hot keys are checked.
bool readAloudKeyWorks() {
    return KeyboardShortcutManager::shared().hotKeys().contains(HotKeyID::readAloud);
}

// The causes are tested in order: a cleared shortcut first, since there is then nothing to
// register; then a key another program holds, naming the keys; then a Wayland session; otherwise a
// general message. Every result ends with the same suffix that points to the Play button. For
// example, a set shortcut that the registry reports as keyTaken gives "<keys> is held by another
// program…: Play starts the narration instead."
QString readAloudKeyProblem() {
    const QString instead = QStringLiteral(": Play starts the narration instead.");
    const QString action = QStringLiteral("readAloud");
    if (!KeyboardShortcutPreferences::shared().effectiveShortcut(action)) {
        return QStringLiteral("The Read Aloud shortcut is cleared (Settings > Shortcuts)") +
               instead;
    }
    const auto failure = KeyboardShortcutManager::shared().registrationFailure(HotKeyID::readAloud);
    if (failure == HotKeyRegistry::keyTaken) {
        return shortcutKeys(action) +
               QStringLiteral(" is held by another program on this desktop; choose another key "
                              "in Settings > Shortcuts") +
               instead;
    }
    // Either sign is enough: a non-empty WAYLAND_DISPLAY, or a session type of exactly "wayland".
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
                         qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
    if (wayland) {
        return QStringLiteral("No global shortcut works in this session (Wayland)") + instead;
    }
    return QStringLiteral("The Read Aloud shortcut could not be set up on this desktop") + instead;
}

} // namespace Onboarding

using namespace Onboarding;

namespace {

// A symbol in a colour taken from the palette when painted.
class TintedSymbol : public QWidget {
public:
    TintedSymbol(const QString& symbol, qreal points, QPalette::ColorRole role, QSize frame)
        : m_symbol(symbol)
        , m_points(points)
        , m_role(role) {
        // The frame fixes the widget's size. The symbol is drawn at `points` inside the frame, so
        // one symbol size can sit in frames of different sizes, for example 20 points in 32×24 for
        // feature rows.
        setFixedSize(frame);
    }
    // An invalid QColor, which is the default, means no override, so passing QColor() goes back to
    // the palette role. The new colour appears at the next paint.
    void setColorOverride(const QColor& color) { m_override = color; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The palette colour is looked up on every paint, so the symbol follows a scheme switch
        // without any extra handling.
        drawSymbol(painter, QRectF(rect()), m_symbol, m_points,
                   m_override.isValid() ? m_override : palette().color(m_role));
    }

private:
    QString m_symbol;
    qreal m_points;
    QPalette::ColorRole m_role;
    QColor m_override;
};

// The catalogue's logo, a black-and-white mark shown with its colours
// inverted, drawn at the screen's resolution.
const QString logoImage = QStringLiteral(":/icons/LectoriaLogoBW64.svg");

// Draws the logo through an offscreen image at device pixels, so it stays sharp on high-DPI
// screens. For example, side 80 at ratio 2 gives a 160×160 image that is drawn back at 80×80
// logical pixels.
class InvertedLogo : public QWidget {
public:
    explicit InvertedLogo(int side) { setFixedSize(side, side); }

protected:
    void paintEvent(QPaintEvent*) override {
        const qreal ratio = devicePixelRatioF();
        QImage image(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            QSvgRenderer(logoImage).render(&painter, QRectF(image.rect()));
        }
        // InvertRgb leaves alpha alone: black parts of the mark turn white, and transparent parts
        // stay transparent.
        image.invertPixels(QImage::InvertRgb);
        image.setDevicePixelRatio(ratio);
        QPainter(this).drawImage(0, 0, image);
    }
};

// Returns a layout without a parent for the caller to add: the title in the primary colour, the
// description in the secondary colour, 4 px apart and with no margins.
QVBoxLayout* textColumn(const QString& title, Style titleStyle, const QString& description,
                        Style descriptionStyle) {
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(label(title, titleStyle));
    column->addWidget(label(description, descriptionStyle, true));
    return column;
}

} // namespace

RoundedBox::RoundedBox(QPalette::ColorRole role, qreal alpha, qreal radius, QWidget* parent)
    : QWidget(parent)
    , m_role(role)
    , m_alpha(alpha)
    , m_radius(radius) {}

void RoundedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Antialiasing gives smooth rounded corners. The colour is resolved on each paint, so the fill
    // follows a palette change.
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.fillPath(path, withAlpha(palette().color(m_role), m_alpha));
}

AudioPromptView::AudioPromptView(const QString& message, QWidget* parent)
    : RoundedBox(QPalette::Highlight, 0.1, 8, parent) {
    setObjectName(QStringLiteral("audioPrompt"));
    auto* row = new QHBoxLayout(this);
    row->setSpacing(12);
    row->setContentsMargins(defaultMargin, defaultMargin, defaultMargin, defaultMargin);
    row->addWidget(
        new TintedSymbol(QStringLiteral("mic.fill"), 22, QPalette::Highlight, QSize(26, 26)), 0,
        Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    // Decided once, at construction: if the hot key registers or fails later, the banner does not
    // change.
    const bool keyWorks = readAloudKeyWorks();
    m_headline =
        label(keyWorks ? QStringLiteral("Press ") + shortcutKeys(QStringLiteral("readAloud"))
                       : QStringLiteral("Press Play"),
              Style::headline);
    // Raises the headline from the style's DemiBold to Bold for this banner only.
    QFont bold = m_headline->font();
    bold.setWeight(QFont::Bold);
    m_headline->setFont(bold);
    column->addWidget(m_headline);
    m_message = label(message, Style::subheadline, true);
    column->addWidget(m_message);
    // The problem line exists only when the key does not work. Otherwise m_problem stays null and
    // problem() returns an empty string.
    if (!keyWorks) {
        m_problem = label(readAloudKeyProblem(), Style::caption, true);
        m_problem->setWordWrap(true);
        column->addWidget(m_problem);
    }
    row->addLayout(column, 1);
    if (!keyWorks) {
        auto* play = new QPushButton(QStringLiteral("Play"));
        play->setObjectName(QStringLiteral("narrationPlayButton"));
        // What the read-aloud key does during onboarding.
        connect(play, &QPushButton::clicked, this,
                [] { KeyboardShortcutManager::shared().handleOnboardingAudioReplay(); });
        row->addWidget(play, 0, Qt::AlignVCenter);
        m_playButton = play;
        // Called here because the button has no icon yet, and no PaletteChange arrives to trigger
        // it.
        paintPlaySymbol();
    }
}

void AudioPromptView::changeEvent(QEvent* event) {
    RoundedBox::changeEvent(event);
    // The play icon is a pixmap with its colour built in, so it has to be rebuilt whenever the
    // palette changes.
    if (event->type() == QEvent::PaletteChange) {
        paintPlaySymbol();
    }
}

void AudioPromptView::paintPlaySymbol() {
    // In the button's text colour of the scheme shown now.
    if (m_playButton) {
        // The button's own palette may not have the change yet.
        m_playButton->setIcon(
            QIcon(symbolPixmap(QStringLiteral("play.circle.fill"), 16,
                               palette().color(QPalette::ButtonText), devicePixelRatioF())));
    }
}

QString AudioPromptView::headline() const {
    return m_headline->text();
}

QString AudioPromptView::message() const {
    return m_message->text();
}

QString AudioPromptView::problem() const {
    return m_problem ? m_problem->text() : QString();
}

// Each row is a 20-point accent symbol in a 32×24 frame, followed by the title and description
// without stretch, so the row is only as wide as its text.
OnboardingFeatureRow::OnboardingFeatureRow(const QString& icon, const QString& title,
                                           const QString& description, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new TintedSymbol(icon, 20, QPalette::Highlight, QSize(32, 24)), 0,
                   Qt::AlignVCenter);
    row->addLayout(textColumn(title, Style::headline, description, Style::subheadline));
    // One line each: the rows are as wide as their text.
    for (QLabel* text : findChildren<QLabel*>()) {
        text->setWordWrap(false);
    }
}

namespace {

// A 32×32 accent circle with the number centred in the highlighted-text colour. Numbers with more
// digits are centred but not scaled down.
class NumberBadge : public QWidget {
public:
    explicit NumberBadge(int number)
        : m_number(number) {
        setFixedSize(32, 32);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Highlight));
        painter.drawEllipse(QRectF(rect()));
        painter.setPen(palette().color(QPalette::HighlightedText));
        painter.setFont(Onboarding::font(Style::headline));
        painter.drawText(rect(), Qt::AlignCenter, QString::number(m_number));
    }

private:
    int m_number;
};

// Sizes itself to its text plus 12 px on each side and 6 px above and below. For example, text
// 40×17 gives a 64×29 cap.
class KeyCap : public QWidget {
public:
    explicit KeyCap(const QString& keys)
        : m_keys(keys) {
        m_font = Onboarding::font(Style::body);
        m_font.setFamily(QStringLiteral("DejaVu Sans Mono"));
        // The style hint lets the font fall back to some monospace face when the named family is
        // not installed.
        m_font.setStyleHint(QFont::Monospace);
        m_font.setWeight(QFont::DemiBold);
        const QSize text = QFontMetrics(m_font).size(Qt::TextSingleLine, m_keys);
        setFixedSize(text.width() + 24, text.height() + 12);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, palette().color(QPalette::Highlight));
        painter.setPen(palette().color(QPalette::HighlightedText));
        painter.setFont(m_font);
        painter.drawText(rect(), Qt::AlignCenter, m_keys);
    }

private:
    QString m_keys;
    QFont m_font;
};

} // namespace

StepRow::StepRow(int number, const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    // AlignTop keeps the badge beside the title when the description wraps onto more lines. The
    // text column takes the remaining width (stretch 1).
    row->addWidget(new NumberBadge(number), 0, Qt::AlignTop);
    row->addLayout(textColumn(title, Style::headline, description, Style::subheadline), 1);
}

ShortcutRow::ShortcutRow(const QString& keys, const QString& title, const QString& description,
                         QWidget* parent)
    : QWidget(parent)
    , m_keys(keys)
    , m_title(title) {
    setObjectName(QStringLiteral("shortcutRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(16);
    auto* cap = new KeyCap(keys);
    auto* slot = new QWidget;
    auto* slotLayout = new QHBoxLayout(slot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    slotLayout->addWidget(cap, 0, Qt::AlignCenter);
    // Gives the key cap a slot at least 80 wide, so titles line up across rows whose keys are
    // short. For example, a 64-wide cap sits centred in 80, while a 120-wide cap widens only its
    // own row's slot to 120.
    slot->setMinimumWidth(std::max(80, cap->width()));
    row->addWidget(slot, 0, Qt::AlignVCenter);
    row->addLayout(textColumn(title, Style::headline, description, Style::caption), 1);
}

ReadSummarySection::ReadSummarySection(const QString& text, bool accentLabel, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("readSummary"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // The checked state of the toggle is the section's expanded state; isExpanded reads it
    // directly.
    m_toggle = new QToolButton;
    m_toggle->setText(QStringLiteral("Read Summary"));
    m_toggle->setCheckable(true);
    m_toggle->setAutoRaise(true);
    m_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toggle->setArrowType(Qt::RightArrow);
    if (accentLabel) {
        m_toggle->setFont(Onboarding::font(Style::subheadline));
        // Set before showAccent so that later palette changes apply the accent again in
        // changeEvent.
        m_accentLabel = true;
        showAccent();
    } else {
        m_toggle->setFont(Onboarding::font(Style::body));
    }
    column->addWidget(m_toggle, 0, Qt::AlignLeft);
    m_text = label(text, Style::body, true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setContentsMargins(defaultMargin, defaultMargin, defaultMargin, defaultMargin);
    // The section starts collapsed, with a right arrow and the text hidden.
    m_text->setVisible(false);
    column->addWidget(m_text);
    // Every change of the toggle, by click or by setExpanded, goes through setExpanded, so the
    // arrow and the text's visibility stay in step with the checked state.
    connect(m_toggle, &QToolButton::toggled, this, &ReadSummarySection::setExpanded);
}

void ReadSummarySection::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The accent is the window's: it changes with the appearance.
    if (event->type() == QEvent::PaletteChange && m_accentLabel) {
        showAccent();
    }
}

void ReadSummarySection::showAccent() {
    // Copies this widget's palette rather than the toggle's, so the accent is the window's current
    // Highlight. It is set on the toggle explicitly and must be set again after each palette
    // change.
    QPalette accented = palette();
    accented.setColor(QPalette::ButtonText, accented.color(QPalette::Highlight));
    m_toggle->setPalette(accented);
}

bool ReadSummarySection::isExpanded() const {
    return m_toggle->isChecked();
}

// When called directly, setChecked emits toggled, which calls this once more with the same value.
// That inner setChecked changes nothing and emits nothing, so the recursion stops after one level.
void ReadSummarySection::setExpanded(bool expanded) {
    m_toggle->setChecked(expanded);
    m_toggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    m_text->setVisible(expanded);
}

QString ReadSummarySection::text() const {
    return m_text->text();
}

QWidget* pageLogo(int side, const QString& fallbackSymbol, const QString& fallbackText) {
    // Three possible results, in order: the inverted logo when its SVG loads; otherwise the given
    // text in 48 px bold; otherwise the symbol at 64 points in a frame at least 64 wide. Each one
    // is named "pageLogo", so it can be found by name whichever one is used.
    if (QSvgRenderer(logoImage).isValid()) {
        auto* logo = new InvertedLogo(side);
        logo->setObjectName(QStringLiteral("pageLogo"));
        logo->setAccessibleName(QStringLiteral("Lectoria"));
        return logo;
    }
    if (!fallbackText.isEmpty()) {
        auto* text = new QLabel(fallbackText);
        QFont logo = QApplication::font();
        logo.setPixelSize(48);
        logo.setWeight(QFont::Bold);
        text->setFont(logo);
        text->setAlignment(Qt::AlignCenter);
        text->setObjectName(QStringLiteral("pageLogo"));
        return text;
    }
    auto* symbol =
        new TintedSymbol(fallbackSymbol, 64, QPalette::Highlight, QSize(std::max(side, 64), 64));
    symbol->setObjectName(QStringLiteral("pageLogo"));
    symbol->setAccessibleName(fallbackSymbol);
    return symbol;
}

OnboardingPage::OnboardingPage(QWidget* parent)
    : QScrollArea(parent) {
    // A resizable widget tracks the viewport's width. With horizontal scrolling off, the content
    // never becomes wider than the window and only scrolls vertically.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("pageContent"));
    // Nesting: content → m_sides → columnHolder → m_column. Centring works only through m_sides'
    // side margins, which are set on resize.
    m_sides = new QHBoxLayout(content);
    m_sides->setContentsMargins(0, 0, 0, 0);
    auto* columnHolder = new QWidget;
    m_column = new QVBoxLayout(columnHolder);
    m_column->setSpacing(24);
    m_column->setContentsMargins(24, 0, 24, 24);
    m_sides->addWidget(columnHolder);
    setWidget(content);
    // Neither the viewport nor the content fills its background, so the window's background shows
    // behind the page.
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
}

bool OnboardingPage::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Resize) {
        // Splits the spare width between the two sides, with any odd pixel on the right. For
        // example, a 1001-wide viewport leaves 251: 125 on the left and 126 on the right. A
        // viewport narrower than 750 leaves 0, and the column takes the full width.
        const int room = std::max(0, viewport()->width() - columnWidth);
        m_sides->setContentsMargins(room / 2, 0, room - room / 2, 0);
    }
    return QScrollArea::viewportEvent(event);
}

void OnboardingPage::addWide(QWidget* widget, int inset) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    // The inset is applied to both sides through the holder's margins, so the widget itself stays
    // stretched to whatever width is left.
    layout->setContentsMargins(inset, 0, inset, 0);
    layout->addWidget(widget);
    m_column->addWidget(holder);
    // A hidden widget (a banner with nothing to say) takes no room in the
    // column, nor the column's spacing.
    holder->setVisible(!widget->isHidden());
    m_wide.insert(widget, holder);
    // From here on, the widget's own show and hide calls reach eventFilter, which mirrors them on
    // the holder.
    widget->installEventFilter(this);
}

bool OnboardingPage::eventFilter(QObject* watched, QEvent* event) {
    // ShowToParent and HideToParent follow the widget's own setVisible calls, not the whole window
    // being shown or hidden, so a holder changes only when its widget does. The event is still
    // passed on unchanged.
    if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) {
        if (QWidget* holder = m_wide.value(watched)) {
            holder->setVisible(event->type() == QEvent::ShowToParent);
        }
    }
    return QScrollArea::eventFilter(watched, event);
}

void OnboardingPage::addCentered(QWidget* widget) {
    // With an alignment, the widget keeps the width of its size hint and is centred, instead of
    // being stretched across the column.
    m_column->addWidget(widget, 0, Qt::AlignHCenter);
}
