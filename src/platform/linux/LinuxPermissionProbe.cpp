#include "platform/PermissionProbe.h"

#include "platform/SpeechRecognizer.h"
#include "platform/linux/X11Desktop.h"

#include <QAudioDevice>
#include <QMediaDevices>

namespace {

class LinuxPermissionProbe : public PermissionProbe {
public:
    bool isTrustedForAccessibility() override {
        return X11Desktop::isAvailable() && X11Desktop::hasXTest();
    }

    bool hasAudioInput() override { return !QMediaDevices::audioInputs().isEmpty(); }

    bool hasSpeechModel() override { return SpeechRecognizer::isModelInstalled(); }
};

} // namespace

std::unique_ptr<PermissionProbe> PermissionProbe::makeDefault() {
    return std::make_unique<LinuxPermissionProbe>();
}
