#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

// The text of a settings file in Qt's INI format, as QSettings(path,
// QSettings::IniFormat) reads it back: the same keys and the same values.
// Written by us so that the store can check that every byte reached the disk
// before it replaces the old file, which QSettings does not.
namespace IniText {

QByteArray write(const QMap<QString, QVariant>& values);

} // namespace IniText
