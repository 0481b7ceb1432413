#pragma once

class QCoreApplication;

// SIGINT and SIGTERM end the event loop normally, so that services are torn
// down in order instead of the process dying mid-write. When that orderly end
// does not come in time (a thread stuck in a read that never returns holds
// it up), the signal ends the process after all.
namespace TerminationSignals {

inline constexpr unsigned graceSeconds = 10;

void install(QCoreApplication& app);
// The orderly end is over: nothing is left that a signal must wait for.
void ended();

} // namespace TerminationSignals
