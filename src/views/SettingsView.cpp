/*
 * Lays out the settings content around a single tab widget. makeWindow wraps a new SettingsView in
 * a bare top-level widget and gives the window its title and minimum size.
 */
#include "views/SettingsView.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include <memory>

SettingsView::SettingsView(QWidget* parent)
    : QWidget(parent)
    , m_tabs(new QTabWidget(this)) {
    setObjectName(QStringLiteral("SettingsView"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
}

// The caller owns the window and must show it. Zero margins let the view fill the window edge to
// edge.
std::unique_ptr<QWidget> SettingsView::makeWindow() {
    auto window = std::make_unique<QWidget>();
    window->setObjectName(QStringLiteral("SettingsWindow"));
    window->setWindowTitle(QStringLiteral("Lectoria Settings"));
    window->setMinimumSize(650, 550);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SettingsView(window.get()));
    return window;
}
