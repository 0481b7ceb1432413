#pragma once

#include "support/FakeHttpServer.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// The hosted backend's REST gateway where it matters to Lectoria: it needs
// "apikey" and "Authorization: Bearer" with its key, decodes the query as the
// real one does ("+" is a space, "%2B" a plus), filters rows with "eq.",
// answers 204 to a PATCH without "Prefer" and the changed rows (possibly [])
// with "Prefer: return=representation", and writes its time stamps with
// microseconds and "+00:00". It can fail on demand.
//
// A usage event is a row of "usage_events", a table of one of the layouts
// below, answered as the real gateway answers over a database: an insert
// without "id" gets a fresh one and stores a row (201); one whose key is held
// is refused (409 23505), or with "Prefer: resolution=ignore-duplicates"
// stores nothing and answers 201 too. A refusal is the gateway's error object
// ({"code", "message", "details", "hint"}). The row is stored as the insert
// commits, before the answer goes out, so an answer lost on its way
// (loseAnswersAfterCommit) loses no row.
class FakeGateway {
public:
    // How the usage table is made.
    enum class UsageTable {
        uuidKey,      // "id" a uuid primary key with a default
        numberKey,    // "id" a bigint identity primary key: a uuid is 400 22P02
        noId,         // no "id" column: 400 PGRST204
        idWithoutKey, // "id" a uuid that is no key: a conflict target on it is 400 42P10
        insertOnly,   // uuidKey under row-level security that lets the caller insert but
                      // not read: a conflict target, which needs reading, is 401 42501
    };

    explicit FakeGateway(QString key = QStringLiteral("test-gateway-key"));

    void setUsageTable(UsageTable layout) { m_usageTable = layout; }

    FakeHttpServer& server() { return m_server; }
    QString baseUrl() const { return m_server.baseUrl().toString(); }
    const QString& key() const { return m_key; }

    // Rows of "app_users"; each is stored as given.
    void addUser(const QJsonObject& row);
    // A profile row for a device, as the gateway writes one.
    static QJsonObject profileRow(const QString& deviceId, const QString& email = {});
    QList<QJsonObject> users() const { return m_users; }
    QList<QJsonObject> usageEvents() const { return m_usageEvents; }

    // Every request is answered with this until cleared (the route's own
    // answer is skipped). Hang and drop come from FakeResponse.
    void failWith(const std::optional<FakeResponse>& failure) { m_failure = failure; }
    // The next `count` requests are answered with this.
    void failNext(int count, const FakeResponse& failure);
    // The next `count` inserts are made, then answered with this instead (a
    // dropped connection, a time-out, a 5xx): the answer is lost, the row
    // stays.
    void loseAnswersAfterCommit(int count, const FakeResponse& answer);
    // The next `count` inserts that the table would store are answered with
    // this instead, and store nothing.
    void failBeforeCommit(int count, const FakeResponse& answer);

    QList<RecordedRequest> requests() const { return m_server.requests(); }
    QList<RecordedRequest> requests(const QByteArray& method, const QString& table) const;

    // The query as the gateway reads it: names to decoded values.
    static QMap<QString, QString> decodedQuery(const RecordedRequest& request);

private:
    FakeResponse handle(const RecordedRequest& request, const QString& table);
    FakeResponse select(const RecordedRequest& request);
    FakeResponse update(const RecordedRequest& request);
    FakeResponse insert(const RecordedRequest& request);
    QList<qsizetype> matching(const QMap<QString, QString>& query) const;

    FakeHttpServer m_server;
    QString m_key;
    QList<QJsonObject> m_users;
    QList<QJsonObject> m_usageEvents;
    std::optional<FakeResponse> m_failure;
    int m_failuresLeft = 0;
    FakeResponse m_nextFailure;
    int m_lostAnswersLeft = 0;
    FakeResponse m_lostAnswer;
    int m_failedCommitsLeft = 0;
    FakeResponse m_failedCommit;
    UsageTable m_usageTable = UsageTable::uuidKey;
    qint64 m_lastNumber = 0;
};
