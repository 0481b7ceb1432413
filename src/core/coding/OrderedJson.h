#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// A compact JSON object whose keys keep the order they were added in;
// QJsonObject sorts them, which some stored documents must not do.
class OrderedJsonObject {
public:
    OrderedJsonObject& add(const QString& key, const QJsonValue& value);
    // Adds the member only when the value is there.
    template <typename T, typename Encode>
    OrderedJsonObject& addIfPresent(const QString& key, const std::optional<T>& value,
                                    Encode encode) {
        if (value) {
            add(key, encode(*value));
        }
        return *this;
    }

    QByteArray toJson() const;

private:
    QList<QPair<QString, QJsonValue>> m_members;
};

// One value in compact JSON text.
QByteArray compactJson(const QJsonValue& value);

// A compact JSON array of already written elements.
QByteArray joinJsonArray(const QList<QByteArray>& elements);
