#include "platform/PermissionProbe.h"

#include "platform/SpeechRecognizer.h"
#include "platform/linux/X11Desktop.h"

#include <QAudioDevice>
#include <QFileInfo>
#include <QMediaDevices>
#include <QStringList>

namespace {

// A PulseAudio (or PipeWire's PulseAudio) server to connect to: the one
// PULSE_SERVER names, else a socket in the usual places.
bool soundServerRunning() {
    if (!qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        return true;
    }
    QStringList sockets;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        sockets << runtime + QStringLiteral("/pulse/native");
    }
    sockets << QStringLiteral("/run/pulse/native") << QStringLiteral("/var/run/pulse/native");
    for (const QString& socket : sockets) {
        if (QFileInfo(socket).exists()) {
            return true;
        }
    }
    return false;
}

class LinuxPermissionProbe : public PermissionProbe {
public:
    bool isTrustedForAccessibility() override {
        return X11Desktop::isAvailable() && X11Desktop::hasXTest();
    }

    bool isWaylandSession() override {
        return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
               qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
    }

    bool hasAudioInput() override {
        // Without a sound server Qt Multimedia finds no device either, but
        // complains on standard error first.
        return soundServerRunning() && !QMediaDevices::audioInputs().isEmpty();
    }

    bool hasSpeechModel() override { return SpeechRecognizer::isModelInstalled(); }
};

} // namespace

std::unique_ptr<PermissionProbe> PermissionProbe::makeDefault() {
    return std::make_unique<LinuxPermissionProbe>();
}
