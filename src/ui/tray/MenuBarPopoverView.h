#pragma once

#include "models/ValueTypes.h"

#include <QAbstractButton>
#include <QStringList>
#include <QWidget>

class AppState;
class MenuButton;
class QComboBox;
class QLabel;
class SymbolView;

// Choices side by side in one frame, one of them selected, in `rows` rows
// that each span the whole width. activated() reports a choice made with the
// pointer; setCurrentIndex() reports nothing. The text shrinks (down to a
// legible minimum) where a choice would not fit.
class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    SegmentedPicker(const QStringList& items, int rows = 1, QWidget* parent = nullptr);

    QStringList items() const { return m_items; }
    int rows() const { return m_rows; }
    // -1 when nothing is selected.
    int currentIndex() const { return m_current; }
    void setCurrentIndex(int index);
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void activated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int perRow() const;
    int widestText(const QFont& font) const;
    QFont fittingFont() const;
    int segmentAt(const QPoint& point) const;

    QStringList m_items;
    int m_rows;
    int m_current = -1;
    int m_pressed = -1;
};

// A thin bar filled from the left to `value` (0…1) in the accent colour.
class LinearProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit LinearProgressBar(QWidget* parent = nullptr);

    double value() const { return m_value; }
    void setValue(double value);

    QSize sizeHint() const override { return {100, 4}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_value = 0.0;
};

// A plain button that is just a symbol in the text colour; it dims while
// held down.
class PlainSymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    PlainSymbolButton(const QString& symbol, qreal points, QWidget* parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString& symbol);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    qreal m_points;
};

// The content of the tray popover: the player while audio plays, the rows
// that open the floating player, the library and the podcasts, the voice,
// default speed and appearance choices, preferences and quit. It shows and
// writes AppState::shared() and keeps no state of its own; the default rate
// for the next audio is Preferences::defaultSpeed (1.0 unless set).
class MenuBarPopoverView : public QWidget {
    Q_OBJECT
public:
    explicit MenuBarPopoverView(QWidget* parent = nullptr);

    AppState& appState() const { return *m_appState; }

    // The sections from top to bottom. The player section and the divider
    // under it are there only while audio plays.
    QWidget* headerSection() const { return m_header; }
    QWidget* playerSection() const { return m_playerSection; }
    QWidget* quickActionsSection() const { return m_quickActions; }
    QWidget* settingsSection() const { return m_settings; }
    QWidget* quitSection() const { return m_quit; }

    LinearProgressBar* progressBar() const { return m_progress; }
    QLabel* currentTimeLabel() const { return m_currentTime; }
    QLabel* totalTimeLabel() const { return m_totalTime; }
    PlainSymbolButton* skipBackButton() const { return m_skipBack; }
    PlainSymbolButton* playPauseButton() const { return m_playPause; }
    PlainSymbolButton* skipForwardButton() const { return m_skipForward; }
    PlainSymbolButton* stopButton() const { return m_stop; }
    SegmentedPicker* speedPicker() const { return m_speedPicker; }

    MenuButton* audioPlayerRow() const { return m_audioPlayerRow; }
    MenuButton* libraryRow() const { return m_libraryRow; }
    MenuButton* podcastsRow() const { return m_podcastsRow; }
    QComboBox* voicePicker() const { return m_voicePicker; }
    QComboBox* defaultSpeedPicker() const { return m_defaultSpeedPicker; }
    QComboBox* appearancePicker() const { return m_appearancePicker; }
    SymbolView* appearanceIcon() const { return m_appearanceIcon; }
    MenuButton* preferencesRow() const { return m_preferencesRow; }
    QAbstractButton* quitButton() const { return m_quitButton; }

    // The symbol of the Appearance row for `mode`.
    static QString appearanceSymbol(AppearanceMode mode);

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeHeaderSection();
    QWidget* makePlayerSection();
    QWidget* makeQuickActionsSection();
    QWidget* makeSettingsSection();
    QWidget* makeQuitSection();
    QWidget* pickerRow(SymbolView* icon, const QString& title, QComboBox* picker);

    void refresh();
    void refreshDefaultSpeed();
    void applyColors();

    void toggleFloatingPlayer();
    void openLibrary();
    void openPodcasts();
    void openGeneralSettings();
    // The settings window takes the keyboard: the popover, which holds it,
    // gives way.
    void closeHostingPopup();

    AppState* m_appState;

    QWidget* m_header = nullptr;
    QWidget* m_playerSection = nullptr;
    QWidget* m_playerDivider = nullptr;
    QWidget* m_quickActions = nullptr;
    QWidget* m_settings = nullptr;
    QWidget* m_quit = nullptr;

    LinearProgressBar* m_progress = nullptr;
    QLabel* m_currentTime = nullptr;
    QLabel* m_totalTime = nullptr;
    QLabel* m_speedCaption = nullptr;
    PlainSymbolButton* m_skipBack = nullptr;
    PlainSymbolButton* m_playPause = nullptr;
    PlainSymbolButton* m_skipForward = nullptr;
    PlainSymbolButton* m_stop = nullptr;
    SegmentedPicker* m_speedPicker = nullptr;

    MenuButton* m_audioPlayerRow = nullptr;
    MenuButton* m_libraryRow = nullptr;
    MenuButton* m_podcastsRow = nullptr;
    QComboBox* m_voicePicker = nullptr;
    QComboBox* m_defaultSpeedPicker = nullptr;
    QComboBox* m_appearancePicker = nullptr;
    QList<SymbolView*> m_pickerIcons;
    SymbolView* m_appearanceIcon = nullptr;
    MenuButton* m_preferencesRow = nullptr;
    QAbstractButton* m_quitButton = nullptr;
};
