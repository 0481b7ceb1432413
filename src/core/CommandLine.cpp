#include "core/CommandLine.h"

#include <QFile>

namespace CommandLine {

LaunchRequest parse(const QStringList& arguments,
                    const std::function<QString()>& readStandardInput) {
    LaunchRequest request;
    if (arguments.isEmpty()) {
        return request;
    }
    const QString& option = arguments.first();
    if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
        request.action = LaunchRequest::Action::help;
    } else if (option == QLatin1String("--version")) {
        request.action = LaunchRequest::Action::version;
    } else if (option == QLatin1String("--read-aloud")) {
        request.action = LaunchRequest::Action::readAloud;
    } else if (option == QLatin1String("--read-summary")) {
        request.action = LaunchRequest::Action::readSummary;
    } else {
        request.error = QStringLiteral("Unknown option: ") + option;
        return request;
    }
    const bool reads = request.action == LaunchRequest::Action::readAloud ||
                       request.action == LaunchRequest::Action::readSummary;
    const qsizetype allowed = reads ? 2 : 1;
    if (arguments.size() > allowed) {
        request.error = QStringLiteral("Too many arguments; quote the text as one argument");
        return request;
    }
    if (reads && arguments.size() == 2) {
        QString text = arguments[1] == QLatin1String("-") ? readStandardInput() : arguments[1];
        // A D-Bus string, which takes the text to the running Lectoria, ends
        // at a NUL: one is read as a space, so that all of the text arrives.
        text.replace(QChar(u'\0'), QLatin1Char(' '));
        request.text = text;
    }
    return request;
}

QString usage() {
    return QStringLiteral("Usage: lectoria [--read-aloud [TEXT] | --read-summary [TEXT]]\n"
                          "\n"
                          "  (no option)            start Lectoria, or show the running one\n"
                          "  --read-aloud [TEXT]    read TEXT aloud (\"-\" reads standard "
                          "input;\n"
                          "                         without TEXT, the current selection)\n"
                          "  --read-summary [TEXT]  read a spoken summary of TEXT\n"
                          "  --version              print the version\n"
                          "  --help                 print this help\n");
}

std::optional<QString> information(const LaunchRequest& request) {
    if (!request.error.isEmpty()) {
        return std::nullopt;
    }
    if (request.action == LaunchRequest::Action::help) {
        return usage();
    }
    if (request.action == LaunchRequest::Action::version) {
        return QStringLiteral("lectoria " LECTORIA_VERSION "\n");
    }
    return std::nullopt;
}

QString readStandardInput() {
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(input.readAll());
}

} // namespace CommandLine
