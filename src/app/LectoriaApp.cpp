#include "app/LectoriaApp.h"

#include "app/AppDelegate.h"
#include "app/TerminationSignals.h"
#include "core/Async.h"
#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/AppPaths.h"
#include "platform/ProfileLock.h"
#include "platform/ServicesBus.h"
#include "platform/UserDefaults.h"
#include "services/library/PodcastStorageService.h"
#include "services/library/SavedAudioStorageService.h"
#include "services/pipeline/ServicesProvider.h"
#include "services/speech/TTSCacheService.h"
#include "services/speech/TextChunker.h"
#include "services/usage/UsageTrackingService.h"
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
#include <utility>
#include <vector>
#include <xcb/xcb.h>

// The compiled-in icons live in a static library: registered by hand.
static void registerIcons() {
    Q_INIT_RESOURCE(lectoria);
}

namespace {

// How long a starting Lectoria waits for one that is ending to let go of
// the profile.
constexpr int profileLockWaitMs = 2000;

// Whether the request's text has nothing to read (white space, format
// characters and punctuation alone), as a running Lectoria judges it.
bool hasNothingToRead(const LaunchRequest& request) {
    return request.text && !hasSpeakableText(QString::fromStdString(*request.text));
}

void printTo(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Removes what saves cut short (a kill, a power cut) left beside Lectoria's
// stores, each named by its store. None is under way: no store is open yet,
// and this Lectoria holds the profile.
void clearLeftoverSaves() {
    // The settings and the usage records, beside them; these and the lists
    // may be kept elsewhere through links.
    const QFileInfo settings(UserDefaults::defaultFilePath());
    QList<AtomicFile::Store> stores{
        {settings.absolutePath(),
         {settings.fileName(), UsageTrackingService::logsFile,
          UsageTrackingService::pendingLogsFile, UsageTrackingService::paidSpeechFile},
         AtomicFile::Links::follow}};
    stores << SavedAudioStorageService::stores() << PodcastStorageService::stores()
           << TTSCacheService::stores();
    for (const AtomicFile::Store& store : std::as_const(stores)) {
        for (const QString& path : AtomicFile::clearLeftovers(store)) {
            Log::info(Log::Area::app, QStringLiteral("ℹ️ Removed ") + path +
                                          QStringLiteral(", left by a save that was cut short"));
        }
    }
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
    Log::info(Log::Area::app,
              QStringLiteral("ℹ️ Lectoria is already running - handing the request over"));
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

// The platform and display Qt will be asked for, from the environment and
// Qt's own options (with one dash or two), and the arguments left for
// Lectoria.
struct QtPlatform {
    QString name;
    QString display;
    QStringList rest;
};

QtPlatform qtPlatformOf(const QStringList& arguments) {
    QtPlatform platform{qEnvironmentVariable("QT_QPA_PLATFORM"), qEnvironmentVariable("DISPLAY"),
                        arguments.mid(0, 1)};
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString option =
            arguments[i].startsWith(QLatin1String("--")) ? arguments[i].mid(1) : arguments[i];
        const bool valued = i + 1 < arguments.size();
        if (valued && option == QLatin1String("-platform")) {
            platform.name = arguments[++i];
        } else if (valued && option == QLatin1String("-display")) {
            platform.display = arguments[++i];
        } else {
            platform.rest << arguments[i];
        }
    }
    return platform;
}

// Why the X11 display Lectoria is to run on cannot be had, or none. Checked
// before Qt, which ends the process with an abort without one. Another
// platform is Qt's to check.
std::optional<QString> whyNoDisplay(const QtPlatform& platform) {
    if (!platform.name.isEmpty() && platform.name.section(u':', 0, 0) != QLatin1String("xcb")) {
        return std::nullopt;
    }
    if (platform.display.isEmpty()) {
        return QStringLiteral("Lectoria needs an X11 display: DISPLAY is not set.");
    }
    xcb_connection_t* connection = xcb_connect(platform.display.toLocal8Bit().constData(), nullptr);
    const bool opened = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (!opened) {
        return QStringLiteral("Lectoria needs an X11 display: cannot open display \"%1\".")
            .arg(platform.display);
    }
    return std::nullopt;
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
    Log::info(Log::Area::app, QStringLiteral("ℹ️ Starting Lectoria to hand the request over"));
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
        // Blank text is refused without starting anything.
        // Without a display the one started would only fail: refused below.
        if (bus.isConnected() && bus.interface() && reads && !hasNothingToRead(request) &&
            !whyNoDisplay(qtPlatformOf(QCoreApplication::arguments()))) {
            startAndHandOver(bus, request);
        }
    }
    QDBusConnection::disconnectFromBus(name);
}

// Blank text is refused before anything starts, as a hand-over to a running
// instance refuses it. Whether it was.
bool refuseNoText(const LaunchRequest& request) {
    if (!hasNothingToRead(request)) {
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

// Arguments that make no sense: what is wrong, the usage, and the exit status.
int refuseArguments(const LaunchRequest& request) {
    printTo(stderr, QString::fromStdString(request.error + '\n' + CommandLine::usage()));
    return 2;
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
    TerminationSignals::catchEarly();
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
        if (request.verbose) {
            Log::beVerbose();
        }
        // Help and version need no display.
        if (const auto status = printInformation(request)) {
            return *status;
        }
        if (CommandLine::handsOver(request)) {
            handOverToRunningInstance(request);
            if (refuseNoText(request)) {
                return 1;
            }
            early = request;
        }
        // The arguments are judged first, as with a display, once Qt's own
        // options are set aside.
        const QtPlatform platform = qtPlatformOf(QCoreApplication::arguments());
        if (const auto noDisplay = whyNoDisplay(platform)) {
            const LaunchRequest own =
                CommandLine::parse(arguments(platform.rest), [] { return std::string(); });
            if (!own.error.empty()) {
                return refuseArguments(own);
            }
            printTo(stderr, *noDisplay + QLatin1Char('\n'));
            return 1;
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
        return refuseArguments(request);
    }
    if (refuseNoText(request)) {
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
        Log::warning(
            Log::Area::app,
            QStringLiteral(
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
        Log::warning(
            Log::Area::app,
            QStringLiteral("⚠️ Could not lock ") + ProfileLock::filePath() +
                QStringLiteral(" (") + profile->error() +
                QStringLiteral(") - a second Lectoria on these settings would go unnoticed"));
    }
    // Without the lock another Lectoria may be saving meanwhile.
    if (profile->state() == ProfileLock::State::held) {
        clearLeftoverSaves();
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
