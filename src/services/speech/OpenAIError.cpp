#include "services/speech/OpenAIError.h"

#include "services/speech/ServiceErrorTexts.h"

QString OpenAIError::description() const {
    if (const auto shared = sharedDescription(*this)) {
        return *shared;
    }
    if (kind() == Kind::missingAPIKey) {
        return QStringLiteral(
            "No OpenAI API key is set. Store the key in your keyring with: secret-tool store "
            "--label=\"Lectoria OpenAI key\" service com.lectoria.app account openai_api_key "
            "(it is used from the next read on), or start Lectoria with the environment "
            "variable OPENAI_API_KEY set, or set \"openai_api_key\" in "
            "~/.config/Lectoria/Lectoria.conf while Lectoria is not running.");
    }
    if (kind() == Kind::keyringLocked) {
        return QStringLiteral(
            "The keyring that holds the OpenAI API key is locked. Unlock it when the desktop "
            "asks for its password, or with your keyring manager, then try again.");
    }
    return kind() == Kind::noSpeakableText ? QStringLiteral("No speakable text") : message();
}

QString OpenAIError::advice() const {
    switch (kind()) {
    case Kind::networkError:
        if (number() != 0) {
            return QStringLiteral("Check that the service at the address in OPENAI_BASE_URL is "
                                  "running, then try again.");
        }
        return QStringLiteral("Check that this computer is connected to the internet, then try "
                              "again.");
    case Kind::timedOut:
        return QStringLiteral("Try again in a few minutes, or with a shorter text.");
    case Kind::tooLarge:
        return QStringLiteral("Try a shorter text.");
    case Kind::redirected:
        return QStringLiteral("Lectoria sends requests only to the address it was given. If "
                              "the service has moved, set its new address in OPENAI_BASE_URL.");
    case Kind::apiError: {
        const int status = statusCode();
        if (status == 401) {
            return QStringLiteral(
                "The OpenAI API key was refused. Check the key in the OPENAI_API_KEY environment "
                "variable or in your keyring (service com.lectoria.app, account openai_api_key).");
        }
        if (status == 403) {
            return QStringLiteral("The service refused the request; its message above says why.");
        }
        if (status == 408) {
            return QStringLiteral("The service did not answer in time. Try again in a few "
                                  "minutes, or with a shorter text.");
        }
        if (status == 413) {
            return QStringLiteral("The request was too large for the service. Try a shorter "
                                  "text.");
        }
        if (status == 429) {
            return QStringLiteral("The OpenAI account has reached its rate limit or used up its "
                                  "quota. Wait a minute and try again, or check the account's "
                                  "plan and billing.");
        }
        if (status >= 500) {
            return QStringLiteral("The service failed. Try again in a few minutes.");
        }
        return {};
    }
    default:
        return {};
    }
}
