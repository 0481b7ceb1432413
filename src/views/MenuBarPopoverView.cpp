/*
 * Builds the popover's content widget, bound at construction to AppState::shared().
 */
#include "views/MenuBarPopoverView.h"

#include "models/AppState.h"

MenuBarPopoverView::MenuBarPopoverView(QWidget* parent)
    : QWidget(parent)
    , m_appState(&AppState::shared()) {
    setObjectName(QStringLiteral("MenuBarPopoverView"));
}
