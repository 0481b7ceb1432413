#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};
volatile sig_atomic_t received = 0;
// Whether SIGHUP is Lectoria's to handle: not when it came in ignored.
bool handlesHangUp = true;

void setHandler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

// Sets the handler of every termination signal Lectoria handles.
void setTerminationHandler(void (*handler)(int)) {
    setHandler(SIGINT, handler);
    setHandler(SIGTERM, handler);
    if (handlesHangUp) {
        setHandler(SIGHUP, handler);
    }
}

// Nothing is open yet: the end is the process's end, with the status of an
// orderly one. _Exit, not exit(): no handler of the C library may run inside
// a signal handler.
void onEarlySignal(int) {
    std::_Exit(0);
}

// The orderly end did not come: the signal's own action ends the process.
void onGraceOver(int) {
    const int signal = received != 0 ? received : SIGTERM;
    setHandler(signal, SIG_DFL);
    ::kill(::getpid(), signal);
    ::_exit(128 + signal);
}

void onTerminationSignal(int signal) {
    if (received == 0) {
        received = signal;
        ::alarm(TerminationSignals::graceSeconds);
    }
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

namespace TerminationSignals {

void catchEarly() {
    struct sigaction hangUp {};
    sigaction(SIGHUP, nullptr, &hangUp);
    handlesHangUp = hangUp.sa_handler != SIG_IGN;
    setTerminationHandler(onEarlySignal);
    sigset_t termination;
    sigemptyset(&termination);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&termination, signal);
    }
    // A signal that came while they were held back ends the process here.
    sigprocmask(SIG_UNBLOCK, &termination, nullptr);
}

void install(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        // No orderly end can be had: a signal ends the process as it would
        // without Lectoria's handlers.
        setTerminationHandler(SIG_DFL);
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] const auto readCount = ::read(signalPipe[0], &byte, 1);
        // exit(), not quit(): a termination is not a request an open alert
        // may hold up, and it ends the alert's own event loop too.
        QCoreApplication::exit(0);
    });
    setHandler(SIGALRM, onGraceOver);
    setTerminationHandler(onTerminationSignal);
}

void ended() {
    setTerminationHandler(SIG_DFL);
    ::alarm(0);
}

} // namespace TerminationSignals
