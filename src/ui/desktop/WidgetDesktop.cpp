#include "ui/desktop/WidgetDesktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPromise>
#include <QPushButton>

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

} // namespace

int WidgetDesktop::runAlert(const Alert& alert) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Lectoria"));
    box.setIcon(iconFor(alert.style));
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    QList<QAbstractButton*> buttons;
    for (const QString& title : alert.buttons) {
        // Action roles: with several buttons, Escape and the close box
        // pick none of them (a stray Escape must not mean "Quit").
        buttons << box.addButton(title, alert.buttons.size() == 1 ? QMessageBox::AcceptRole
                                                                  : QMessageBox::ActionRole);
    }
    if (!buttons.isEmpty()) {
        box.setDefaultButton(qobject_cast<QPushButton*>(buttons.first()));
    }
    box.exec();
    return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

QFuture<QString> WidgetDesktop::chooseSaveFile(const SaveFileRequest& request) {
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    auto* dialog = new QFileDialog(nullptr, request.title);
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

void WidgetDesktop::terminate() {
    QCoreApplication::quit();
}

void WidgetDesktop::install() {
    Desktop::setDefaultFactory([] { return std::make_unique<WidgetDesktop>(); });
}
