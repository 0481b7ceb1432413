#pragma once

#include <QByteArray>
#include <QString>

// Starting Lectoria at login: a desktop entry in $XDG_CONFIG_HOME/autostart
// with the name and text of the installed com.lectoria.app.desktop, whose
// Exec is the `lectoria` command installed with the running application.
namespace Autostart {

inline const QString entryName = QStringLiteral("com.lectoria.app.desktop");

// $XDG_CONFIG_HOME/autostart/com.lectoria.app.desktop
QString entryPath();

// The application's desktop entry for the program at `program`, an absolute
// path: the text `cmake --install` writes for the same path, without
// DBusActivatable.
QByteArray desktopEntry(const QString& program);

// `program` as an argument of an Exec key: quoted when it holds characters
// other than letters, digits and "/._+-".
QString execArgument(const QString& program);

// The `lectoria` command of the running application's installation, in
// the build tree as under the prefix.
QString command();

bool isEnabled();

// Writes the entry for command(), or removes it. False, with `error`
// set, when the file could not be written or removed.
bool setEnabled(bool enabled, QString* error = nullptr);

} // namespace Autostart
