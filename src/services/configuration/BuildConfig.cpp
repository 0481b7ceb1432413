#include "services/configuration/BuildConfig.h"

#include "platform/Preferences.h"

std::optional<QString> BuildConfig::apiKey() {
    return value(Preferences::shared().backendAPIKey(), "API_KEY");
}

std::optional<QString> BuildConfig::value(const std::optional<QString>& stored,
                                          const char* environmentVariable) {
    if (stored && !stored->isEmpty()) {
        return stored;
    }
    if (!qEnvironmentVariableIsSet(environmentVariable)) {
        return std::nullopt;
    }
    return qEnvironmentVariable(environmentVariable);
}
