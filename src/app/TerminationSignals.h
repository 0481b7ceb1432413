#pragma once

class QCoreApplication;

// SIGINT, SIGTERM and SIGHUP end Lectoria from its first instruction on.
// Until the event loop is there, nothing is open that could be left
// half-written: a signal ends the process at once. From install() on, it ends
// the event loop normally, so that services are torn down in order instead of
// the process dying mid-write. When that orderly end does not come in time (a
// thread stuck in a read that never returns holds it up), the signal ends the
// process after all. A SIGHUP that the starting program ignores (nohup) stays
// ignored.
namespace TerminationSignals {

inline constexpr unsigned graceSeconds = 10;

// The first thing the process does. Also lets through the signals that the
// `lectoria` command held back while it became the application.
void catchEarly();
void install(QCoreApplication& app);
// The orderly end is over: nothing is left that a signal must wait for.
void ended();

} // namespace TerminationSignals
