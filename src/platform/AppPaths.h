#pragma once

#include <QString>
#include <QStringList>

// Where files live: the Application Support folder ($XDG_DATA_HOME), the
// cache, the user's Downloads folder and the temporary folder. Read afresh
// on each call.
namespace AppPaths {
QString applicationSupport();
// Lectoria's folder for what can be made again: $XDG_CACHE_HOME/Lectoria
// (not made here).
QString cache();
QString downloads();
// Lectoria's own folder for temporary audio: "lectoria-<uid>" in $TMPDIR
// (or /tmp), 0700 and checked to be ours, made when missing.
QString temporary();
// Removes the files a run that ended abruptly left in temporary(), all but
// those in `keep` (paths there that something waits for).
void clearTemporary(const QStringList& keep = {});
} // namespace AppPaths
