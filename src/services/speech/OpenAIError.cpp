#include "services/speech/OpenAIError.h"

#include "platform/UserDefaults.h"
#include "services/speech/ServiceErrorTexts.h"

QString OpenAIError::description() const {
    if (const auto shared = sharedDescription(*this)) {
        return *shared;
    }
    if (kind() == Kind::missingAPIKey) {
        return QStringLiteral(
                   "No OpenAI API key is set. Store the key in your keyring with: secret-tool "
                   "store --label=\"Lectoria OpenAI key\" service com.lectoria.app account "
                   "openai_api_key (it is used from the next read on), or start Lectoria with the "
                   "environment variable OPENAI_API_KEY set, or set \"openai_api_key\" in ") +
               UserDefaults::shownFilePath() + QStringLiteral(" while Lectoria is not running.");
    }
    if (kind() == Kind::keyringLocked) {
        return QStringLiteral(
            "The keyring that holds the OpenAI API key is locked. Unlock it when the desktop "
            "asks for its password, or with your keyring manager, then try again.");
    }
    return kind() == Kind::noSpeakableText ? QStringLiteral("No speakable text") : message();
}

ServiceAdvice OpenAIError::wording() {
    return {QStringLiteral("OpenAI"),
            QStringLiteral("the OPENAI_API_KEY environment variable or in your keyring (service "
                           "com.lectoria.app, account openai_api_key)"),
            QStringLiteral("OPENAI_BASE_URL")};
}

QString OpenAIError::advice() const {
    switch (kind()) {
    case Kind::networkError:
        return wording().connectionFailed(number() != 0);
    case Kind::timedOut:
        return wording().timedOut();
    case Kind::tooLarge:
        return wording().tooLarge();
    case Kind::redirected:
        return wording().redirected();
    case Kind::apiError:
        return wording().forStatus(statusCode(), message());
    case Kind::invalidURL:
        return message();
    default:
        return {};
    }
}
