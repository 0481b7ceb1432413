#pragma once

#include "core/Replaceable.h"

#include <memory>

// What the desktop lets Lectoria do. Linux has no permission prompts: each
// answer is whether the means exist. Tests replace it with a fake.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;

    // Other programs' selections can be read and keys typed: X11 with XTEST.
    virtual bool isTrustedForAccessibility() = 0;
    // A Wayland session: through XWayland Lectoria reaches only the other
    // X11 programs, neither the native ones' selections nor the keyboard.
    virtual bool isWaylandSession() = 0;
    // An audio input device exists.
    virtual bool hasAudioInput() = 0;
    // The speech recogniser's model is installed.
    virtual bool hasSpeechModel() = 0;

    static PermissionProbe& current() { return Replaceable<PermissionProbe>::current(); }
    static std::unique_ptr<PermissionProbe> makeDefault();
};
