#pragma once

#include "core/Errors.h"
#include "core/ServiceAdvice.h"

#include <QString>

// Why a request to the speech or chat service failed. description() is the
// text shown to the user.
enum class OpenAIErrorKind {
    apiError,        // the service answered with a status other than 200
    invalidURL,      // the base URL and path make no URL
    invalidResponse, // the answer is not an HTTP answer
    noResponse,      // no choice in a chat answer
    noSpeakableText, // a long text with nothing but white space and sentence marks
    networkError,    // the connection failed or broke off
    fileError,       // an audio file could not be read or written
    decodingError,   // the answer is not the expected JSON (the message says how)
    missingAPIKey,   // no key is set: nothing was sent
    timedOut,        // no answer in time
    tooLarge,        // an answer larger than any the client takes
    redirected,      // the service sent the request elsewhere; not followed
    keyringLocked,   // the keyring that may hold the key is locked: nothing was sent
    unusableKey,     // the key holds what a request cannot carry: nothing was sent
    noAudio,         // an answer of the speech service holds no audio (the message says which)
};

class OpenAIError : public KindedError<OpenAIError, OpenAIErrorKind> {
public:
    static OpenAIError apiError(int statusCode, const QString& message) {
        return OpenAIError(Kind::apiError, statusCode, message);
    }
    // `why`: what is wrong with the configured address, for the advice.
    static OpenAIError invalidURL(const QString& why = {}) {
        return OpenAIError(Kind::invalidURL, 0, why);
    }
    static OpenAIError invalidResponse() { return OpenAIError(Kind::invalidResponse); }
    static OpenAIError noResponse() { return OpenAIError(Kind::noResponse); }
    static OpenAIError noSpeakableText() { return OpenAIError(Kind::noSpeakableText); }
    static OpenAIError missingAPIKey() { return OpenAIError(Kind::missingAPIKey); }
    static OpenAIError keyringLocked() { return OpenAIError(Kind::keyringLocked); }
    // `why` names where the key is set, never the key.
    static OpenAIError unusableKey(const QString& why) {
        return OpenAIError(Kind::unusableKey, 0, why);
    }
    static OpenAIError networkError(const QString& message) {
        return OpenAIError(Kind::networkError, 0, message);
    }
    // localService: the service's address is this computer or its network,
    // so the internet is not what failed.
    static OpenAIError connectionFailed(const QString& message, bool localService) {
        return OpenAIError(Kind::networkError, localService ? 1 : 0, message);
    }
    static OpenAIError timedOut(const QString& message) {
        return OpenAIError(Kind::timedOut, 0, message);
    }
    static OpenAIError tooLarge(const QString& message) {
        return OpenAIError(Kind::tooLarge, 0, message);
    }
    static OpenAIError redirected(const QString& message) {
        return OpenAIError(Kind::redirected, 0, message);
    }
    static OpenAIError fileError(const QString& message) {
        return OpenAIError(Kind::fileError, 0, message);
    }
    static OpenAIError decodingError(const QString& message) {
        return OpenAIError(Kind::decodingError, 0, message);
    }
    static OpenAIError noAudio(const QString& message) {
        return OpenAIError(Kind::noAudio, 0, message);
    }

    int statusCode() const { return number(); }
    const QString& message() const { return text(); }
    QString description() const override;
    // What the user can do about it, true to the cause (no connection, a
    // refused key or request, a used-up quota, a slow or failing service, a
    // redirect, a size); empty when there is nothing to add.
    QString advice() const;
    // The description, then the advice after a blank line when there is one:
    // what a failure alert and a refused request say.
    QString explained() const;
    // The service's name and where its key and address are set, as the
    // advice gives them.
    static ServiceAdvice wording();

private:
    using KindedError::KindedError;
};
