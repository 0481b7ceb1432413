/*
 * Starts the Qt application, keeps it running with no windows open, and makes the shared AppState
 * before entering the event loop. SIGINT and SIGTERM write one byte to a socket pair, and a
 * notifier on the other end quits the loop, so the singletons are destroyed after exec returns
 * rather than mid-signal.
 */
#include "LectoriaApp.h"

#include "models/AppState.h"
#include "platform/Singletons.h"

#include <QApplication>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {

int signalPipe[2] = {-1, -1};

// Only write is called here because this runs as a signal handler; the quit itself happens later,
// on the event loop, through the notifier.
void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop normally, so services are torn down
// in order instead of the process dying mid-write.
void quitOnTerminationSignals(QApplication& app) {
    // If the socket pair cannot be made, no handlers are installed and both signals keep their
    // default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        [[maybe_unused]] const auto readCount = ::read(signalPipe[0], &byte, 1);
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int LectoriaApp::run(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Lectoria"));
    QApplication::setApplicationName(QStringLiteral("Lectoria"));
    QApplication::setApplicationVersion(QStringLiteral(LECTORIA_VERSION));
    // Without this, closing the last window would end the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    quitOnTerminationSignals(app);

    AppState::shared();

    const int status = QApplication::exec();
    // Runs only after exec returns, whether the loop ended by quit or by a signal.
    Singletons::destroyAll();
    return status;
}
