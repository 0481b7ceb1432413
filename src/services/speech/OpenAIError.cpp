/*
 * Turns an OpenAIError into the text a user reads. description() gives the cause, advice() adds
 * what the user can do, and explained() joins the two with a blank line between them. Texts shared
 * with other services come first, from sharedDescription. Only a missing key, a locked keyring and
 * a text with nothing to speak get wording of their own here; any other kind falls back to the
 * error's message. The advice is built from wording(), which names the service and where its key
 * and address are set.
 */
#include "services/speech/OpenAIError.h"

#include "platform/ServicesBus.h"
#include "platform/UserDefaults.h"
#include "services/speech/ServiceErrorTexts.h"

QString OpenAIError::description() const {
    if (const auto shared = sharedDescription(*this)) {
        return *shared;
    }
    // The missing-key text is a keyring instruction, then a middle step that depends on how the
    // process was started, then a settings-file instruction.
    if (kind() == Kind::missingAPIKey) {
        const QString keyring = QStringLiteral(
            "Store the key in your keyring with: secret-tool store --label=\"Lectoria OpenAI "
            "key\" service com.lectoria.app account openai_api_key (it is used from the next "
            "read on), ");
        const QString settings = QStringLiteral("or set \"openai_api_key\" in ") +
                                 UserDefaults::shownFilePath() +
                                 QStringLiteral(" while Lectoria is not running.");
        // Started from the menu or by another program's call, it never saw
        // the terminal's variables, however the user set them there.
        if (ServicesBus::startedByBus()) {
            // Started by the bus, the environment-variable route is replaced by updating the
            // activation environment and restarting, since a restart alone would still miss the
            // variable.
            return QStringLiteral("No OpenAI API key is set. Lectoria was started by the desktop, "
                                  "which does not pass on the variables set in a terminal, such "
                                  "as OPENAI_API_KEY. ") +
                   keyring +
                   QStringLiteral("or run \"dbus-update-activation-environment --systemd "
                                  "OPENAI_API_KEY\" in a terminal where it is set, then quit "
                                  "Lectoria and start it again, ") +
                   settings;
        }
        return QStringLiteral("No OpenAI API key is set. ") + keyring +
               QStringLiteral("or start Lectoria with the environment variable OPENAI_API_KEY "
                              "set, ") +
               settings;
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

QString OpenAIError::explained() const {
    const QString more = advice();
    // With no advice, explained() is the description alone, with no trailing blank line.
    return more.isEmpty() ? description() : description() + QStringLiteral("\n\n") + more;
}

QString OpenAIError::advice() const {
    switch (kind()) {
    case Kind::networkError:
        // number() is 1 only when connectionFailed was made for a local service, so the advice
        // does not blame the internet; networkError() always stores 0.
        return wording().connectionFailed(number() != 0);
    case Kind::timedOut:
        return wording().timedOut();
    case Kind::tooLarge:
        return wording().tooLarge();
    case Kind::redirected:
        return wording().redirected();
    case Kind::apiError:
        // The status code and the service's own message together choose the advice, for example a
        // refused key or a used-up quota.
        return wording().forStatus(statusCode(), message());
    case Kind::invalidURL:
        return message();
    // Kinds such as a missing key or a decoding error get no advice.
    default:
        return {};
    }
}
