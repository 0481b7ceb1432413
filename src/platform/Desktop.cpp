/*
 * Supplies Desktop::makeDefault(), which calls the factory last given to setDefaultFactory() (held
 * in a function-local static) or, when none is set, makes a windowless desktop. That desktop logs
 * each alert and answers with its last button, declines every save question with an empty path,
 * and quits the core application on terminate().
 */
#include "platform/Desktop.h"

#include "core/Async.h"
#include "core/Log.h"

#include <QCoreApplication>
#include <QDesktopServices>

namespace {

// The desktop of a program without windows: alerts are logged and answered
// with their last button (the one that declines, where there are several).
class WindowlessDesktop : public Desktop {
public:
    int runAlert(const Alert& alert) override {
        Log::warning(Log::Area::desktop, QStringLiteral("⚠️ ") + alert.messageText +
                                             QStringLiteral(": ") + alert.informativeText);
        // With buttons {"Save", "Cancel"} this answers 1; with no buttons it answers 0, never -1.
        return alert.buttons.isEmpty() ? 0 : static_cast<int>(alert.buttons.size() - 1);
    }

    void openAlert(const Alert& alert) override { (void)runAlert(alert); }

    QFuture<QString> chooseSaveFile(const SaveFileRequest&) override {
        return readyFuture(QString());
    }

    bool openUrl(const QUrl& url) override { return QDesktopServices::openUrl(url); }

    void terminate() override { QCoreApplication::quit(); }
};

Desktop::Factory& defaultFactory() {
    static Desktop::Factory factory;
    return factory;
}

} // namespace

Alert Alert::playerWarning(const QString& title, const QString& message) {
    Alert alert;
    alert.style = Style::warning;
    alert.concerns = Concerns::player;
    alert.messageText = title;
    alert.informativeText = message;
    alert.buttons = {QStringLiteral("OK")};
    return alert;
}

std::unique_ptr<Desktop> Desktop::makeDefault() {
    // An empty std::function tests false, so setDefaultFactory({}) brings back the windowless
    // desktop.
    if (const Factory& factory = defaultFactory()) {
        return factory();
    }
    return std::make_unique<WindowlessDesktop>();
}

void Desktop::setDefaultFactory(Factory factory) {
    defaultFactory() = std::move(factory);
}
