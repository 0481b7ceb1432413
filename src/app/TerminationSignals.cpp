#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};
volatile sig_atomic_t received = 0;

void setHandler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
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

void install(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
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
    setHandler(SIGINT, onTerminationSignal);
    setHandler(SIGTERM, onTerminationSignal);
}

void ended() {
    setHandler(SIGINT, SIG_DFL);
    setHandler(SIGTERM, SIG_DFL);
    ::alarm(0);
}

} // namespace TerminationSignals
