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

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A case that never ends (a wait on this thread for what only this thread
// could bring) ends the program once it is over a case's limit, naming the
// case, rather than holding its whole group until CTest's limit for them
// all (up to ten minutes).
class CaseWatchdog : public ::testing::EmptyTestEventListener {
public:
    explicit CaseWatchdog(std::chrono::seconds limit)
        : m_limit(limit)
        , m_thread([this] { watch(); }) {}
    ~CaseWatchdog() override {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    CaseWatchdog(const CaseWatchdog&) = delete;
    CaseWatchdog& operator=(const CaseWatchdog&) = delete;

    void OnTestStart(const ::testing::TestInfo& info) override {
        std::lock_guard lock(m_mutex);
        m_case = std::string(info.test_suite_name()) + '.' + info.name() + " did not end";
        m_deadline = std::chrono::steady_clock::now() + m_limit;
        ++m_started;
        m_changed.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard lock(m_mutex);
        m_case.clear();
        m_changed.notify_all();
    }
    // What follows the last case (the application object's end, the
    // leak scan) has a case's limit too.
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        std::lock_guard lock(m_mutex);
        m_case = "The program did not end after its last case";
        m_deadline = std::chrono::steady_clock::now() + m_limit;
        ++m_started;
        m_changed.notify_all();
    }

private:
    void watch() {
        std::unique_lock lock(m_mutex);
        while (!m_done) {
            if (m_case.empty()) {
                m_changed.wait(lock);
                continue;
            }
            const int started = m_started;
            if (m_changed.wait_until(lock, m_deadline, [&] {
                    return m_done || m_case.empty() || m_started != started;
                })) {
                continue;
            }
            std::fprintf(stderr, "\n❌ %s within %lld s: the program ends here\n", m_case.c_str(),
                         static_cast<long long>(m_limit.count()));
            std::fflush(stderr);
            std::_Exit(1);
        }
    }

    const std::chrono::seconds m_limit;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_case;
    std::chrono::steady_clock::time_point m_deadline;
    int m_started = 0;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv) {
    // Listing the tests (CTest does it before each run) needs no Qt at all.
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]).startsWith("--gtest_list_tests")) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    // A little under CTest's limit for a case run alone, so that the case
    // is named before CTest ends the program. It outlives the application
    // object, whose end it watches too.
    const auto watchdog = std::make_unique<CaseWatchdog>(std::chrono::seconds(115));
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
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    listeners.Append(watchdog.get());
    const int status = RUN_ALL_TESTS();
    listeners.Release(watchdog.get());
    return status;
}
