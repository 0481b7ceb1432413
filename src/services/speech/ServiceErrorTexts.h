#pragma once

#include <QString>

#include <optional>

// The descriptions that the speech client's and the preview providers'
// errors share: those of an answer that is not what was asked for, and of
// the failures that carry their own message. `Error` has kinds of these
// names (OpenAIError, TTSProviderError).
template <typename Error> std::optional<QString> sharedDescription(const Error& error) {
    using Kind = typename Error::Kind;
    switch (error.kind()) {
    case Kind::apiError:
        return QStringLiteral("API Error (") + QString::number(error.number()) +
               QStringLiteral("): ") + error.text();
    case Kind::invalidURL:
        return QStringLiteral("Invalid API URL");
    case Kind::invalidResponse:
        return QStringLiteral("Invalid response from server");
    case Kind::noResponse:
        return QStringLiteral("No response from API");
    case Kind::networkError:
    case Kind::fileError:
    case Kind::noAudio:
        return error.text();
    default:
        return std::nullopt;
    }
}
