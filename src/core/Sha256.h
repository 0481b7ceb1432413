#pragma once

#include <QByteArray>
#include <QString>

namespace Sha256 {
// Lower-case hexadecimal digest.
QString hex(const QByteArray& data);
} // namespace Sha256
