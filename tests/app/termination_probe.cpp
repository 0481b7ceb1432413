// Ends as Lectoria ends on SIGINT and SIGTERM, while a read of the FIFO
// given as argument never returns: on the GUI thread ("gui"), on a worker
// that the end waits for ("worker"), or not at all ("none"). Prints "ready"
// once the signals are handled.
#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A pipe opened for reading waits for a writer, which never comes.
void readForever(const QString& fifo) {
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY);
    char byte = 0;
    while (fd >= 0 && ::read(fd, &byte, 1) >= 0) {
    }
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: termination_probe gui|worker|none FIFO\n");
        return 2;
    }
    TerminationSignals::install(app);
    std::puts("ready");
    std::fflush(stdout);
    QThreadPool worker;
    if (args[1] == QLatin1String("gui")) {
        readForever(args[2]);
    } else if (args[1] == QLatin1String("worker")) {
        worker.start([fifo = args[2]] { readForever(fifo); });
    }
    const int status = QCoreApplication::exec();
    worker.waitForDone();
    TerminationSignals::ended();
    return status;
}
