#include "platform/Desktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>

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

class QtDesktop : public Desktop {
public:
    int runAlert(const Alert& alert) override {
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
        const auto index = buttons.indexOf(box.clickedButton());
        return index < 0 ? 0 : static_cast<int>(index);
    }

    bool openUrl(const QUrl& url) override { return QDesktopServices::openUrl(url); }

    void terminate() override { QCoreApplication::quit(); }
};

} // namespace

std::unique_ptr<Desktop> Desktop::makeDefault() {
    return std::make_unique<QtDesktop>();
}
