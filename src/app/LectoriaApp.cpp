#include "app/LectoriaApp.h"

#include "app/AppDelegate.h"
#include "app/TerminationSignals.h"
#include "core/Async.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/ProfileLock.h"
#include "platform/ServicesBus.h"
#include "services/pipeline/ServicesProvider.h"
#include "ui/desktop/WidgetDesktop.h"
#include "ui/settings/SettingsWindowController.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QFileInfo>
#include <QIcon>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The compiled-in icons live in a static library: registered by hand.
static void registerIcons() {
    Q_INIT_RESOURCE(lectoria);
}

namespace {

// How long a starting Lectoria waits for one that is ending to let go of
// the profile.
constexpr int profileLockWaitMs = 2000;

void printTo(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Ends a process that handed its request over, with the request's status.
// Qt's D-Bus thread may still be delivering a late message (another
// program's name change) while the exit's static destructors take Qt's type
// registry down, which prints "Trying to construct an instance of an
// invalid type": this process keeps nothing that needs tearing down, so it
// leaves without them.
[[noreturn]] void finishHandOver(const QString& refusal) {
    if (!refusal.isEmpty()) {
        printTo(stderr, refusal + QLatin1Char('\n'));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(refusal.isEmpty() ? 0 : 1);
}

[[noreturn]] void handOver(QDBusConnection bus, const LaunchRequest& request) {
    Log::console(QStringLiteral("ℹ️ Lectoria is already running - handing the request over"));
    finishHandOver(ServicesBus::forward(bus, request));
}

// The refusal of a Lectoria that finds another one holding its profile and
// cannot hand its request to it over D-Bus.
QString profileBusyMessage() {
    return QStringLiteral("Lectoria is already running with the settings in %1, but cannot be "
                          "reached over this D-Bus session; this one exits without changing "
                          "anything.")
        .arg(QFileInfo(ProfileLock::filePath()).absolutePath());
}

// A read with no Lectoria running: one is started with this process's
// environment (the bus would start it with the session's, without a key or
// service address given to this command) and takes the read.
[[noreturn]] void startAndHandOver(QDBusConnection bus, const LaunchRequest& request) {
    {
        const ProfileLock probe(profileLockWaitMs);
        if (probe.state() == ProfileLock::State::busy) {
            finishHandOver(profileBusyMessage());
        }
    }
    Log::console(QStringLiteral("ℹ️ Starting Lectoria to hand the request over"));
    finishHandOver(ServicesBus::startAndForward(bus, request));
}

// When a Lectoria runs already, or text is to be read, hands the request
// over and ends the process. Runs before any window system is touched, so
// that such a process makes no display connection. Uses a bus connection of
// its own: the one the application makes later starts afresh.
void handOverToRunningInstance(const LaunchRequest& request) {
    const QString name = QStringLiteral("lectoria-hand-over");
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        if (ServicesBus::isRunning(bus)) {
            handOver(bus, request);
        }
        const bool reads = request.action == LaunchRequest::Action::readAloud ||
                           request.action == LaunchRequest::Action::readSummary;
        // Empty text is refused without starting anything.
        const bool emptyText = request.text && request.text->empty();
        if (bus.isConnected() && bus.interface() && reads && !emptyText) {
            startAndHandOver(bus, request);
        }
    }
    QDBusConnection::disconnectFromBus(name);
}

// Empty text is refused before anything starts, as the running instance
// would refuse it. Whether it was.
bool refuseEmptyText(const LaunchRequest& request) {
    if (!request.text || !request.text->empty()) {
        return false;
    }
    printTo(stderr, ServicesProvider::noTextMessage + QLatin1Char('\n'));
    return true;
}

// The arguments after the program's name, as the command line reads them.
std::vector<std::string> arguments(const QStringList& all) {
    std::vector<std::string> list;
    for (qsizetype i = 1; i < all.size(); ++i) {
        list.push_back(all[i].toStdString());
    }
    return list;
}

std::optional<QString> requestText(const LaunchRequest& request) {
    if (!request.text) {
        return std::nullopt;
    }
    return QString::fromStdString(*request.text);
}

// --help and --version: printed, and the exit status; none for other requests.
std::optional<int> printInformation(const LaunchRequest& request) {
    const auto information = CommandLine::information(request);
    if (!information) {
        return std::nullopt;
    }
    printTo(stdout, QString::fromStdString(*information));
    return 0;
}

} // namespace

LectoriaApp::LectoriaApp()
    : m_appDelegate(std::make_unique<AppDelegate>()) {
    SettingsWindowController::shared().ensureWindow();
}

LectoriaApp::~LectoriaApp() = default;

QWidget* LectoriaApp::settingsWindow() const {
    return SettingsWindowController::shared().window();
}

QFuture<QString> LectoriaApp::launch(const LaunchRequest& request) {
    m_appDelegate->applicationDidFinishLaunching();
    // Made after the launch's repair, so it loads the repaired store.
    m_appState = &AppState::shared();

    if (request.action == LaunchRequest::Action::readAloud) {
        return ServicesProvider::shared().request(ServiceEntry::readAloud, requestText(request));
    }
    if (request.action == LaunchRequest::Action::readSummary) {
        return ServicesProvider::shared().request(ServiceEntry::readSummary, requestText(request));
    }
    return readyFuture(QString());
}

int LectoriaApp::run(int argc, char* argv[]) {
    // Under Wayland, XWayland still gives the tray, the selections and
    // synthetic keys for X11 programs; the native platform gives none.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    // A valid request is read once (standard input cannot be read twice).
    // What only the GUI application understands (-platform and the like)
    // reads as an error here and is read again below.
    std::optional<LaunchRequest> early;
    {
        QCoreApplication commandLine(argc, argv);
        const LaunchRequest request = CommandLine::parse(arguments(QCoreApplication::arguments()),
                                                         CommandLine::readStandardInput);
        // Help and version need no display.
        if (const auto status = printInformation(request)) {
            return *status;
        }
        if (CommandLine::handsOver(request)) {
            handOverToRunningInstance(request);
            if (refuseEmptyText(request)) {
                return 1;
            }
            early = request;
        }
    }
    // Held until this function returns, after the stores are saved.
    std::optional<ProfileLock> profile;
    QApplication app(argc, argv);
    WidgetDesktop::install();
    QApplication::setOrganizationName(QStringLiteral("Lectoria"));
    QApplication::setApplicationName(QStringLiteral("Lectoria"));
    QApplication::setApplicationVersion(QStringLiteral(LECTORIA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("com.lectoria.app"));
    registerIcons();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/com.lectoria.app.svg")));
    QApplication::setQuitOnLastWindowClosed(false);

    const LaunchRequest request = early ? *early
                                        : CommandLine::parse(arguments(QApplication::arguments()),
                                                             CommandLine::readStandardInput);
    if (const auto status = printInformation(request)) {
        return *status;
    }
    if (!request.error.empty()) {
        printTo(stderr, QString::fromStdString(request.error + '\n' + CommandLine::usage()));
        return 2;
    }
    if (refuseEmptyText(request)) {
        return 1;
    }
    ServicesBus::setStartedByBus(request.startedByBus);

    // The Services object is on the bus before the name is taken: when the
    // bus started this process for a call, it delivers that call as soon as
    // the name is ours.
    ServicesProvider::shared();
    QDBusConnection bus = ServicesBus::connection();
    switch (ServicesBus::claimName(bus)) {
    case ServicesBus::Claim::taken:
        // Another Lectoria started meanwhile.
        handOver(bus, request);
    case ServicesBus::Claim::noBus:
        Log::console(QStringLiteral(
            "⚠️ No D-Bus session bus - other programs cannot hand text to Lectoria"));
        break;
    case ServicesBus::Claim::owned:
        break;
    }

    // Nothing has touched the stores yet. A Lectoria on the same profile that
    // is not on this bus (another session, or none) would lose the writes of
    // this one, or this one its.
    profile.emplace(profileLockWaitMs);
    if (profile->state() == ProfileLock::State::busy) {
        printTo(stderr, profileBusyMessage() + QLatin1Char('\n'));
        Singletons::destroyAll();
        return 1;
    }
    if (profile->state() == ProfileLock::State::unavailable) {
        Log::console(QStringLiteral("⚠️ Could not lock ") + ProfileLock::filePath() +
                     QStringLiteral(" (") + profile->error() +
                     QStringLiteral(") - a second Lectoria on these settings would go unnoticed"));
    }

    TerminationSignals::install(app);
    int status = 0;
    {
        LectoriaApp lectoria;
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &lectoria.appDelegate(),
                         &AppDelegate::applicationWillTerminate);
        // A read refused before it starts ends this process with the refusal,
        // as a hand-over to a running Lectoria would.
        continueOn(lectoria.launch(request), &app, [](const QString& refusal) {
            if (!refusal.isEmpty()) {
                printTo(stderr, refusal + QLatin1Char('\n'));
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [] { QCoreApplication::exit(1); },
                    Qt::QueuedConnection);
            }
        });
        status = QApplication::exec();
    }
    Singletons::destroyAll();
    TerminationSignals::ended();
    return status;
}
