#pragma once

#include <QAbstractButton>
#include <QVariantAnimation>
#include <QWidget>

class AppState;
class AudioAmplitudeView;
class DragGesture;
class FloatingPlayerActions;
class ProgressIndicator;
class QHBoxLayout;
class QLabel;
class SnapSlider;
class SymbolView;

// A button whose face is one symbol in a fixed frame, without chrome.
class SymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    SymbolButton(const QString& symbol, qreal points, const QSize& frame, const QColor& color,
                 QWidget* parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString& symbol);
    QSize sizeHint() const override { return m_frame; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    qreal m_points;
    QSize m_frame;
    QColor m_color;
};

// The face of an action button: a symbol (or an activity indicator, or a
// level meter after it) and a caption in white on a rounded colour, drawn at
// half opacity while disabled.
class ActionButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Style {
        int spacing;
        bool bold;
        int verticalPadding;
        qreal cornerRadius;
    };

    ActionButton(const Style& style, QWidget* parent = nullptr);

    QString symbol() const;
    bool isBusy() const { return m_busy; }
    bool isMeterShown() const { return m_meterShown; }
    QString caption() const;
    QColor background() const { return m_background; }
    AudioAmplitudeView* meter() const { return m_meter; }

    void setSymbol(const QString& symbol);
    // The activity indicator in place of the symbol.
    void setBusy(bool busy);
    // The microphone level after the symbol, in a 60 × 16 frame.
    void setMeterShown(bool shown);
    void setAmplitude(float amplitude);
    // The symbol fades in and out continuously.
    void setPulsing(bool pulsing);
    void setCaption(const QString& caption);
    void setBackground(const QColor& color);

    QSize sizeHint() const override;
    // Narrower than its face: the caption is cut with "…" first.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeMeter();

    Style m_style;
    QHBoxLayout* m_row;
    SymbolView* m_icon;
    ProgressIndicator* m_spinner;
    QWidget* m_meterSlot;
    AudioAmplitudeView* m_meter;
    QLabel* m_caption;
    QColor m_background;
    bool m_busy = false;
    bool m_meterShown = false;
    QVariantAnimation m_pulse;
};

// Text of at most `maxLines` lines, centred; a longer text ends in "…".
class ClampedText : public QWidget {
    Q_OBJECT
public:
    ClampedText(int maxLines, QWidget* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    // How many lines the text takes at the current width, at most maxLines.
    int shownLineCount() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Line {
        qsizetype start;
        qsizetype length;
    };
    QList<Line> lines(int width) const;

    QString m_text;
    int m_maxLines;
};

// The playback position: a thin track, its filled part and a round knob. A
// press or drag asks to seek to the fraction under the pointer. The widget is
// wider than its track by the knob's radius on each side.
class PositionBar : public QWidget {
    Q_OBJECT
public:
    inline static constexpr int overhang = 8;

    explicit PositionBar(QWidget* parent = nullptr);

    double progress() const { return m_progress; }
    void setProgress(double progress);
    QRectF trackRect() const;

signals:
    void seekRequested(double fraction);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void seekAt(double x);

    double m_progress = 0.0;
    bool m_pressed = false;
};

// The floating player's controls while no audio is being generated: title,
// transport, position, speed and the four action buttons. It reads
// AppState::shared() and the shared player and keeps no state of its own.
class FloatingPlayerControls : public QWidget {
    Q_OBJECT
public:
    FloatingPlayerControls(FloatingPlayerActions& actions, DragGesture& windowDrag,
                           QWidget* parent = nullptr);

    ClampedText* titleBlock() const { return m_title; }
    SymbolButton* skipBackButton() const { return m_skipBack; }
    SymbolButton* playPauseButton() const { return m_playPause; }
    SymbolButton* skipForwardButton() const { return m_skipForward; }
    PositionBar* positionBar() const { return m_position; }
    QLabel* currentTimeLabel() const { return m_currentTime; }
    QLabel* totalTimeLabel() const { return m_totalTime; }
    QLabel* speedCaption() const { return m_speedCaption; }
    SnapSlider* speedSlider() const { return m_speedSlider; }
    ActionButton* downloadButton() const { return m_download; }
    ActionButton* saveButton() const { return m_save; }
    ActionButton* questionButton() const { return m_question; }
    ActionButton* podcastButton() const { return m_podcast; }

    // The slider's label text: the shortest decimal form, with ".0" kept on
    // whole values, then "x" (1.0 gives 1.0x, 1.25 gives 1.25x).
    static QString speedText(double value);
    // Sets the speed whose rate is exactly `value`; other values do nothing.
    static void applySpeed(double value);
    // Moves the position by `seconds`, not before the start; nothing without
    // a player.
    static void skip(double seconds);
    // Seeks to `fraction` of the total time, within the file.
    static void seekToFraction(double fraction);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    ClampedText* m_title;
    SymbolButton* m_skipBack;
    SymbolButton* m_playPause;
    SymbolButton* m_skipForward;
    PositionBar* m_position;
    QLabel* m_currentTime;
    QLabel* m_totalTime;
    QLabel* m_speedCaption;
    SnapSlider* m_speedSlider;
    ActionButton* m_download;
    ActionButton* m_save;
    ActionButton* m_question;
    ActionButton* m_podcast;
};
