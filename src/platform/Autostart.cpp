#include "platform/Autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

// The template lives in the core library's resources (data/desktop_entry.qrc):
// a static library's resources are registered by hand.
static void registerDesktopEntryTemplate() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(desktop_entry);
        return true;
    }();
    Q_UNUSED(registered);
}

namespace Autostart {

QString entryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/") + entryName;
}

QString execArgument(const QString& program) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+-]*$"));
    if (plain.match(program).hasMatch()) {
        return program;
    }
    // Inside double quotes, ", `, $ and \ take a backslash; a string value
    // escapes every backslash once more, and % stands for a field code.
    QString quoted;
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$') {
            quoted += QStringLiteral("\\\\");
        } else if (c == u'\\') {
            quoted += QStringLiteral("\\\\\\");
        } else if (c == u'%') {
            quoted += u'%';
        }
        quoted += c;
    }
    return u'"' + quoted + u'"';
}

// `program` as a string value (TryExec): the path itself, with the escapes
// of the desktop entry format.
static QString stringValue(const QString& program) {
    QString escaped = program;
    escaped.replace(u'\\', QStringLiteral("\\\\"));
    escaped.replace(u'\n', QStringLiteral("\\n"));
    escaped.replace(u'\t', QStringLiteral("\\t"));
    escaped.replace(u'\r', QStringLiteral("\\r"));
    return escaped;
}

QByteArray desktopEntry(const QString& program) {
    registerDesktopEntryTemplate();
    QFile file(QStringLiteral(":/data/com.lectoria.app.desktop.in"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QByteArray entry = file.readAll();
    entry.replace("@LECTORIA_EXEC@", execArgument(program).toUtf8());
    // Without the program (uninstalled), the session skips the entry.
    entry.replace("@LECTORIA_PROGRAM@", stringValue(program).toUtf8());
    // Started at login by its Exec, this program: activated over D-Bus, the
    // session would start whatever the bus names, and ask it to show itself.
    entry.replace("DBusActivatable=true\n", "");
    return entry;
}

QString command() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/" LECTORIA_COMMAND_FROM_APPLICATION));
}

bool isEnabled() {
    return QFileInfo::exists(entryPath());
}

bool setEnabled(bool enabled, QString* error) {
    const QString path = entryPath();
    if (!enabled) {
        QFile file(path);
        if (file.exists() && !file.remove()) {
            if (error) {
                *error = file.errorString();
            }
            return false;
        }
        return true;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(desktopEntry(command())) < 0 ||
        !file.commit()) {
        if (error) {
            *error = file.errorString();
        }
        return false;
    }
    return true;
}

} // namespace Autostart
