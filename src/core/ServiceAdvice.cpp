/*
 * Turns the outcome of a request to an outside service into advice for the user. forStatus handles
 * an HTTP status and forFailure handles a failure kind, and both reuse the same small helpers, so
 * one cause reads the same either way. Every text is built from the fields service, keyPlace,
 * addressPlace and sendsText, and an empty string means there is nothing to add.
 */
#include "core/ServiceAdvice.h"

QString ServiceAdvice::forStatus(int status, const QString& message) const {
    // Every 3xx status is caught before the switch, so a 302 gets the same advice as
    // Kind::redirected.
    if (status >= 300 && status < 400) {
        return redirected();
    }
    switch (status) {
    case 401:
        return QStringLiteral("The ") + service +
               QStringLiteral(" API key was refused. Check the key in ") + keyPlace + u'.';
    case 403:
        // saysWhy treats a message that is only "HTTP 403" as giving no reason, so the second text
        // is chosen then.
        return ServiceRequest::saysWhy(status, message)
                   ? QStringLiteral("The service refused the request; its message above says why.")
                   : QStringLiteral("The service refused the request without saying why.");
    case 408:
        return QStringLiteral("The service did not answer in time. ") + timedOut();
    case 413:
        // trimmed drops the trailing space left when tooLarge() is empty because sendsText is
        // false.
        return (QStringLiteral("The request was too large for the service. ") + tooLarge())
            .trimmed();
    case 429:
        return QStringLiteral("The ") + service +
               QStringLiteral(" account has reached its rate limit or used up its quota. Wait a "
                              "minute and try again, or check the account's plan and billing.");
    default:
        break;
    }
    // A status below 500 that the switch does not name, such as 404, gets an empty string.
    if (status >= 500) {
        return QStringLiteral("The service failed. Try again in a few minutes.");
    }
    return {};
}

QString ServiceAdvice::forFailure(ServiceRequestErrorKind kind, bool localService) const {
    using Kind = ServiceRequestErrorKind;
    switch (kind) {
    case Kind::timedOut:
        return timedOut();
    case Kind::tooLarge:
        return tooLarge();
    case Kind::redirected:
        return redirected();
    case Kind::network:
    case Kind::truncated:
        return connectionFailed(localService);
    // These kinds fall through to an empty string: no advice is given for them.
    case Kind::emptyBody:
    case Kind::unexpectedBody:
    case Kind::unframed:
    case Kind::fileError:
    case Kind::errorAnswer:
        break;
    }
    return {};
}

QString ServiceAdvice::noKey() const {
    return QStringLiteral("No ") + service + QStringLiteral(" API key is set. Set one in ") +
           keyPlace + u'.';
}

QString ServiceAdvice::connectionFailed(bool localService) const {
    // localService chooses between checking the configured local address and checking the internet
    // connection.
    if (localService) {
        return QStringLiteral("Check that the service at the address in ") + addressPlace +
               QStringLiteral(" is running, then try again.");
    }
    return QStringLiteral("Check that this computer is connected to the internet, then try "
                          "again.");
}

QString ServiceAdvice::timedOut() const {
    return sendsText ? QStringLiteral("Try again in a few minutes, or with a shorter text.")
                     : QStringLiteral("Try again in a few minutes.");
}

QString ServiceAdvice::tooLarge() const {
    return sendsText ? QStringLiteral("Try a shorter text.") : QString();
}

QString ServiceAdvice::redirected() const {
    return QStringLiteral("Lectoria sends requests only to the address it was given. If the "
                          "service has moved, set its new address in ") +
           addressPlace + u'.';
}
