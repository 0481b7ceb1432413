#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QWidget>

class QToolButton;
class QHBoxLayout;
class QVBoxLayout;

// The pieces the onboarding pages are built from: text styles and colours,
// the "Press <key>" banner, three kinds of list rows, the page logo, the
// "Read Summary" disclosure and the scrolling page frame.
namespace Onboarding {

enum class Style {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    subheadline,
    body,
    callout,
    caption,
    caption2
};
QFont font(Style style);
// A word-wrapping label in the style; `secondary` draws it in the
// secondary colour.
QLabel* label(const QString& text, Style style, bool secondary = false);
void setTextColor(QWidget* widget, const QColor& color);

QColor accent(const QWidget* widget);
QColor secondary(const QWidget* widget);
QColor withAlpha(QColor color, qreal alpha);

// The keys the user has to press for a stored action ("readAloud"), as the
// shortcut store shows them: the user's own, else the shipped one; "Not
// set" when the user cleared it.
QString shortcutKeys(const QString& action);
// Whether the read-aloud hot key is registered on this desktop (not, for
// example, under Wayland): without it the banners offer a Play button.
bool readAloudKeyWorks();
// Why the read-aloud hot key does not work, for the banners: cleared, held
// by another program, or no global shortcuts in this session (Wayland).
QString readAloudKeyProblem();

// Spacing the pages use where the toolkit's default margin is meant.
inline constexpr int defaultMargin = 16;

} // namespace Onboarding

// A widget that paints a rounded background in one colour and lays out its
// children with margins.
class RoundedBox : public QWidget {
    Q_OBJECT
public:
    // The colour is a palette role at an opacity, so it follows the scheme:
    // Highlight for the accent colour, WindowText for the secondary one.
    RoundedBox(QPalette::ColorRole role, qreal alpha, qreal radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPalette::ColorRole m_role;
    qreal m_alpha;
    qreal m_radius;
};

// "Press <keys>" above a message: tells the user to press the read-aloud
// shortcut to hear the page's narration. Without a working hot key it says
// so and offers a Play button that starts the narration instead.
class AudioPromptView : public RoundedBox {
    Q_OBJECT
public:
    explicit AudioPromptView(const QString& message, QWidget* parent = nullptr);

    QString headline() const;
    QString message() const;
    // The Play button, or null when the hot key works.
    QAbstractButton* playButton() const { return m_playButton; }
    // Why the hot key does not work; empty when it does.
    QString problem() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void paintPlaySymbol();

    QLabel* m_headline = nullptr;
    QLabel* m_problem = nullptr;
    QLabel* m_message = nullptr;
    QAbstractButton* m_playButton = nullptr;
};

// One feature: a symbol, a title and a line of description.
class OnboardingFeatureRow : public QWidget {
    Q_OBJECT
public:
    OnboardingFeatureRow(const QString& icon, const QString& title, const QString& description,
                         QWidget* parent = nullptr);
};

// One numbered step: the number on a round badge, a title and a description.
class StepRow : public QWidget {
    Q_OBJECT
public:
    StepRow(int number, const QString& title, const QString& description,
            QWidget* parent = nullptr);
};

// One shortcut: its keys on a key cap, what it is and what it does.
class ShortcutRow : public QWidget {
    Q_OBJECT
public:
    ShortcutRow(const QString& keys, const QString& title, const QString& description,
                QWidget* parent = nullptr);

    QString keys() const { return m_keys; }
    QString title() const { return m_title; }

private:
    QString m_keys;
    QString m_title;
};

// A collapsed "Read Summary" section that shows a selectable paragraph
// when opened.
class ReadSummarySection : public QWidget {
    Q_OBJECT
public:
    // `accentLabel`: the label in the subheadline style and accent colour;
    // otherwise a plain one.
    ReadSummarySection(const QString& text, bool accentLabel, QWidget* parent = nullptr);

    bool isExpanded() const;
    void setExpanded(bool expanded);
    QString text() const;
    QToolButton* toggle() const { return m_toggle; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void showAccent();

    QToolButton* m_toggle = nullptr;
    QLabel* m_text = nullptr;
    bool m_accentLabel = false;
};

// The logo at the top of a page, `side` square; without the logo image, the
// fallback: a text (the welcome page) or a symbol at 64.
QWidget* pageLogo(int side, const QString& fallbackSymbol, const QString& fallbackText = {});

// One of our symbols in a colour of the palette, drawn again when the
// palette changes (the appearance switched while the page is open).
// A page: a vertical scroll area as wide as the window, so that its scroll
// bar is at the window's edge, with a column at most `columnWidth` wide
// centred inside.
class OnboardingPage : public QScrollArea {
    Q_OBJECT
public:
    inline static constexpr int columnWidth = 750;

    explicit OnboardingPage(QWidget* parent = nullptr);

protected:
    // The column; children are centred unless added with an alignment.
    QVBoxLayout* column() const { return m_column; }
    // Adds a widget stretched to the column's width, inset left and right.
    void addWide(QWidget* widget, int inset = Onboarding::defaultMargin);
    void addCentered(QWidget* widget);
    bool viewportEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QVBoxLayout* m_column = nullptr;
    // The holders of the widgets added wide, which show and hide with them.
    QHash<QObject*, QWidget*> m_wide;
    // Holds the column, with the room left and right of it as margins.
    QHBoxLayout* m_sides = nullptr;
};
