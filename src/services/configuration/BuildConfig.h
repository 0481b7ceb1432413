#pragma once

#include <QString>

#include <optional>

// Configuration values that are not built into the program. Linux has no
// information dictionary: its place is taken by the user defaults.
class BuildConfig {
public:
    BuildConfig() = delete;

    // The web backend's key: the stored one (Preferences) when it is a non-empty
    // string, else the environment's API_KEY (even when empty), else none.
    static std::optional<QString> apiKey();

private:
    static std::optional<QString> value(const std::optional<QString>& stored,
                                        const char* environmentVariable);
};
