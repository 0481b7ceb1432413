// The read-aloud road end to end: the real Lectoria on a private bus and
// display, against the test suite's fake speech service answering after a
// fixed delay L. Prints medians of several runs; see README.md here.

#include "ProcessProbe.h"
#include "TrayWatcher.h"
#include "UsageRecords.h"

#include "models/usage/TTSUsageLog.h"
#include "platform/UserDefaults.h"
#include "services/usage/UsageLogStore.h"
#include "services/usage/UsageTrackingService.h"
#include "support/FakeHttpServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <signal.h>

namespace {

// Markers searched for as substrings of Lectoria's output lines. Every wait below depends on
// Lectoria printing them.
const QString playbackStarted = QStringLiteral("▶️ Starting playback at");
const QString runStartedLine = QStringLiteral("🎯 processReadAloud called");
const QString playbackFinished = QStringLiteral("🏁 Playback finished");
const QString speechPath = QStringLiteral("/v1/audio/speech");
const QString chatPath = QStringLiteral("/v1/chat/completions");
// Texts whose speech is the long answer start with this.
const QString longTag = QStringLiteral("Long");

// Command-line settings. The numeric defaults here equal the defaults that parseOptions gives.
struct Options {
    QString lectoria;
    // The program that hands each text over. parseOptions sets it to `lectoria` when --command is
    // absent.
    QString command;
    QString audio;
    QString longAudio;
    int delayMs = 300;
    int runs = 5;
    int launches = 5;
    int firstReads = 5;
    int idleSeconds = 60;
    bool idleAfterReads = true;
    int usageRecords = 0;
    QString logPath;
    bool answersOnly = false;
};

// Started at the top of Bench::run. Every timestamp is nanoseconds since then, so differences give
// durations and the log stamps share one timeline.
QElapsedTimer monotonic;

qint64 now() {
    return monotonic.nsecsElapsed();
}

double milliseconds(qint64 nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e6;
}

// Flushed at once so progress lines appear while Lectoria's own output goes to the log file.
void say(const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// The 1-, 5- and 15-minute load averages.
QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("unknown");
    }
    // Keeps the first three space-separated fields, for example "0.52 0.48 0.40".
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

[[noreturn]] void fail(const QString& why) {
    say(QStringLiteral("FAILED: ") + why);
    std::exit(1);
}

// Runs the event loop until `done` holds; false after the timeout.
bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // The 10 ms timer wakes processEvents regularly, so done() and the deadline are checked even
    // when no other event arrives. Without it, WaitForMoreEvents could block past the timeout.
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(10);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the event loop for `ms` with a condition that is never true. Unlike a sleep, this keeps
// process output and signals being handled while waiting.
void pause(int ms) {
    spinUntil([] { return false; }, ms);
}

// Median, minimum and maximum of some figures, in the figures' unit.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
    qsizetype count = 0;
};

// Takes its list by value, so sorting leaves the caller's list untouched. For example, {3, 1, 2,
// 4} sorts to {1, 2, 3, 4}; the count is even, so the median is (2 + 3) / 2 = 2.5.
Spread spread(QList<double> values) {
    if (values.isEmpty()) {
        // Empty input gives count 0, which figure() prints as "-".
        return {};
    }
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    const double median =
        n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2.0;
    return {median, values.first(), values.last(), n};
}

// A line of a process's output and when the benchmark read it.
struct Line {
    qint64 at = 0;
    QString text;
};

// Lectoria as a child process whose every output line is timed on arrival.
class LectoriaProcess : public QObject {
public:
    // Holds references to the options and the log, so both must outlive this object; in Bench they
    // are members that do.
    LectoriaProcess(const Options& options, const QProcessEnvironment& environment, QFile& log)
        : m_options(options)
        , m_log(log) {
        m_process.setProcessEnvironment(environment);
        // Standard error is merged into standard output, so marker lines are read and timed
        // whichever stream they are written to.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] { read(); });
    }

    ~LectoriaProcess() override { stop(); }

    // The moment just before the process was created.
    qint64 start(const QStringList& arguments) {
        // Drops the lines of a former start, so marks and searches see only this start's output.
        m_lines.clear();
        m_partial.clear();
        const qint64 startedAt = now();
        m_process.start(m_options.lectoria, arguments);
        // A process that cannot start within 10 s ends the whole benchmark.
        if (!m_process.waitForStarted(10'000)) {
            fail(QStringLiteral("cannot start ") + m_options.lectoria);
        }
        return startedAt;
    }

    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    // The index where the next line will land, so find(mark(), ...) looks only at lines that
    // arrive after this point.
    qsizetype mark() const { return m_lines.size(); }

    // Searches linearly from `from` and returns the first line containing `text`, together with
    // the moment it was read.
    std::optional<Line> find(qsizetype from, const QString& text) const {
        for (qsizetype i = from; i < m_lines.size(); ++i) {
            if (m_lines.at(i).text.contains(text)) {
                return m_lines.at(i);
            }
        }
        return std::nullopt;
    }

    // Ends it as a desktop session would (SIGTERM), killing it if it hangs.
    void stop() {
        if (!isRunning()) {
            return;
        }
        m_process.terminate();
        // Waits with the event loop running, so output written during shutdown is still logged.
        // After 10 s it kills the process and waits up to 5 s more.
        if (!spinUntil([this] { return !isRunning(); }, 10'000)) {
            m_process.kill();
            m_process.waitForFinished(5'000);
        }
    }

private:
    void read() {
        // One timestamp covers all lines of a read, so lines arriving together share a time. The
        // time is when the benchmark saw a line, not when Lectoria wrote it.
        const qint64 at = now();
        m_partial += m_process.readAllStandardOutput();
        // Logged with the moment each line was read, in ms since the
        // benchmark started, to see where a run spends its time.
        const QByteArray stamp = QByteArray::number(milliseconds(at), 'f', 1) + ' ';
        qsizetype end = 0;
        // A line without its newline stays in m_partial until a later read completes it.
        while ((end = m_partial.indexOf('\n')) >= 0) {
            const QByteArray line = m_partial.left(end);
            m_lines.append({at, QString::fromUtf8(line)});
            m_log.write(stamp + line + '\n');
            m_partial.remove(0, end + 1);
        }
        m_log.flush();
    }

    const Options& m_options;
    QFile& m_log;
    QProcess m_process;
    QList<Line> m_lines;
    QByteArray m_partial;
};

// Distinct sentences, so that no run finds another run's speech in the cache.
QString sentences(const QString& tag, qsizetype length) {
    // Each sentence takes 14 of these twelve words, starting at (sentence * 7) mod 12. The tag and
    // the sentence number make every sentence distinct.
    static const QStringList wordList = {
        QStringLiteral("the"),    QStringLiteral("reader"), QStringLiteral("speaks"),
        QStringLiteral("every"),  QStringLiteral("word"),   QStringLiteral("of"),
        QStringLiteral("a"),      QStringLiteral("long"),   QStringLiteral("article"),
        QStringLiteral("slowly"), QStringLiteral("and"),    QStringLiteral("clearly"),
    };
    QString text;
    int sentence = 0;
    // `length` is a lower bound: whole sentences are added until it is reached, and the trailing
    // space is then trimmed.
    while (text.size() < length) {
        text += tag + QStringLiteral(" sentence ") + QString::number(++sentence);
        for (int i = 0; i < 14; ++i) {
            text += u' ' + wordList.at((sentence * 7 + i) % wordList.size());
        }
        text += QStringLiteral(". ");
    }
    return text.trimmed();
}

// Each time is in ms from the start of the `--read-aloud` command.
struct ReadResult {
    double totalMs = 0;    // command to playback start
    double handOverMs = 0; // command to the run's first line in Lectoria
    double answerMs = 0;   // command to its exit, the call answered
    // The number of POST requests to the speech path counted by the fake server during this read.
    qsizetype speechRequests = 0;
};

// The runs of one kind of read.
struct Series {
    QList<double> total;
    QList<double> handOver;
    QList<double> answer;

    // Appends to all three lists together, so they keep equal lengths and index i always refers to
    // one run.
    void add(const ReadResult& result) {
        total.append(result.totalMs);
        handOver.append(result.handOverMs);
        answer.append(result.answerMs);
    }
    // From the request reaching Lectoria to playback.
    QList<double> inside() const {
        // For example, a total of 350 ms with a hand-over of 20 ms gives 330 ms.
        QList<double> values;
        for (qsizetype i = 0; i < total.size(); ++i) {
            values.append(total.at(i) - handOver.at(i));
        }
        return values;
    }
};

class Bench {
public:
    // m_log only names the file here; run() opens it.
    explicit Bench(Options options)
        : m_options(std::move(options))
        , m_log(m_options.logPath) {}

    int run();

private:
    void prepareProfile();
    void storeUsageHistory(int days);
    QProcessEnvironment environment() const;
    void startTray();
    void primeGStreamerRegistry();
    double launchToTray(LectoriaProcess& lectoria);
    ReadResult read(LectoriaProcess& lectoria, const QString& text);
    void countRead(LectoriaProcess& lectoria);
    void idle(LectoriaProcess& lectoria, const QString& title);
    void firstRead(LectoriaProcess& lectoria, const QString& text);
    void logServerRequests();
    void logLine(const QByteArray& line);
    void report();
    void reportSeries(const QString& title, const Series& series, double serviceMs,
                      bool headlineMinusService, const QString& target);
    FakeResponse answer(const QByteArray& body, const QByteArray& contentType) const;
    void reportAnswers();
    void mainSection(LectoriaProcess& lectoria);
    void answersSection();
    ReadResult oneChunk(LectoriaProcess& lectoria, const QString& tag, int run);

    Options m_options;
    // The private profile root, passed to child processes through environment(); this process's
    // own variables are left as they are.
    QTemporaryDir m_root;
    QFile m_log;
    FakeHttpServer m_server;
    TrayWatcher m_tray;
    // A tray program, started only when no program owns the tray selection.
    QProcess m_trayHost;

    QList<double> m_launches;
    Series m_oneChunk;
    Series m_threeChunks;
    Series m_eightChunks;
    Series m_cached;
    // Holds the timed first read of each fresh launch, plus the first read in mainSection, whose
    // text becomes the cached one.
    Series m_firstReads;
    // One chunk, by answer and connection, then with a usage history.
    Series m_shortKept;
    Series m_longKept;
    Series m_shortClosed;
    Series m_longClosed;
    Series m_yearOfRecords;
    Series m_longHistory;
    // Launch times with the 200,000-record history, kept apart from m_launches.
    QList<double> m_longHistoryLaunches;
    // Read by answer() whenever the fake service replies; answersSection switches it between
    // reads.
    bool m_closeConnections = false;
    // Keeps time like a sound card, makes no sound.
    QString m_sink = QStringLiteral("fakesink sync=true");
    QByteArray m_shortAudio;
    QByteArray m_longAudio;
    // The size of the last pending history stored, shown in the history line of the output.
    qsizetype m_historyRecords = 0;
    qint64 m_startupKiB = 0;
    // Stays zero until the tenth read is counted.
    qint64 m_afterReadsKiB = 0;
    // Counts reads across every Lectoria process of the benchmark; the tenth triggers the memory
    // sample in countRead.
    int m_reads = 0;
    // Filled by idle() and printed by report() in the order taken.
    QStringList m_idleReports;
    // Oddities that do not end the run, printed at the end of the report.
    QStringList m_warnings;
    // Taken at the start of run(), so the report can set it beside the load at the end.
    QString m_loadAtStart;
};

// The folders must exist before UserDefaults writes under config; they are the same five that
// environment() points to.
void Bench::prepareProfile() {
    for (const char* folder : {"home", "config", "data", "cache", "tmp"}) {
        QDir(m_root.path()).mkpath(QString::fromLatin1(folder));
    }
    // Onboarding done: Lectoria starts straight into the tray.
    UserDefaults defaults(m_root.path() + QStringLiteral("/config/Lectoria/Lectoria.conf"));
    defaults.set(QStringLiteral("onboardingCompleted"), true);
    defaults.set(QStringLiteral("hasLaunchedBefore"), true);
    if (m_options.usageRecords > 0) {
        // Rounds up to whole days. For example, 100 records at 30 per day gives (100 + 29) / 30 =
        // 4 days, which is 120 records.
        storeUsageHistory((m_options.usageRecords + UsageRecords::recordsPerDay - 1) /
                          UsageRecords::recordsPerDay);
    }
}

QProcessEnvironment Bench::environment() const {
    // Starts from this process's environment, so variables such as DISPLAY pass through. It then
    // overrides the profile paths and points the speech client at the fake server.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString root = m_root.path();
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    env.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("OPENAI_BASE_URL"), m_server.url(QStringLiteral("/v1")).toString());
    env.insert(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("bench-key"));
    // Read on each call, so a change to m_sink applies to processes started afterwards but not to
    // one already running.
    env.insert(QStringLiteral("LECTORIA_AUDIO_SINK"), m_sink);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

void Bench::startTray() {
    // A tray that already exists is used as it is.
    if (m_tray.hasTray()) {
        return;
    }
    m_trayHost.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"),
                      QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("28"),
                      QStringLiteral("--transparent"), QStringLiteral("false"),
                      QStringLiteral("--tint"), QStringLiteral("0x444444")});
    // Both the start of trayer and its ownership of the tray selection must happen within their
    // timeouts, or the benchmark ends.
    if (!m_trayHost.waitForStarted(5'000) ||
        !spinUntil([this] { return m_tray.hasTray(); }, 10'000)) {
        fail(QStringLiteral("no tray: install trayer"));
    }
}

// From the process's creation to its icon shown in the tray.
double Bench::launchToTray(LectoriaProcess& lectoria) {
    std::optional<qint64> shownAt;
    // Connected for this launch only, and disconnected below before the captured local goes out of
    // scope.
    const auto connection =
        QObject::connect(&m_tray, &TrayWatcher::iconShown, [&shownAt] { shownAt = now(); });
    const qint64 startedAt = lectoria.start({});
    // Runs right after start, once the pid is known. watchFor also drains pending events itself,
    // so a reparent that queued in between is still matched.
    m_tray.watchFor(lectoria.pid());
    const bool shown =
        spinUntil([&] { return shownAt.has_value() || !lectoria.isRunning(); }, 30'000);
    QObject::disconnect(connection);
    // An exited process also ends the wait. In that case shownAt is empty and the benchmark fails.
    if (!shown || !shownAt) {
        fail(QStringLiteral("the tray icon did not appear (see %1)").arg(m_log.fileName()));
    }
    return milliseconds(*shownAt - startedAt);
}

// `lectoria --read-aloud TEXT` handed to the running instance, timed to the
// start of playback; returns once that playback has finished.
ReadResult Bench::read(LectoriaProcess& lectoria, const QString& text) {
    // The line index and speech-request count before the command, so the lines and requests of
    // earlier reads are not counted.
    const qsizetype from = lectoria.mark();
    const qsizetype speechBefore = m_server.requests("POST", speechPath).size();
    // A fresh QProcess for each read, destroyed on return together with its connection to
    // `finished`.
    QProcess command;
    command.setProcessEnvironment(environment());
    command.setProcessChannelMode(QProcess::MergedChannels);
    std::optional<qint64> answeredAt;
    // Records when the command exits, that is, when the running instance has answered it.
    QObject::connect(&command, &QProcess::finished, [&answeredAt] { answeredAt = now(); });
    const qint64 startedAt = now();
    command.start(m_options.command, {QStringLiteral("--read-aloud"), text});
    logLine("[bench] lectoria --read-aloud started");

    // A failure line or an exited Lectoria ends the wait early instead of running into the 120 s
    // timeout.
    const auto failed = [&] {
        return lectoria.find(from, QStringLiteral("❌ TTS generation failed")).has_value() ||
               !lectoria.isRunning();
    };
    const bool started = spinUntil(
        [&] { return lectoria.find(from, playbackStarted).has_value() || failed(); }, 120'000);
    // failed() is checked again because the wait may have stopped on a failure line.
    if (!started || failed()) {
        fail(QStringLiteral("the read did not start playing (see %1)").arg(m_log.fileName()));
    }
    // The command must exit normally with code 0 within 30 s; otherwise its merged output goes
    // into the failure message.
    if (!spinUntil([&] { return command.state() == QProcess::NotRunning; }, 30'000) ||
        command.exitStatus() != QProcess::NormalExit || command.exitCode() != 0) {
        fail(QStringLiteral("lectoria --read-aloud failed (exit %1): %2")
                 .arg(command.exitCode())
                 .arg(QString::fromUtf8(command.readAll())));
    }
    ReadResult result;
    // The playback line exists here, because the wait above succeeded only with it and the failure
    // check passed.
    result.totalMs = milliseconds(lectoria.find(from, playbackStarted)->at - startedAt);
    // The hand-over stays 0 if Lectoria printed no run-start line.
    if (const auto runStarted = lectoria.find(from, runStartedLine)) {
        result.handOverMs = milliseconds(runStarted->at - startedAt);
    }
    if (answeredAt) {
        result.answerMs = milliseconds(*answeredAt - startedAt);
    }
    // Counted at this moment, after playback has started but before it finishes.
    result.speechRequests = m_server.requests("POST", speechPath).size() - speechBefore;
    // One read at a time: the next starts once this one is heard out.
    if (!spinUntil([&] { return lectoria.find(from, playbackFinished).has_value(); }, 120'000)) {
        fail(QStringLiteral("playback did not finish (see %1)").arg(m_log.fileName()));
    }
    countRead(lectoria);
    return result;
}

void Bench::countRead(LectoriaProcess& lectoria) {
    // Samples memory only at the tenth read counted over the whole benchmark; later reads leave
    // the figure as it is.
    if (++m_reads == 10) {
        m_afterReadsKiB = ProcessProbe::sample(lectoria.pid()).residentKiB;
    }
}

// CPU time, wake-ups and memory while nothing happens.
void Bench::idle(LectoriaProcess& lectoria, const QString& title) {
    // An invalid sample means the process was gone.
    const ProcessProbe::Sample before = ProcessProbe::sample(lectoria.pid());
    const qint64 from = now();
    pause(m_options.idleSeconds * 1000);
    const ProcessProbe::Sample after = ProcessProbe::sample(lectoria.pid());
    // The totals are divided by the measured seconds, not by idleSeconds, since the pause can
    // overrun.
    const double seconds = static_cast<double>(now() - from) / 1e9;
    if (!before.valid || !after.valid) {
        fail(QStringLiteral("Lectoria ended while idle"));
    }
    QList<ProcessProbe::Thread> threads = ProcessProbe::between(before, after);
    // The threads with the most wake-ups come first in the report.
    std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) {
        return a.voluntarySwitches > b.voluntarySwitches;
    });
    qint64 wakeUps = 0;
    qint64 running = 0;
    for (const ProcessProbe::Thread& thread : std::as_const(threads)) {
        wakeUps += thread.voluntarySwitches;
        running += thread.runNanoseconds;
    }
    QString report;
    QTextStream out(&report);
    // For example, 60 s with 0.3 s of CPU time gives 0.3 / 60 * 100 = 0.500 % of one core.
    out << title << " (" << QString::number(seconds, 'f', 0) << " s): CPU "
        << QString::number(static_cast<double>(running) / 1e9 / seconds * 100.0, 'f', 3)
        << " % of one core, " << wakeUps << " wake-ups ("
        << QString::number(static_cast<double>(wakeUps) / seconds, 'f', 2)
        << " per second), resident " << QString::number(after.residentKiB / 1024.0, 'f', 1)
        << " MiB\n";
    for (const ProcessProbe::Thread& thread : std::as_const(threads)) {
        // Threads that never woke get no line of their own, but their CPU time still counts in the
        // total above.
        if (thread.voluntarySwitches > 0) {
            out << "    thread " << thread.name << ": " << thread.voluntarySwitches << " wake-ups, "
                << QString::number(thread.runNanoseconds / 1e6, 'f', 1) << " ms CPU\n";
        }
    }
    // trimmed() removes the last newline, so report() prints each idle report without a trailing
    // blank line.
    m_idleReports.append(report.trimmed());
}

// Prints, for example, "42.3 ms  (min 40.1, max 51.0, n=5)", or "-" for an empty series.
QString figure(const Spread& s) {
    if (s.count == 0) {
        return QStringLiteral("-");
    }
    return QStringLiteral("%1 ms  (min %2, max %3, n=%4)")
        .arg(s.median, 0, 'f', 1)
        .arg(s.low, 0, 'f', 1)
        .arg(s.high, 0, 'f', 1)
        .arg(s.count);
}

// Takes its list by value and subtracts a fixed amount from every figure, such as the service's
// delay.
QList<double> minus(QList<double> values, double amount) {
    for (double& value : values) {
        value -= amount;
    }
    return values;
}

void Bench::reportSeries(const QString& title, const Series& series, double serviceMs,
                         bool headlineMinusService, const QString& target) {
    // headlineMinusService chooses whether the first figure subtracts serviceMs. Hand-over and
    // answer times are printed raw, and the inside time always has serviceMs subtracted.
    say(title.leftJustified(46) +
        figure(spread(headlineMinusService ? minus(series.total, serviceMs) : series.total)) +
        QStringLiteral("   target ") + target);
    say(QStringLiteral("    the command's start and hand-over:        ") +
        figure(spread(series.handOver)));
    say(QStringLiteral("    the command, start to the call's answer:  ") +
        figure(spread(series.answer)));
    say(QStringLiteral("    in Lectoria, request to playback - %1 ms: ").arg(serviceMs, 0, 'f', 0) +
        figure(spread(minus(series.inside(), serviceMs))));
}

void Bench::report() {
    // The headlines subtract multiples of L, the fake service's fixed delay, leaving the time not
    // spent waiting on it.
    const double delay = m_options.delayMs;
    say(QString());
    say(QStringLiteral("Lectoria read-aloud benchmark: L = %1 ms, medians of %2 runs")
            .arg(m_options.delayMs)
            .arg(m_options.runs));
    // The machine and load lines give the context of every figure below.
    say(QStringLiteral("Machine: %1, %2 threads, %3 %4")
            .arg(QSysInfo::prettyProductName())
            .arg(QThread::idealThreadCount())
            .arg(QSysInfo::kernelType(), QSysInfo::kernelVersion()));
    // Other work on the machine shows in every figure.
    say(QStringLiteral("Load average at the start: %1, at the end: %2")
            .arg(m_loadAtStart, loadAverage()));
    say(QString());
    reportSeries(QStringLiteral("one chunk, command to playback - L:"), m_oneChunk, delay, true,
                 QStringLiteral("< 40 ms"));
    // The three-chunk series is reported twice, once minus 3L and once minus L.
    reportSeries(QStringLiteral("three chunks, command to playback - 3L:"), m_threeChunks,
                 3 * delay, true, QStringLiteral("< 100 ms"));
    // Against one round trip, as readers that start speaking at once are.
    reportSeries(QStringLiteral("three chunks, command to playback - L:"), m_threeChunks, delay,
                 true, QStringLiteral("< 60 ms"));
    // The target follows L; at the default 300 ms it reads "< 450 ms (L + 150)".
    reportSeries(QStringLiteral("eight chunks, command to playback - L:"), m_eightChunks, delay,
                 true, QStringLiteral("< %1 ms (L + 150)").arg(delay + 150, 0, 'f', 0));
    // A replay still waits for the title, asked for at the same time.
    reportSeries(QStringLiteral("cached text, command to playback:"), m_cached, delay, false,
                 QStringLiteral("< 50 ms"));
    reportSeries(QStringLiteral("first read after start-up - L:"), m_firstReads, delay, true,
                 QStringLiteral("< 60 ms"));
    say(QStringLiteral("launch to tray icon:").leftJustified(46) + figure(spread(m_launches)) +
        QStringLiteral("   target < 200 ms"));
    say(QStringLiteral("resident memory after start-up:").leftJustified(46) +
        QStringLiteral("%1 MiB   target <= 60 MiB")
            .arg(static_cast<double>(m_startupKiB) / 1024.0, 0, 'f', 1));
    say(QStringLiteral("resident memory after ten reads:").leftJustified(46) +
        QStringLiteral("%1 MiB").arg(static_cast<double>(m_afterReadsKiB) / 1024.0, 0, 'f', 1));
    for (const QString& idle : std::as_const(m_idleReports)) {
        say(idle);
    }
    reportAnswers();
    for (const QString& warning : std::as_const(m_warnings)) {
        say(QStringLiteral("warning: ") + warning);
    }
}

// The first read of a Lectoria started for it, once its start-up is over:
// what a user gets when Lectoria started at login and the first selection is
// read later.
void Bench::firstRead(LectoriaProcess& lectoria, const QString& text) {
    // Starts a fresh process; the caller stops it afterwards.
    launchToTray(lectoria);
    // 5 s for start-up work that runs on timers, as in mainSection, so the read meets a settled
    // instance.
    pause(5'000);
    const ReadResult result = read(lectoria, text);
    m_firstReads.add(result);
    say(QStringLiteral("first read %1: %2 ms")
            .arg(m_firstReads.total.size())
            .arg(result.totalMs, 0, 'f', 1));
}

// A line of the benchmark's own in Lectoria's log, with the same stamp.
void Bench::logLine(const QByteArray& line) {
    // Uses the same stamp format as LectoriaProcess::read, so these lines fall into the same
    // timeline as Lectoria's.
    m_log.write(QByteArray::number(milliseconds(now()), 'f', 1) + ' ' + line + '\n');
    m_log.flush();
}

// Each request's arrival at the fake service goes into the log beside
// Lectoria's lines, to see where a read spends its time.
void Bench::logServerRequests() {
    // Connected once, from run(); each further call would add another handler and log every
    // request again.
    QObject::connect(
        &m_server, &FakeHttpServer::requestReceived, [this](const RecordedRequest& request) {
            logLine("[fake service] " + request.method + ' ' + request.path.toUtf8() + " received");
        });
}

// GStreamer keeps a registry of its plugins in the cache folder, built at
// its first use; an installed Lectoria finds it there. Built beforehand, so
// the first read is timed as a user would see it.
void Bench::primeGStreamerRegistry() {
    QProcess discoverer;
    discoverer.setProcessEnvironment(environment());
    // Uses the same environment as Lectoria, so it uses the same XDG_CACHE_HOME.
    discoverer.start(QStringLiteral("gst-discoverer-1.0"), {m_options.audio});
    // A failure only adds a warning, and the benchmark goes on.
    if (!discoverer.waitForFinished(60'000) || discoverer.exitCode() != 0) {
        m_warnings.append(QStringLiteral("gst-discoverer-1.0 did not run: the first read "
                                         "includes building GStreamer's registry"));
    }
}

// Launches, first reads, idling and reads of one, three and eight chunks and
// of a cached text, short answers over a kept connection.
void Bench::mainSection(LectoriaProcess& lectoria) {
    // With --launches 0 this loop is skipped. One process object is restarted each time, and
    // start() clears its lines.
    for (int i = 0; i < m_options.launches; ++i) {
        m_launches.append(launchToTray(lectoria));
        say(QStringLiteral("launch %1: tray icon after %2 ms")
                .arg(i + 1)
                .arg(m_launches.last(), 0, 'f', 1));
        lectoria.stop();
    }
    for (int i = 0; i < m_options.firstReads; ++i) {
        // Each first read gets its own tag, so no launch finds its text already cached.
        firstRead(lectoria, sentences(QStringLiteral("First%1").arg(i), 200));
        lectoria.stop();
    }

    launchToTray(lectoria);
    pause(5'000); // start-up work that runs on timers is over
    // Memory after start-up, sampled once the 5 s pause is over.
    m_startupKiB = ProcessProbe::sample(lectoria.pid()).residentKiB;
    // With --idle 0 both idle measurements are skipped.
    if (m_options.idleSeconds > 0) {
        say(QStringLiteral("idle in the tray for %1 s...").arg(m_options.idleSeconds));
        idle(lectoria, QStringLiteral("idle in the tray"));
    }

    // The first read pays for what is made on first use (the player, the
    // audio engine, the connection); its text is then the cached one.
    const QString cachedText = sentences(QStringLiteral("Cached"), 200);
    // This read is not counted as one chunk. Its text is read again in every round as the cached
    // case.
    m_firstReads.add(read(lectoria, cachedText));
    for (int i = 0; i < m_options.runs; ++i) {
        const ReadResult one = read(lectoria, sentences(QStringLiteral("One%1").arg(i), 200));
        m_oneChunk.add(one);
        // Any count but one is kept as a warning for the report, and the run continues.
        if (one.speechRequests != 1) {
            m_warnings.append(
                QStringLiteral("a one-chunk read sent %1 speech requests").arg(one.speechRequests));
        }
        // Three chunks of the speech client's 4000 characters.
        const ReadResult three =
            read(lectoria, sentences(QStringLiteral("Three%1").arg(i), 10'500));
        m_threeChunks.add(three);
        if (three.speechRequests != 3) {
            m_warnings.append(QStringLiteral("a three-chunk read sent %1 speech requests")
                                  .arg(three.speechRequests));
        }
        // At least 29,000 characters, more than the 28,000 of seven 4000-character chunks.
        const ReadResult eight =
            read(lectoria, sentences(QStringLiteral("Eight%1").arg(i), 29'000));
        m_eightChunks.add(eight);
        if (eight.speechRequests != 8) {
            m_warnings.append(QStringLiteral("an eight-chunk read sent %1 speech requests")
                                  .arg(eight.speechRequests));
        }
        // The same text as the first read, expected from the cache, so any speech request is kept
        // as a warning.
        const ReadResult cached = read(lectoria, cachedText);
        m_cached.add(cached);
        if (cached.speechRequests != 0) {
            m_warnings.append(
                QStringLiteral("a cached read sent %1 speech requests").arg(cached.speechRequests));
        }
        // Resident memory is sampled after the round's four reads.
        say(QStringLiteral("round %1: one chunk %2 ms, three chunks %3 ms, eight chunks %4 ms, "
                           "cached %5 ms; resident %6 MiB")
                .arg(i + 1)
                .arg(one.totalMs, 0, 'f', 1)
                .arg(three.totalMs, 0, 'f', 1)
                .arg(eight.totalMs, 0, 'f', 1)
                .arg(cached.totalMs, 0, 'f', 1)
                .arg(ProcessProbe::sample(lectoria.pid()).residentKiB / 1024.0, 0, 'f', 1));
    }
    // Adds short reads until ten have been counted. For example, --first-reads 0 with --runs 1
    // leaves 1 + 4 = 5 reads, so five more are made.
    while (m_reads < 10) {
        // m_reads goes up with each read, so each extra text differs.
        read(lectoria, sentences(QStringLiteral("Extra%1").arg(m_reads), 200));
    }
    if (m_options.idleSeconds > 0 && m_options.idleAfterReads) {
        say(QStringLiteral("idle after the reads for %1 s...").arg(m_options.idleSeconds));
        idle(lectoria, QStringLiteral("idle after the reads (finished clip in the player)"));
    }
}

ReadResult Bench::oneChunk(LectoriaProcess& lectoria, const QString& tag, int run) {
    // The tag plus the run index gives distinct text, so no read finds cached speech.
    const ReadResult result = read(lectoria, sentences(tag + QString::number(run), 200));
    if (result.speechRequests != 1) {
        m_warnings.append(QStringLiteral("a one-chunk read (%1) sent %2 speech requests")
                              .arg(tag)
                              .arg(result.speechRequests));
    }
    return result;
}

// A usage history in Lectoria's stores, as a reader without an account
// builds it: `days` days of records not yet synced, this month's of them
// also the month's records.
void Bench::storeUsageHistory(int days) {
    // An hour back, so every record lies in the past.
    const QDateTime newest = QDateTime::currentDateTimeUtc().addSecs(-3600);
    const QString folder = m_root.path() + QStringLiteral("/config/Lectoria/");
    const QList<TTSUsageLog> pending = UsageRecords::records(days, newest);
    // The pending store gets `days` whole days of records. The log store gets as many days as
    // today's local day of the month, one day on the 1st.
    UsageLogStore(folder + UsageTrackingService::pendingLogsFile).replace(pending);
    UsageLogStore(folder + UsageTrackingService::logsFile)
        .replace(UsageRecords::records(newest.toLocalTime().date().day(), newest));
    m_historyRecords = pending.size();
}

// One-chunk reads by the answer's length and by what becomes of the
// connection, then with a year and with 200,000 usage records stored. The
// output is a sink that keeps no time, so that a 4-minute answer is heard
// out at once; each Lectoria's first read, which pays for first use, is not
// counted.
void Bench::answersSection() {
    // Set before each LectoriaProcess below is created, since environment() reads it when the
    // process object is made.
    m_sink = QStringLiteral("fakesink sync=false");
    {
        LectoriaProcess lectoria(m_options, environment(), m_log);
        launchToTray(lectoria);
        pause(5'000);
        // A warm-up read, not counted; it pays for first use.
        read(lectoria, sentences(QStringLiteral("AnswersFirst"), 200));
        for (int i = 0; i < m_options.runs; ++i) {
            // The flag applies through answer() to the replies of the reads that follow.
            m_closeConnections = false;
            m_shortKept.add(oneChunk(lectoria, QStringLiteral("ShortKept"), i));
            m_longKept.add(oneChunk(lectoria, longTag + QStringLiteral("Kept"), i));
            m_closeConnections = true;
            m_shortClosed.add(oneChunk(lectoria, QStringLiteral("ShortClosed"), i));
            m_longClosed.add(oneChunk(lectoria, longTag + QStringLiteral("Closed"), i));
            // Reset, so that later reads, including the history ones, keep the connection open.
            m_closeConnections = false;
            say(QStringLiteral("answers round %1: short kept %2 ms, long kept %3 ms, short closed "
                               "%4 ms, long closed %5 ms")
                    .arg(i + 1)
                    .arg(m_shortKept.total.last(), 0, 'f', 1)
                    .arg(m_longKept.total.last(), 0, 'f', 1)
                    .arg(m_shortClosed.total.last(), 0, 'f', 1)
                    .arg(m_longClosed.total.last(), 0, 'f', 1));
        }
        lectoria.stop();
    }
    // Runs 365 days and then 6,667 days, each with a new Lectoria started over the stored history.
    // storeUsageHistory replaces the stores, so the second history does not add to the first.
    for (const auto& [days, series] :
         {std::pair{365, &m_yearOfRecords},
          std::pair{UsageRecords::daysOf200kRecords, &m_longHistory}}) {
        storeUsageHistory(days);
        LectoriaProcess lectoria(m_options, environment(), m_log);
        const double launch = launchToTray(lectoria);
        // Only the long history's launch time is kept.
        if (days == UsageRecords::daysOf200kRecords) {
            m_longHistoryLaunches.append(launch);
        }
        pause(5'000);
        const QString tag = QStringLiteral("History%1x").arg(days);
        // A warm-up read, not counted, like the one in the first block.
        read(lectoria, sentences(tag + QStringLiteral("First"), 200));
        for (int i = 0; i < m_options.runs; ++i) {
            series->add(oneChunk(lectoria, tag, i));
        }
        // The median of the total, which is not reduced by L.
        say(QStringLiteral("with %1 usage records: one chunk %2 ms (median)")
                .arg(m_historyRecords)
                .arg(spread(series->total).median, 0, 'f', 1));
        lectoria.stop();
    }
}

void Bench::reportAnswers() {
    const double delay = m_options.delayMs;
    say(QString());
    say(QStringLiteral("One chunk by answer and connection (a sink that keeps no time):"));
    // Sizes are given in thousands of bytes, truncated.
    const QString shortAnswer =
        QStringLiteral("short answer (%1 KB)").arg(m_shortAudio.size() / 1000);
    const QString longAnswer =
        QStringLiteral("4-minute answer (%1 KB)").arg(m_longAudio.size() / 1000);
    reportSeries(shortAnswer + QStringLiteral(", connection kept - L:"), m_shortKept, delay, true,
                 QStringLiteral("< 40 ms"));
    reportSeries(longAnswer + QStringLiteral(", connection kept - L:"), m_longKept, delay, true,
                 QStringLiteral("< 60 ms"));
    reportSeries(shortAnswer + QStringLiteral(", connection closed - L:"), m_shortClosed, delay,
                 true, QStringLiteral("< 40 ms"));
    reportSeries(longAnswer + QStringLiteral(", connection closed - L:"), m_longClosed, delay, true,
                 QStringLiteral("< 60 ms"));
    say(QString());
    say(QStringLiteral("The usage history (short answer, connection kept):"));
    reportSeries(
        QStringLiteral("a year of records (%1) - L:").arg(365 * UsageRecords::recordsPerDay),
        m_yearOfRecords, delay, true, QStringLiteral("-"));
    reportSeries(QStringLiteral("%1 records - L:")
                     .arg(UsageRecords::daysOf200kRecords * UsageRecords::recordsPerDay),
                 m_longHistory, delay, true, QStringLiteral("-"));
    // Inside Lectoria only: the command's start varies more than the record.
    const double base = spread(m_shortKept.inside()).median;
    // A difference of medians against the short-kept reads with no history. It can come out
    // negative when run-to-run noise is larger than the cost.
    say(QStringLiteral("the usage history's cost in Lectoria, a year:  %1 ms (medians, against "
                       "no history)")
            .arg(spread(m_yearOfRecords.inside()).median - base, 0, 'f', 1));
    say(QStringLiteral("the same, 200,000 records:                    %1 ms")
            .arg(spread(m_longHistory.inside()).median - base, 0, 'f', 1));
    say(QStringLiteral("launch to tray icon, 200,000 records:").leftJustified(46) +
        figure(spread(m_longHistoryLaunches)));
    say(QString());
    QList<double> answers;
    // Pools the answer times of the series above. First reads and warm-up reads belong to none of
    // them.
    for (const Series* series :
         {&m_oneChunk, &m_threeChunks, &m_eightChunks, &m_cached, &m_shortKept, &m_longKept,
          &m_shortClosed, &m_longClosed, &m_yearOfRecords, &m_longHistory}) {
        answers += series->answer;
    }
    say(QStringLiteral("the command, start to the call's answer, every read to a running "
                       "Lectoria: ") +
        figure(spread(answers)) + QStringLiteral("   target <= 15 ms"));
}

// After L ms; over a kept connection, or with "Connection: close" and the
// connection closed after the answer, as a service that keeps none alive.
FakeResponse Bench::answer(const QByteArray& body, const QByteArray& contentType) const {
    // A kept connection gets the fake server's normal response. Otherwise FakeResponse::raw
    // carries hand-written headers, so Content-Length is computed here from the body.
    if (!m_closeConnections) {
        return FakeResponse::bytes(200, body, contentType).after(m_options.delayMs);
    }
    return FakeResponse::raw("HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
                             "\r\nContent-Length: " + QByteArray::number(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body)
        .after(m_options.delayMs);
}

int Bench::run() {
    // Started first, so every later now() is measured from this point.
    monotonic.start();
    m_loadAtStart = loadAverage();
    // A failed temporary folder or log file ends the run before anything starts.
    if (!m_root.isValid() || !m_log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(QStringLiteral("cannot create the benchmark's folders"));
    }
    if (!m_tray.isConnected()) {
        fail(QStringLiteral("no X display: run bench/read-aloud.sh"));
    }
    // Reads both answer files into memory once; the handlers below send these bytes.
    for (const auto& [path, audio] : {std::pair{m_options.audio, &m_shortAudio},
                                      std::pair{m_options.longAudio, &m_longAudio}}) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("cannot read ") + path);
        }
        *audio = file.readAll();
    }
    m_server.on("POST", speechPath, [this](const RecordedRequest& request) {
        // The long answer goes to a request only when its input text starts with longTag; every
        // other text gets the short answer.
        const bool isLong =
            request.json().object().value(QStringLiteral("input")).toString().startsWith(longTag);
        return answer(isLong ? m_longAudio : m_shortAudio, "audio/mpeg");
    });
    m_server.on("POST", chatPath, [this](const RecordedRequest&) {
        // Title requests get a fixed JSON answer after the same delay.
        return answer(R"({"choices":[{"message":{"content":"Bench-Title"}}]})", "application/json");
    });
    // The profile is prepared first, then the GStreamer registry inside it, then the tray, all
    // before any Lectoria starts.
    prepareProfile();
    primeGStreamerRegistry();
    startTray();
    say(QStringLiteral("Output of Lectoria: ") + m_log.fileName());
    logServerRequests();

    // --answers-only skips launches, first reads, idling and the chunk series, so the report shows
    // "-" for their series.
    if (!m_options.answersOnly) {
        LectoriaProcess lectoria(m_options, environment(), m_log);
        mainSection(lectoria);
        lectoria.stop();
    }
    answersSection();
    // Only a trayer started here is stopped; a tray that was already running is left alone.
    if (m_trayHost.state() != QProcess::NotRunning) {
        m_trayHost.terminate();
        m_trayHost.waitForFinished(5'000);
    }
    report();
    return 0;
}

// Path defaults come from build-time macros; the counts are fixed numbers given as strings.
Options parseOptions(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times Lectoria's read-aloud road against a fake speech service."));
    parser.addHelpOption();
    const QCommandLineOption lectoria(QStringLiteral("lectoria"),
                                      QStringLiteral("The lectoria executable."),
                                      QStringLiteral("path"), QStringLiteral(LECTORIA_EXECUTABLE));
    const QCommandLineOption command(
        QStringLiteral("command"),
        QStringLiteral("What hands each text over (default: the lectoria executable)."),
        QStringLiteral("path"));
    const QCommandLineOption delay(QStringLiteral("delay"),
                                   QStringLiteral("The service's answer delay L in ms."),
                                   QStringLiteral("ms"), QStringLiteral("300"));
    const QCommandLineOption runs(QStringLiteral("runs"),
                                  QStringLiteral("Runs of each read whose median is reported."),
                                  QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption launches(QStringLiteral("launches"),
                                      QStringLiteral("Launches timed to the tray icon."),
                                      QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption firstReads(
        QStringLiteral("first-reads"),
        QStringLiteral("Launches whose first read is timed, besides the main one."),
        QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption idle(QStringLiteral("idle"),
                                  QStringLiteral("Seconds of each idle measurement (0: none)."),
                                  QStringLiteral("s"), QStringLiteral("60"));
    const QCommandLineOption noIdleAfter(
        QStringLiteral("no-idle-after-reads"),
        QStringLiteral("Measure idling only after start-up, not after the reads."));
    const QCommandLineOption audio(
        QStringLiteral("audio"), QStringLiteral("The MP3 file of the fake service's short answer."),
        QStringLiteral("file"), QStringLiteral(LECTORIA_BENCH_SPEECH_DIR "/speech-short.mp3"));
    const QCommandLineOption longAudio(
        QStringLiteral("long-audio"),
        QStringLiteral("The MP3 file of the fake service's long answer."), QStringLiteral("file"),
        QStringLiteral(LECTORIA_BENCH_SPEECH_DIR "/speech-4min.mp3"));
    const QCommandLineOption answersOnly(
        QStringLiteral("answers-only"),
        QStringLiteral("Only the one-chunk reads by answer, connection and usage history."));
    // The default log path is in the system temporary folder, not in the QTemporaryDir, so the log
    // outlives the run.
    const QCommandLineOption log(
        QStringLiteral("log"), QStringLiteral("Where Lectoria's output is written."),
        QStringLiteral("file"),
        QDir::tempPath() + QStringLiteral("/lectoria-read-aloud-bench.log"));
    const QCommandLineOption usageRecords(
        QStringLiteral("usage-records"),
        QStringLiteral("About n usage records (whole days of them) in the profile's stores "
                       "before the first launch."),
        QStringLiteral("n"), QStringLiteral("0"));
    parser.addOptions({lectoria, command, delay, runs, launches, firstReads, idle, noIdleAfter,
                       audio, longAudio, answersOnly, log, usageRecords});
    // process() exits the program for --help or an unknown option.
    parser.process(app);

    Options options;
    options.lectoria = parser.value(lectoria);
    // Without --command, the same executable both runs and hands texts over.
    options.command = parser.isSet(command) ? parser.value(command) : options.lectoria;
    options.audio = parser.value(audio);
    options.longAudio = parser.value(longAudio);
    options.answersOnly = parser.isSet(answersOnly);
    options.logPath = parser.value(log);
    options.idleAfterReads = !parser.isSet(noIdleAfter);
    bool ok = true;
    // Every option is parsed even after one fails, and ok collects the result so a single message
    // covers them all.
    const auto number = [&parser, &ok](const QCommandLineOption& option, int minimum) {
        bool parsed = false;
        const int value = parser.value(option).toInt(&parsed);
        ok = ok && parsed && value >= minimum;
        return value;
    };
    options.delayMs = number(delay, 0);
    // --runs must be at least 1; zero would leave every series empty.
    options.runs = number(runs, 1);
    options.launches = number(launches, 0);
    options.firstReads = number(firstReads, 0);
    options.idleSeconds = number(idle, 0);
    options.usageRecords = number(usageRecords, 0);
    if (!ok) {
        fail(QStringLiteral("--delay, --runs, --launches, --first-reads, --idle and "
                            "--usage-records take whole numbers"));
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A lost child must not take the benchmark down with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // parseOptions may itself end the process, through fail() or --help.
    Bench bench(parseOptions(app));
    return bench.run();
}
