#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>

// The text of a settings file in Qt's INI format, as QSettings(path,
// QSettings::IniFormat) reads it back: the same keys and the same values.
// Written by us so that the store can check that every byte reached the disk
// before it replaces the old file, which QSettings does not.
namespace IniText {

QByteArray write(const QMap<QString, QVariant>& values);

struct Values {
    QMap<QString, QVariant> values;
    bool wellFormed = true; // false when QSettings found lines it could not read
};

// What QSettings reads from such a text: exactly these bytes, whatever the
// file they came from holds by now. None when it could not be handed over.
std::optional<Values> read(const QByteArray& text);

} // namespace IniText
