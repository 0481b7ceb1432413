#include "platform/PermissionProbe.h"

#include "platform/SpeechRecognizer.h"
#include "platform/linux/GStreamer.h"
#include "platform/linux/X11Desktop.h"

#include <QFileInfo>
#include <QStringList>

// GLib uses "signals" as an identifier, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gst/gst.h>
#pragma pop_macro("signals")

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

// Whether the sound server offers a microphone: a source that is not the
// monitor of an output (which hears what plays, not the user).
bool microphoneListed() {
    if (!GStreamer::initialise().isEmpty()) {
        return false;
    }
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    // Started rather than probed: the PulseAudio provider's probe leaks its
    // connection (some 20 KB a look) in GStreamer 1.22.
    const bool started = gst_device_monitor_start(monitor);
    GList* devices = gst_device_monitor_get_devices(monitor);
    if (started) {
        gst_device_monitor_stop(monitor);
    }
    bool found = false;
    for (GList* item = devices; item && !found; item = item->next) {
        GstStructure* properties = gst_device_get_properties(GST_DEVICE(item->data));
        const gchar* kind =
            properties ? gst_structure_get_string(properties, "device.class") : nullptr;
        found = g_strcmp0(kind, "monitor") != 0;
        if (properties) {
            gst_structure_free(properties);
        }
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    return found;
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
        // Without a server, asking for its devices could start one.
        return soundServerRunning() && microphoneListed();
    }

    bool hasSpeechModel() override { return SpeechRecognizer::isModelInstalled(); }
};

} // namespace

std::unique_ptr<PermissionProbe> PermissionProbe::makeDefault() {
    return std::make_unique<LinuxPermissionProbe>();
}
