#pragma once

#include "models/ValueTypes.h"

#include <QWidget>

#include <optional>

class AppState;
class DragGesture;
class FloatingPlayerActions;
class FloatingPlayerControls;
class QLabel;
class QScrollArea;
class ResizeHandleView;
class SoundWaveLoadingView;
class SymbolButton;
class VisualEffectBlur;

// The whole content of the floating player window: a dark rounded panel with
// a drag strip, then the loading animation while audio is being generated or
// the playback controls otherwise, a resize grip in the bottom right corner
// and a close button in the top right one. It shows AppState::shared() and
// keeps no state of its own; drags and resizes go through
// FloatingPlayerWindowController.
class FloatingPlayerView : public QWidget {
    Q_OBJECT
public:
    inline static constexpr qreal cornerRadius = 20.0;
    inline static constexpr qreal gestureMinimumDistance = 10.0;

    explicit FloatingPlayerView(QWidget* parent = nullptr);
    ~FloatingPlayerView() override;

    AppState& appState() const { return *m_appState; }
    FloatingPlayerActions& actions() const { return *m_actions; }

    QWidget* contentColumn() const { return m_column; }
    QWidget* headerRow() const { return m_header; }
    QWidget* loadingView() const { return m_loadingView; }
    SoundWaveLoadingView* loadingAnimation() const { return m_wave; }
    QLabel* processingLabel() const { return m_processingLabel; }
    FloatingPlayerControls* playbackControlsView() const { return m_controls; }
    // Scrolls the controls only when the panel is made smaller than they are.
    QScrollArea* controlsArea() const { return m_controlsArea; }
    SymbolButton* closeButton() const { return m_closeButton; }
    ResizeHandleView* resizeHandle() const { return m_resizeHandle; }

    // The colour scheme the panel asks for; none follows the system.
    std::optional<AppearanceMode> colorScheme() const { return m_colorScheme; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildLoadingView();
    void layOut();
    void refreshState();

    AppState* m_appState;
    FloatingPlayerActions* m_actions;
    DragGesture* m_windowDrag;
    DragGesture* m_resizeDrag;
    VisualEffectBlur* m_backdrop;
    QWidget* m_column;
    QWidget* m_header;
    QWidget* m_loadingView = nullptr;
    SoundWaveLoadingView* m_wave = nullptr;
    QLabel* m_processingLabel = nullptr;
    FloatingPlayerControls* m_controls;
    QScrollArea* m_controlsArea;
    ResizeHandleView* m_resizeHandle;
    SymbolButton* m_closeButton;
    std::optional<AppearanceMode> m_colorScheme;
};
