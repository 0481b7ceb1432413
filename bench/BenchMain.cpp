#include "BenchHome.h"

#include "core/Singletons.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

// The services post their results to the GUI thread, so the benchmarks run
// on a thread with a Qt application, in a home of their own.
int main(int argc, char** argv) {
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Lectoria"));
    QCoreApplication::setApplicationName(QStringLiteral("Lectoria"));
    {
        BenchHome home;
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            return 1;
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        Singletons::destroyAll();
    }
    return 0;
}
