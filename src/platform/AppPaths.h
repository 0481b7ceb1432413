#pragma once

#include <QString>

// Where files live: the Application Support folder ($XDG_DATA_HOME), the
// user's Downloads folder and the temporary folder. Read afresh on each call.
namespace AppPaths {
QString applicationSupport();
QString downloads();
QString temporary();
} // namespace AppPaths
