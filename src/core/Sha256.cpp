/*
 * Hashes the given bytes with SHA-256 through Qt and returns the digest as hexadecimal text.
 */
#include "core/Sha256.h"

#include <QCryptographicHash>

namespace Sha256 {

QString hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

} // namespace Sha256
