/*
 * Writes compact JSON text by hand so that object keys keep the order they were added in.
 * OrderedJsonObject collects key and value pairs, and toJson joins them. compactJson renders each
 * key and value singly through QJsonDocument, and joinJsonArray wraps pieces that are already
 * written.
 */
#include "core/coding/OrderedJson.h"

#include <QJsonArray>
#include <QJsonDocument>

OrderedJsonObject& OrderedJsonObject::add(const QString& key, const QJsonValue& value) {
    // A repeated key is appended again, not replaced, so it appears twice in the output.
    m_members.append({key, value});
    return *this;
}

QByteArray OrderedJsonObject::toJson() const {
    QByteArray out = "{";
    for (qsizetype i = 0; i < m_members.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        // The key is turned into a JSON string value, so compactJson quotes and escapes it like
        // any other string.
        out += compactJson(m_members[i].first) + ':' + compactJson(m_members[i].second);
    }
    return out + '}';
}

QByteArray compactJson(const QJsonValue& value) {
    // A document holds only arrays and objects: write the value inside one
    // and take the brackets off.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // For the value "a", wrapped is ["a"]; dropping its first and last byte leaves "a".
    return wrapped.mid(1, wrapped.size() - 2);
}

QByteArray joinJsonArray(const QList<QByteArray>& elements) {
    QByteArray out = "[";
    for (qsizetype i = 0; i < elements.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += elements[i];
    }
    return out + ']';
}
