/*
 * Resolves the API key in a fixed order. A non-empty string from the standard user defaults comes
 * first. Next comes the API_KEY environment variable, and when neither exists the result is none.
 */
#include "services/app/BuildConfig.h"

#include "platform/UserDefaults.h"

std::optional<QString> BuildConfig::apiKey() {
    return value(QStringLiteral("APIKey"), "API_KEY");
}

std::optional<QString> BuildConfig::value(const QString& key, const char* environmentVariable) {
    const auto stored = UserDefaults::standard().string(key);
    if (stored && !stored->isEmpty()) {
        return stored;
    }
    // A variable that is set but empty still yields an empty string, not none.
    if (!qEnvironmentVariableIsSet(environmentVariable)) {
        return std::nullopt;
    }
    return qEnvironmentVariable(environmentVariable);
}
