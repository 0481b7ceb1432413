/*
 * Declares the playback-speed, voice, appearance and message-role enums with their EnumCases lists
 * and raw-value functions, the AIMessage record and the account sync status. Each EnumCases list
 * names every enumerator in declaration order, so code that iterates it sees the enum's order.
 * Outside its class, an AccountSyncStatus comes only from the default constructor or the static
 * factories, so only error() attaches a message.
 */
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include "core/coding/EnumCases.h"

#include <array>
#include <optional>

// The playback rates, in the order that speed steps move through.
// (`doubleSpeed` is 2×: `double` is a C++ keyword.)
enum class PlaybackSpeed {
    half,
    threeQuarters,
    normal,
    onePointTwoFive,
    onePointFive,
    onePointSevenFive,
    doubleSpeed,
    twoPointTwoFive,
    twoPointFive,
    twoPointSevenFive,
    triple,
};

// Raw values are the lowercase enumerator names; for example, nova gives "nova".
enum class TTSVoice { alloy, echo, fable, onyx, nova, shimmer };

enum class AppearanceMode { light, dark, system };

enum class MessageRole { user, assistant, system };

// Lists the eleven rates slowest first, in the same order as the enum.
template <> struct EnumCases<PlaybackSpeed> {
    static constexpr std::array all{
        PlaybackSpeed::half,         PlaybackSpeed::threeQuarters,
        PlaybackSpeed::normal,       PlaybackSpeed::onePointTwoFive,
        PlaybackSpeed::onePointFive, PlaybackSpeed::onePointSevenFive,
        PlaybackSpeed::doubleSpeed,  PlaybackSpeed::twoPointTwoFive,
        PlaybackSpeed::twoPointFive, PlaybackSpeed::twoPointSevenFive,
        PlaybackSpeed::triple,
    };
};

template <> struct EnumCases<TTSVoice> {
    static constexpr std::array all{TTSVoice::alloy, TTSVoice::echo, TTSVoice::fable,
                                    TTSVoice::onyx,  TTSVoice::nova, TTSVoice::shimmer};
};

template <> struct EnumCases<AppearanceMode> {
    static constexpr std::array all{AppearanceMode::light, AppearanceMode::dark,
                                    AppearanceMode::system};
};

template <> struct EnumCases<MessageRole> {
    static constexpr std::array all{MessageRole::user, MessageRole::assistant, MessageRole::system};
};

double rawValue(PlaybackSpeed speed);
QString displayName(PlaybackSpeed speed);
QString rawValue(TTSVoice voice);
QString rawValue(AppearanceMode mode);
QString rawValue(MessageRole role);

// One message of a spoken-question conversation.
struct AIMessage {
    QUuid id;
    MessageRole role = MessageRole::user;
    QString content;
    QDateTime timestamp;

    // A fresh random id and the current time.
    static AIMessage make(MessageRole role, const QString& content);

    // Writes id, role, content and timestamp; fromJson reads the same four keys back.
    QJsonObject toJson() const;
    // All four keys are required.
    static std::optional<AIMessage> fromJson(const QJsonObject& object);

    // Compares all four members, so the same text with a different id or timestamp counts as a
    // different message.
    friend bool operator==(const AIMessage&, const AIMessage&) = default;
};

// The linked account's synchronisation state.
class AccountSyncStatus {
public:
    enum class Kind { notSynced, syncing, synced, error };

    // A default status is notSynced with an empty message.
    AccountSyncStatus() = default;
    static AccountSyncStatus notSynced() { return AccountSyncStatus(Kind::notSynced); }
    static AccountSyncStatus syncing() { return AccountSyncStatus(Kind::syncing); }
    static AccountSyncStatus synced() { return AccountSyncStatus(Kind::synced); }
    static AccountSyncStatus error(const QString& message) {
        return AccountSyncStatus(Kind::error, message);
    }

    Kind kind() const { return m_kind; }
    // The message shown to the user; empty unless kind() is error.
    QString message() const { return m_message; }

    // Compares kind and message, so two errors with different texts are unequal.
    friend bool operator==(const AccountSyncStatus&, const AccountSyncStatus&) = default;

private:
    // Private, so outside the class only error() sets a message.
    explicit AccountSyncStatus(Kind kind, QString message = {})
        : m_kind(kind)
        , m_message(std::move(message)) {}

    Kind m_kind = Kind::notSynced;
    QString m_message;
};

Q_DECLARE_METATYPE(AIMessage)
Q_DECLARE_METATYPE(AccountSyncStatus)
