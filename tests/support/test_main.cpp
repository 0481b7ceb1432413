#include "support/PrivateDisplay.h"
#ifdef LECTORIA_TEST_WIDGETS
#include "ui/desktop/WidgetDesktop.h"

#include <QApplication>
#else
#include <QGuiApplication>
#endif

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // Listing the tests (CTest does it before each run) needs no Qt at all.
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]).startsWith("--gtest_list_tests")) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    // X11 tests get a display of their own: on a shared one, a key grab or
    // a selection left by another test (or its helper programs, still
    // ending) would decide the outcome. Outlives the application object.
    PrivateDisplay display;
    if (qEnvironmentVariableIsSet("LECTORIA_TEST_OWN_DISPLAY")) {
        QByteArray error;
        // A test program may ask for another screen size.
        const QByteArray screen = qgetenv("LECTORIA_TEST_SCREEN");
        const QByteArray name =
            screen.isEmpty() ? display.start(&error) : display.start(&error, screen);
        if (name.isEmpty()) {
            std::fprintf(stderr, "No X display for the test: %s\n", error.constData());
            return 1;
        }
        qputenv("DISPLAY", name);
        qunsetenv("WAYLAND_DISPLAY");
    }
    // Running without a display needs no X server.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Qt warns when the runtime folder is missing or shared; give it one.
    QTemporaryDir runtimeDir;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtimeDir.isValid()) {
        QFile::setPermissions(runtimeDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
    }
    // Every test's home is fresh, and GStreamer would build its plugin
    // registry again in each process that plays, Lectoria's own included: a
    // second of work, ten on a busy machine, which a Lectoria ending on a
    // signal waits for. The tests share one registry, kept in the build.
    if (!qEnvironmentVariableIsSet("GST_REGISTRY")) {
        qputenv("GST_REGISTRY", LECTORIA_TEST_GST_REGISTRY);
    }
    // No test reaches the internet, even one that forgets its fake server:
    // every outside service defaults to a closed local port.
    for (const char* variable :
         {"OPENAI_BASE_URL", "GOOGLE_TTS_BASE_URL", "AZURE_TTS_ENDPOINT", "CARTESIA_TTS_ENDPOINT",
          "DEEPGRAM_TTS_ENDPOINT", "LECTORIA_WEB_URL"}) {
        if (!qEnvironmentVariableIsSet(variable)) {
            qputenv(variable, "http://127.0.0.1:9");
        }
    }
    // The gateway's address is a deployment value that a developer may have
    // set for the application: tests never use it.
    qputenv("SUPABASE_URL", "http://127.0.0.1:9");
#ifdef LECTORIA_TEST_WIDGETS
    // Alerts and dialogs as the application shows them, unless a test
    // installs a fake.
    WidgetDesktop::install();
    QApplication app(argc, argv);
#else
    QGuiApplication app(argc, argv);
#endif
    QGuiApplication::setOrganizationName(QStringLiteral("Lectoria"));
    QGuiApplication::setApplicationName(QStringLiteral("Lectoria"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
