#include "ui/desktop/WidgetDesktop.h"

#include "ui/desktop/Appearance.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPromise>
#include <QPushButton>
#include <QScopedValueRollback>

#include <memory>

namespace {

QMessageBox::Icon iconFor(Alert::Style style) {
    switch (style) {
    case Alert::Style::informational:
        return QMessageBox::Information;
    case Alert::Style::critical:
        return QMessageBox::Critical;
    case Alert::Style::warning:
        break;
    }
    return QMessageBox::Warning;
}

QWidget* visiblePlayer() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == QLatin1String("FloatingPlayerWindow") && window->isVisible()) {
            return window;
        }
    }
    return nullptr;
}

// The window a dialog belongs to: the one it concerns while that is on
// screen, else the active one (a popup closes when a dialog opens, so not
// that), else the floating player.
QWidget* ownerFor(Alert::Concerns concerns) {
    QWidget* player = visiblePlayer();
    if (concerns == Alert::Concerns::player && player) {
        return player;
    }
    QWidget* active = QApplication::activeWindow();
    if (active && active->isVisible() && active->windowType() != Qt::Popup) {
        return active;
    }
    return player;
}

// A dialog stays above every window of ours, those kept on top included.
void placeAbove(QWidget* dialog) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window != dialog && window->isVisible() &&
            window->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
            dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
            return;
        }
    }
}

// Room for a sentence or two per line, instead of a narrow column.
constexpr int alertTextWidth = 380;

} // namespace

namespace {

// The message box of an alert, its buttons in order, the first the default.
QList<QAbstractButton*> fill(QMessageBox* box, const Alert& alert) {
    placeAbove(box);
    box->setWindowTitle(QStringLiteral("Lectoria"));
    box->setIcon(iconFor(alert.style));
    box->setText(alert.messageText);
    box->setInformativeText(alert.informativeText);
    // Error descriptions and titles come from outside: shown as written.
    for (auto* label : box->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
    }
    // A dialog is a window of its own: it takes the drawn palette, not its
    // owner's, and follows a change of scheme while it is open.
    Appearance::follow(box);
    QList<QAbstractButton*> buttons;
    for (const QString& title : alert.buttons) {
        // Action roles: with several buttons, Escape and the close box
        // pick none of them (a stray Escape must not mean "Quit").
        buttons << box->addButton(title, alert.buttons.size() == 1 ? QMessageBox::AcceptRole
                                                                   : QMessageBox::ActionRole);
    }
    if (!buttons.isEmpty()) {
        box->setDefaultButton(qobject_cast<QPushButton*>(buttons.first()));
    }
    // QMessageBox sizes itself from its layout only: a spacer across it sets
    // the width its texts wrap at.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        grid->addItem(new QSpacerItem(alertTextWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    return buttons;
}

} // namespace

int WidgetDesktop::runAlert(const Alert& alert) {
    QMessageBox box(ownerFor(alert.concerns));
    const QList<QAbstractButton*> buttons = fill(&box, alert);
    box.exec();
    return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

void WidgetDesktop::openAlert(const Alert& alert) {
    auto* box = new QMessageBox(ownerFor(alert.concerns));
    box->setAttribute(Qt::WA_DeleteOnClose);
    fill(box, alert);
    box->open();
}

QFuture<QString> WidgetDesktop::chooseSaveFile(const SaveFileRequest& request) {
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    auto* dialog = new QFileDialog(ownerFor(Alert::Concerns::player), request.title);
    placeAbove(dialog);
    Appearance::follow(dialog); // as an alert does
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(request.nameFilter);
    dialog->setDefaultSuffix(request.defaultSuffix);
    dialog->setDirectory(!request.directory.isEmpty() && QFileInfo(request.directory).isDir()
                             ? request.directory
                             : QDir::homePath());
    dialog->selectFile(request.suggestedName);
    // Exactly one answer: the chosen file, or an empty path when closed.
    const auto answer = [promise](const QString& path) {
        if (promise->future().resultCount() == 0) {
            promise->addResult(path);
            promise->finish();
        }
    };
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, answer);
    QObject::connect(dialog, &QFileDialog::rejected, dialog, [answer] { answer(QString()); });
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer(QString()); });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return promise->future();
}

bool WidgetDesktop::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

namespace {

bool quitting = false;

} // namespace

void WidgetDesktop::terminate() {
    // Quitting closes every window first, at once: one may refuse until it
    // has saved what it holds, and quits again then (isQuitting()).
    const QScopedValueRollback<bool> during(quitting, true);
    QCoreApplication::quit();
}

bool WidgetDesktop::isQuitting() {
    return quitting;
}

void WidgetDesktop::install() {
    Desktop::setDefaultFactory([] { return std::make_unique<WidgetDesktop>(); });
}
