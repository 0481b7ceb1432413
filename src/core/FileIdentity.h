#pragma once

#include <QString>

namespace FileIdentity {

// Whether two paths lead to one file or folder, however each is reached (a
// link on the way, a bind mount): the same device and inode. False when
// either cannot be reached.
bool same(const QString& a, const QString& b);

} // namespace FileIdentity
