// The `lectoria` command. With a Lectoria running, it hands the request over
// itself: a program of QtCore and QtDBus alone starts in a few milliseconds,
// where the application would first load its widgets, GStreamer and the rest.
// For everything else it becomes the application, installed in the
// package's private folder.

#include "core/CommandLine.h"
#include "platform/HandOver.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void printTo(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// The application, found from this command's own place: the command may be
// reached through a link, and the install prefix is not fixed.
QByteArray applicationPath() {
    const QString command = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFile::encodeName(QFileInfo(command).absolutePath() +
                             QStringLiteral("/" LECTORIA_APPLICATION_FROM_COMMAND));
}

// Replaces this process with the application, with the same arguments, so
// that whoever started `lectoria` holds the application's process.
[[noreturn]] void becomeApplication(char* argv[]) {
    const QByteArray program = applicationPath();
    ::execv(program.constData(), argv);
    printTo(stderr,
            QStringLiteral("lectoria: cannot start %1: %2\n")
                .arg(QFile::decodeName(program), QString::fromLocal8Bit(std::strerror(errno))));
    std::_Exit(127);
}

bool handsOver(const LaunchRequest& request) {
    return request.error.isEmpty() && (request.action == LaunchRequest::Action::launch ||
                                       request.action == LaunchRequest::Action::readAloud ||
                                       request.action == LaunchRequest::Action::readSummary);
}

} // namespace

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    // Standard input is read only once the text is sure to be handed over
    // here: otherwise the application reads it.
    const LaunchRequest request = CommandLine::parse(arguments, [] { return QString(); });
    if (const auto information = CommandLine::information(request)) {
        printTo(stdout, *information);
        return 0;
    }
    if (!handsOver(request) || !HandOver::sessionBusExpected()) {
        becomeApplication(argv);
    }

    {
        QCoreApplication app(argc, argv);
        const QString name = QStringLiteral("lectoria-command");
        {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            if (HandOver::isRunning(bus)) {
                printTo(stdout,
                        QStringLiteral(
                            "ℹ️ Lectoria is already running - handing the request over\n"));
                const QString refusal = HandOver::forward(
                    bus, CommandLine::parse(arguments, CommandLine::readStandardInput));
                if (!refusal.isEmpty()) {
                    printTo(stderr, refusal + QLatin1Char('\n'));
                }
                // Nothing here needs tearing down; Qt's D-Bus thread may still
                // be delivering a late message.
                std::_Exit(refusal.isEmpty() ? 0 : 1);
            }
        }
        QDBusConnection::disconnectFromBus(name);
    }
    becomeApplication(argv);
}
