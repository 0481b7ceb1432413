// The microphone road: a PulseAudio daemon of the test's own, whose virtual
// microphone hears what the test plays into its null sink.

#include "support/questions_support.h"

#include "platform/PermissionProbe.h"
#include "platform/SpeechRecognizer.h"
#include "services/questions/SpeechRecognitionService.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <optional>

using questions::fixture;
using questions::Transcripts;

namespace {

// A PulseAudio daemon for this test alone: a null sink, and a microphone
// made from its monitor (a monitor itself is no microphone).
class PrivatePulseAudio {
public:
    ~PrivatePulseAudio() {
        for (QProcess* process : {&m_keepAlive, &m_daemon}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
    }

    // The address for PULSE_SERVER, or empty when the daemon did not come up.
    // Without the microphone, the server has only the sink and its monitor.
    QString start(bool withMicrophone = true) {
        // A short path: socket names are limited to 108 bytes.
        if (!m_dir.isValid() || !QDir().mkpath(m_dir.path() + "/home") ||
            !QDir().mkpath(m_dir.path() + "/run")) {
            return {};
        }
        const QString socket = m_dir.path() + "/run/native";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", m_dir.path() + "/home");
        environment.insert("XDG_CONFIG_HOME", m_dir.path() + "/home/.config");
        environment.insert("XDG_RUNTIME_DIR", m_dir.path() + "/run");
        // Off the session bus, which other tests share, and never autolaunched.
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + m_dir.path() + "/no-bus");
        environment.remove("DISPLAY");
        environment.remove("PULSE_SERVER");
        m_daemon.setProcessEnvironment(environment);
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments = {"--daemonize=no",
                                 "-n",
                                 "--exit-idle-time=-1",
                                 "--use-pid-file=no",
                                 "--log-level=error",
                                 "--load=module-native-protocol-unix auth-anonymous=1 socket=" +
                                     socket,
                                 "--load=module-null-sink sink_name=nullsink"};
        if (withMicrophone) {
            arguments << "--load=module-remap-source master=nullsink.monitor source_name=virtmic "
                         "source_properties=device.description=VirtualMic";
        }
        m_daemon.start("pulseaudio", arguments);
        if (!m_daemon.waitForStarted(5000) ||
            !waitUntil([&] { return QFile::exists(socket); }, 15000)) {
            return {};
        }
        m_server = "unix:" + socket;
        if (withMicrophone && !pactl({"set-default-source", "virtmic"})) {
            return {};
        }
        // A silent stream that keeps the sink running, so that the
        // microphone's stream starts without a stall.
        m_keepAlive.setProcessEnvironment(clientEnvironment());
        m_keepAlive.setStandardInputFile("/dev/zero");
        m_keepAlive.start("pacat", {"--raw", "--latency-msec=20", "-d", "nullsink"});
        return m_keepAlive.waitForStarted(5000) ? m_server : QString();
    }

    // Whether a program is recording from the microphone now: a client's
    // stream that is not corked. (The remapped microphone's own stream from
    // the monitor is listed too, from the start: it does not count.)
    bool isRecording() {
        QProcess process;
        process.setProcessEnvironment(clientEnvironment());
        process.start("pactl", {"list", "source-outputs"});
        if (!process.waitForFinished(5000)) {
            return false;
        }
        const QStringList streams =
            QString::fromUtf8(process.readAllStandardOutput()).split("Source Output #");
        return std::any_of(streams.cbegin(), streams.cend(), [](const QString& stream) {
            return stream.contains("Driver: protocol-native.c") && stream.contains("Corked: no");
        });
    }

    // Plays a file into the sink that the microphone hears; runs alongside.
    void play(QProcess& player, const QString& path) {
        player.setProcessEnvironment(clientEnvironment());
        player.start("paplay", {"-d", "nullsink", path});
    }

private:
    QProcessEnvironment clientEnvironment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PULSE_SERVER", m_server);
        return environment;
    }

    bool pactl(const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(clientEnvironment());
        process.start("pactl", arguments);
        return process.waitForFinished(5000) && process.exitCode() == 0;
    }

    QTemporaryDir m_dir{"/tmp/lectoria-pulse-XXXXXX"};
    QProcess m_daemon;
    QProcess m_keepAlive;
    QString m_server;
};

class MicrophoneTest : public IsolatedTest {};

} // namespace

TEST_F(MicrophoneTest, HearsAndRecognisesAQuestionThroughTheDefaultMicrophone) {
    PrivatePulseAudio pulse;
    const QString server = pulse.start();
    ASSERT_FALSE(server.isEmpty()) << "the private PulseAudio did not start";
    setEnv("PULSE_SERVER", server.toUtf8());

    // The desktop's own answers: a microphone exists, the model is there.
    EXPECT_TRUE(PermissionProbe::current().hasAudioInput());
    EXPECT_TRUE(PermissionProbe::current().hasSpeechModel());
    SpeechRecognitionService& service = SpeechRecognitionService::shared();
    EXPECT_TRUE(service.hasPermissions());

    float loudest = 0.0f;
    QObject::connect(
        &AppState::shared(), &AppState::questionAudioAmplitudeChanged, &AppState::shared(),
        [&] { loudest = std::max(loudest, AppState::shared().questionAudioAmplitude()); });
    Transcripts transcripts(service.startListening());
    ASSERT_TRUE(waitUntil([&] { return pulse.isRecording() || transcripts.ended(); }, 30000));
    ASSERT_FALSE(transcripts.ended()) << transcripts.failure().toStdString();

    QProcess speaker;
    pulse.play(speaker, fixture("main-idea.wav"));
    ASSERT_TRUE(waitUntil([&] { return speaker.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(speaker.exitCode(), 0) << speaker.readAllStandardError().toStdString();
    // What the microphone heard is decoded by the time the transcript
    // reaches the last word.
    waitUntil([&] { return service.getRecognizedText().endsWith("text"); }, 20000);
    service.stopListening();
    ASSERT_TRUE(transcripts.waitForEnd(30000));

    ASSERT_GE(transcripts.items.size(), 2) << "partial results come before the final one";
    const QString final = transcripts.items.last();
    int found = 0;
    for (const char* word : {"what", "is", "the", "main", "idea", "of", "this", "text"}) {
        found += final.split(' ').contains(QString::fromLatin1(word)) ? 1 : 0;
    }
    EXPECT_GE(found, 5) << final.toStdString();
    EXPECT_EQ(AppState::shared().currentQuestion(), final);
    EXPECT_GT(loudest, 0.0f); // the meter moved while the question was heard
    EXPECT_EQ(AppState::shared().questionAudioAmplitude(), 0.0f);
}

// A sound server that cannot be reached fails the start and says why; the
// recognition's thread and pipeline end with the task.
TEST_F(MicrophoneTest, ASoundServerOutOfReachFailsTheStartAndSaysWhy) {
    setEnv("PULSE_SERVER", ("unix:" + root() + "/no-server").toUtf8());
    const std::unique_ptr<SpeechRecognizer> recognizer = SpeechRecognizer::makeDefault();
    std::unique_ptr<RecognitionTask> task = recognizer->makeTask();
    std::optional<RecognitionTask::StartFailure> failure;
    QString detail;
    bool started = false;
    QObject::connect(task.get(), &RecognitionTask::startFailed,
                     [&](RecognitionTask::StartFailure why, const QString& text) {
                         failure = why;
                         detail = text;
                     });
    QObject::connect(task.get(), &RecognitionTask::started, [&] { started = true; });
    task->start();
    ASSERT_TRUE(waitUntil([&] { return failure || started; }, 30000));
    EXPECT_EQ(failure, RecognitionTask::StartFailure::audioInputUnavailable);
    EXPECT_TRUE(detail.startsWith("The microphone could not be opened: ")) << detail.toStdString();
    task.reset();
}

// What plays is heard by the output's monitor, which is no microphone.
TEST_F(MicrophoneTest, AnOutputsMonitorIsNoMicrophone) {
    PrivatePulseAudio pulse;
    const QString server = pulse.start(false);
    ASSERT_FALSE(server.isEmpty()) << "the private PulseAudio did not start";
    setEnv("PULSE_SERVER", server.toUtf8());
    EXPECT_FALSE(PermissionProbe::current().hasAudioInput());
}

// A task ended while it listens (Lectoria quits mid-question) lets go of the
// microphone, and hands nothing to the recogniser it is taking down.
TEST_F(MicrophoneTest, ATaskEndedWhileListeningLetsGoOfTheMicrophone) {
    PrivatePulseAudio pulse;
    const QString server = pulse.start();
    ASSERT_FALSE(server.isEmpty()) << "the private PulseAudio did not start";
    setEnv("PULSE_SERVER", server.toUtf8());
    const std::unique_ptr<SpeechRecognizer> recognizer = SpeechRecognizer::makeDefault();
    std::unique_ptr<RecognitionTask> task = recognizer->makeTask();
    bool started = false;
    QObject::connect(task.get(), &RecognitionTask::started, [&] { started = true; });
    task->start();
    ASSERT_TRUE(waitUntil([&] { return started && pulse.isRecording(); }, 30000));
    QProcess speaker;
    pulse.play(speaker, fixture("main-idea.wav"));
    ASSERT_TRUE(speaker.waitForStarted(5000));
    task.reset();
    EXPECT_TRUE(waitUntil([&] { return !pulse.isRecording(); }, 10000));
    speaker.waitForFinished(30000);
}
