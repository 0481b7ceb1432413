/*
 * Serves two REST tables from memory for tests. The constructor routes GET, PATCH and POST on both
 * paths of m_server to handle, which answers scripted failures, checks the API key, then hands
 * user requests to select or update and usage posts to insert. User rows live in m_users and are
 * picked by eq. filters in the query; usage rows live in m_usageEvents, and m_usageTable chooses
 * which table shape insert acts out, from its id column and key to its conflict rules.
 */
#include "support/FakeGateway.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace {

const QString usersTable = QStringLiteral("/rest/v1/app_users");
const QString usageTable = QStringLiteral("/rest/v1/usage_events");

FakeResponse error(int status, const char* message) {
    return FakeResponse::json(status, QJsonDocument(QJsonObject{{"message", message}}));
}

// A refusal as the gateway words one from the database.
FakeResponse refusal(int status, const QString& code, const QString& message) {
    return FakeResponse::json(status, QJsonDocument(QJsonObject{{"code", code},
                                                                {"details", QJsonValue::Null},
                                                                {"hint", QJsonValue::Null},
                                                                {"message", message}}));
}

// Strings come back bare; any other value is written as compact JSON inside a one-element array
// with the brackets cut off, so 42 gives "42" and true gives "true". This text fills refusal
// messages and compares ids.
QString textOf(const QJsonValue& value) {
    return value.isString()
               ? value.toString()
               : QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))
                     .mid(1)
                     .chopped(1);
}

} // namespace

FakeGateway::FakeGateway(QString key)
    : m_key(std::move(key)) {
    // Six routes; each lambda captures its table by value, since the loop variable ends with the
    // loop.
    for (const QByteArray& method : {QByteArray("GET"), QByteArray("PATCH"), QByteArray("POST")}) {
        for (const QString& table : {usersTable, usageTable}) {
            m_server.on(method, table, [this, table](const RecordedRequest& request) {
                return handle(request, table);
            });
        }
    }
}

// A fresh uuid id on each call; an empty email is stored as JSON null.
QJsonObject FakeGateway::profileRow(const QString& deviceId, const QString& email) {
    QJsonObject row{
        {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {"device_id", deviceId},
        {"platform", "linux"},
        {"created_at", "2026-12-01T10:00:00.123456+00:00"},
        {"last_seen_at", "2026-12-02T08:30:00.654321+00:00"},
        {"preferred_provider", QJsonValue::Null},
        {"preferred_voice", QJsonValue::Null},
    };
    row.insert("email", email.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(email));
    return row;
}

void FakeGateway::addUser(const QJsonObject& row) {
    m_users.append(row);
}

// Replaces any count still pending; the next count requests of any kind get failure.
void FakeGateway::failNext(int count, const FakeResponse& failure) {
    m_failuresLeft = count;
    m_nextFailure = failure;
}

// For the next count inserts the row is kept, or found already held, yet answer is returned in
// place of 201.
void FakeGateway::loseAnswersAfterCommit(int count, const FakeResponse& answer) {
    m_lostAnswersLeft = count;
    m_lostAnswer = answer;
}

// For the next count inserts of a new key, answer is returned and nothing is stored.
void FakeGateway::failBeforeCommit(int count, const FakeResponse& answer) {
    m_failedCommitsLeft = count;
    m_failedCommit = answer;
}

QList<RecordedRequest> FakeGateway::requests(const QByteArray& method, const QString& table) const {
    return m_server.requests(method, table);
}

// Splits the encoded query on '&', turns '+' into a space, then percent-decodes, so a literal plus
// arrives as %2B: "device_id=eq.a%2Bb" gives device_id → "eq.a+b". A name without '=' maps to a
// null value, and a repeated name keeps its last value.
QMap<QString, QString> FakeGateway::decodedQuery(const RecordedRequest& request) {
    QMap<QString, QString> decoded;
    const QByteArray raw = request.query.query(QUrl::FullyEncoded).toUtf8();
    for (const QByteArray& pair : raw.split('&')) {
        if (pair.isEmpty()) {
            continue;
        }
        const qsizetype equals = pair.indexOf('=');
        auto decode = [](QByteArray text) {
            return QString::fromUtf8(QByteArray::fromPercentEncoding(text.replace('+', ' ')));
        };
        decoded.insert(decode(pair.left(equals)),
                       equals < 0 ? QString() : decode(pair.mid(equals + 1)));
    }
    return decoded;
}

FakeResponse FakeGateway::handle(const RecordedRequest& request, const QString& table) {
    // A standing failure answers every request, ahead of the counted ones; both come before the
    // key check, so even a request with a wrong key gets them.
    if (m_failure) {
        return *m_failure;
    }
    if (m_failuresLeft > 0) {
        --m_failuresLeft;
        return m_nextFailure;
    }
    // The key must come twice, as apikey and as a Bearer token.
    if (request.header("apikey") != m_key.toUtf8() ||
        request.header("Authorization") != "Bearer " + m_key.toUtf8()) {
        return error(401, "Invalid API key");
    }
    // Usage events take only POST; user rows take GET and PATCH.
    if (table == usageTable) {
        return request.method == "POST" ? insert(request) : error(405, "Method not allowed");
    }
    if (request.method == "GET") {
        return select(request);
    }
    if (request.method == "PATCH") {
        return update(request);
    }
    return error(405, "Method not allowed");
}

// Every parameter but select must read "eq.<text>" and equal a string column; another operator, or
// a number or null in the column, drops the row. With no filters every row matches.
QList<qsizetype> FakeGateway::matching(const QMap<QString, QString>& query) const {
    QList<qsizetype> rows;
    for (qsizetype i = 0; i < m_users.size(); ++i) {
        bool matches = true;
        for (auto it = query.begin(); it != query.end(); ++it) {
            if (it.key() == "select") {
                continue;
            }
            const QJsonValue column = m_users[i].value(it.key());
            matches = matches && it.value().startsWith("eq.") && column.isString() &&
                      column.toString() == it.value().mid(3);
        }
        if (matches) {
            rows.append(i);
        }
    }
    return rows;
}

FakeResponse FakeGateway::select(const RecordedRequest& request) {
    const QMap<QString, QString> query = decodedQuery(request);
    // Defaults to every column; a named column the row lacks is left out, since
    // QJsonObject::insert adds no undefined value.
    const QString columns = query.value("select", "*");
    QJsonArray rows;
    for (qsizetype index : matching(query)) {
        if (columns == "*") {
            rows.append(m_users[index]);
            continue;
        }
        QJsonObject picked;
        for (const QString& column : columns.split(',')) {
            picked.insert(column, m_users[index].value(column));
        }
        rows.append(picked);
    }
    return FakeResponse::json(200, QJsonDocument(rows));
}

// Merges the body into each matching row; with no match nothing changes and the answer is an empty
// array or 204.
FakeResponse FakeGateway::update(const RecordedRequest& request) {
    const QJsonDocument body = request.json();
    if (!body.isObject()) {
        return error(400, "Body is not a JSON object");
    }
    QJsonArray changed;
    for (qsizetype index : matching(decodedQuery(request))) {
        const QJsonObject changes = body.object();
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            m_users[index].insert(it.key(), it.value());
        }
        changed.append(m_users[index]);
    }
    if (request.header("Prefer").contains("return=representation")) {
        return FakeResponse::json(200, QJsonDocument(changed));
    }
    FakeResponse noContent;
    noContent.status = 204;
    return noContent;
}

FakeResponse FakeGateway::insert(const RecordedRequest& request) {
    const QJsonDocument body = request.json();
    if (!body.isObject()) {
        return refusal(400, "PGRST102", "Empty or invalid json");
    }
    QJsonObject row = body.object();
    const QMap<QString, QString> query = decodedQuery(request);
    const bool hasTarget = query.contains("on_conflict");
    // The columns are checked first, then the values cast to their types,
    // then the conflict target.
    if (m_usageTable == UsageTable::noId && row.contains("id")) {
        return refusal(400, "PGRST204",
                       "Could not find the 'id' column of 'usage_events' in the schema cache");
    }
    // numberKey wants a whole JSON number: 7 fits, 7.5 and "7" do not; every other shape wants a
    // string that parses as a uuid.
    if (row.contains("id")) {
        const QJsonValue id = row.value("id");
        const bool number = m_usageTable == UsageTable::numberKey;
        const bool fits = number ? id.isDouble() && id.toDouble() == std::floor(id.toDouble())
                                 : !QUuid::fromString(id.toString()).isNull();
        if (!fits) {
            return refusal(400, "22P02",
                           QStringLiteral("invalid input syntax for type %1: \"%2\"")
                               .arg(number ? "bigint" : "uuid", textOf(id)));
        }
    }
    // An upsert target must be id, and the table must give id a unique key.
    if (hasTarget &&
        (query.value("on_conflict") != "id" || m_usageTable == UsageTable::idWithoutKey ||
         m_usageTable == UsageTable::noId)) {
        return refusal(400, "42P10",
                       "there is no unique or exclusion constraint matching the ON CONFLICT "
                       "specification");
    }
    // insertOnly refuses every upsert as a permission failure.
    if (hasTarget && m_usageTable == UsageTable::insertOnly) {
        return refusal(401, "42501",
                       "new row violates row-level security policy for table \"usage_events\"");
    }
    // A missing id is made as the database would: the next number for numberKey, a uuid for the
    // other shapes that have an id column.
    if (!row.contains("id")) {
        if (m_usageTable == UsageTable::numberKey) {
            row.insert("id", ++m_lastNumber);
        } else if (m_usageTable != UsageTable::noId) {
            row.insert("id", QUuid::createUuid().toString(QUuid::WithoutBraces));
        }
    }
    // Only shapes with a unique id can clash. Ids compare as lowercased text, so an upper-case
    // uuid clashes with its lower-case twin.
    const bool keyed = m_usageTable != UsageTable::noId && m_usageTable != UsageTable::idWithoutKey;
    const QString key = textOf(row.value("id")).toLower();
    const bool held = keyed && std::any_of(m_usageEvents.cbegin(), m_usageEvents.cend(),
                                           [&key](const QJsonObject& stored) {
                                               return textOf(stored.value("id")).toLower() == key;
                                           });
    // A clash without ignore-duplicates is refused, even when an on_conflict target was given.
    if (held && !request.header("Prefer").contains("resolution=ignore-duplicates")) {
        return refusal(409, "23505",
                       "duplicate key value violates unique constraint \"usage_events_pkey\"");
    }
    // A failed commit applies only to a new row; a held row goes straight on.
    if (!held && m_failedCommitsLeft > 0) {
        --m_failedCommitsLeft;
        return m_failedCommit;
    }
    if (!held) {
        m_usageEvents.append(row);
    }
    // Counted after the store, so the row stays though its answer is lost, for a held row too.
    if (m_lostAnswersLeft > 0) {
        --m_lostAnswersLeft;
        return m_lostAnswer;
    }
    // 201 also when a held key was ignored.
    FakeResponse created;
    created.status = 201;
    return created;
}
