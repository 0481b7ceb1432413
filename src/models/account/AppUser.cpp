/*
 * Reads and writes the app user record in two forms that share one decoder. The wire form is a
 * JSON array of rows whose dates are RFC 3339 text, checked and converted by parseTimestamp. The
 * cache form is a compact object with ordered keys whose dates use Coding's date encoding. The
 * template read takes the date decoder as a parameter, so both forms require the same five keys
 * and report the reader's error the same way.
 */
#include "models/account/AppUser.h"

#include "core/coding/Coding.h"
#include "core/coding/OrderedJson.h"
#include "core/coding/RecordReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QTimeZone>

namespace {

// A value that is not a string fails before parsing, so a number in a date field never reaches
// parseTimestamp.
std::optional<QDateTime> wireDate(const QJsonValue& value) {
    const std::optional<QString> text = Coding::string(value);
    if (!text) {
        return std::nullopt;
    }
    return AppUser::parseTimestamp(*text);
}

// Only the date reader differs between the two forms. error may be null and is written only on
// failure.
template <typename ReadDate>
std::optional<AppUser> read(const QJsonObject& object, ReadDate readDate, QString* error) {
    RecordReader reader(object);
    AppUser user;
    user.id = reader.uuid(QStringLiteral("id"));
    user.deviceId = reader.string(QStringLiteral("device_id"));
    user.platform = reader.string(QStringLiteral("platform"));
    user.createdAt = reader.read<QDateTime>(QStringLiteral("created_at"), readDate);
    user.lastSeenAt = reader.read<QDateTime>(QStringLiteral("last_seen_at"), readDate);
    if (!reader.ok()) {
        if (error) {
            *error = reader.error();
        }
        return std::nullopt;
    }
    return user;
}

} // namespace

std::optional<QDateTime> AppUser::parseTimestamp(const QString& text) {
    // Capture groups: 1-3 the date, 4-6 the time, 7 the optional fraction digits, 8 the zone, 9
    // the offset sign, 10-11 the offset hours and minutes. The pattern is static, so it is
    // compiled once.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral(R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?)"
                       R"(([Zz]|([+-])(\d{2}):(\d{2})))")));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    auto number = [&](int group) { return match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    const QTime time(number(4), number(5), number(6));
    // The pattern only checks digit counts, so a month of 13, April 31 or a second of 60 are
    // caught here by QDate and QTime validity.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    int offsetSeconds = 0;
    if (!match.captured(9).isEmpty()) {
        const int hours = number(10);
        const int minutes = number(11);
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        // For "+05:30" this gives (5*60+30)*60 = 19800 seconds, and "-05:30" gives -19800. "Z"
        // leaves group 9 empty, so the offset stays zero.
        offsetSeconds = (hours * 60 + minutes) * 60;
        if (match.captured(9) == QStringLiteral("-")) {
            offsetSeconds = -offsetSeconds;
        }
    }
    QDateTime result(date, time, QTimeZone(offsetSeconds));
    // Fractions beyond milliseconds (a gateway writes microseconds) are cut.
    const QString fraction = match.captured(7);
    if (!fraction.isEmpty()) {
        // Padding to three digits reads the fraction as milliseconds: ".5" becomes "500", which is
        // 500 ms, and ".123456" becomes "123".
        result = result.addMSecs(QString(fraction + QStringLiteral("00")).left(3).toInt());
    }
    // Converting to UTC makes a time of 12:00 at +02:00 and one of 10:00Z give equal values.
    return result.toUTC();
}

std::optional<QList<AppUser>> AppUser::listFromWire(const QByteArray& body, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        if (error) {
            *error = parseError.error != QJsonParseError::NoError
                         ? QStringLiteral("The answer is not JSON: ") + parseError.errorString()
                         : QStringLiteral("The answer is not a JSON array");
        }
        return std::nullopt;
    }
    QList<AppUser> rows;
    const QJsonArray array = document.array();
    for (const QJsonValue& element : array) {
        // The first bad row ends the whole read and carries its error. An empty array gives an
        // empty list, not none.
        std::optional<AppUser> row = fromWire(element, error);
        if (!row) {
            return std::nullopt;
        }
        rows.append(*row);
    }
    return rows;
}

std::optional<AppUser> AppUser::fromWire(const QJsonValue& row, QString* error) {
    if (!row.isObject()) {
        if (error) {
            *error = QStringLiteral("A row is not a JSON object");
        }
        return std::nullopt;
    }
    return read(row.toObject(), &wireDate, error);
}

QByteArray AppUser::toCacheData() const {
    return OrderedJsonObject()
        .add(QStringLiteral("id"), Coding::encodeUUID(id))
        .add(QStringLiteral("device_id"), deviceId)
        .add(QStringLiteral("platform"), platform)
        .add(QStringLiteral("created_at"), Coding::encodeDate(createdAt))
        .add(QStringLiteral("last_seen_at"), Coding::encodeDate(lastSeenAt))
        .toJson();
}

std::optional<AppUser> AppUser::fromCacheData(const QByteArray& data) {
    const std::optional<QJsonObject> object = Coding::objectFrom(data);
    if (!object) {
        return std::nullopt;
    }
    // The cache path has no error out-parameter, so the reader's message is dropped.
    return read(*object, &Coding::decodeDate, nullptr);
}
