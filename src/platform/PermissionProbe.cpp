#include "platform/PermissionProbe.h"

#include "platform/X11Desktop.h"

#include <QAudioDevice>
#include <QMediaDevices>

namespace {

class LinuxPermissionProbe : public PermissionProbe {
public:
    bool isTrustedForAccessibility() override {
        return X11Desktop::isAvailable() && X11Desktop::hasXTest();
    }

    bool hasAudioInput() override { return !QMediaDevices::audioInputs().isEmpty(); }

    // Lectoria has no recogniser yet, so speech recognition is never granted.
    bool hasSpeechModel() override { return false; }
};

} // namespace

std::unique_ptr<PermissionProbe> PermissionProbe::makeDefault() {
    return std::make_unique<LinuxPermissionProbe>();
}
