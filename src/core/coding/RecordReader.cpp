/*
 * Gives RecordReader its typed reads. Each one hands the member to a strict Coding reader through
 * the template read, which keeps only the first failure.
 */
#include "core/coding/RecordReader.h"

#include "core/coding/Coding.h"

QUuid RecordReader::uuid(const QString& key) {
    return read<QUuid>(key, &Coding::decodeUUID);
}

QString RecordReader::string(const QString& key) {
    return read<QString>(key, &Coding::string);
}

QUrl RecordReader::url(const QString& key) {
    // An empty text is refused before parsing. StrictMode turns malformed text into an invalid URL
    // instead of repairing it.
    return read<QUrl>(key, [](const QJsonValue& value) -> std::optional<QUrl> {
        const std::optional<QString> text = Coding::string(value);
        if (!text || text->isEmpty()) {
            return std::nullopt;
        }
        const QUrl url(*text, QUrl::StrictMode);
        if (!url.isValid()) {
            return std::nullopt;
        }
        return url;
    });
}

double RecordReader::number(const QString& key) {
    return read<double>(key, &Coding::number);
}

qint64 RecordReader::integer(const QString& key) {
    return read<qint64>(key, &Coding::integer);
}

void RecordReader::fail(const QString& key) {
    // Tells an absent key from one that is present but unreadable. A null value or a string where
    // a number belongs counts as present, so it reads "has the wrong form".
    m_error = m_object.contains(key) ? QStringLiteral("\"%1\" has the wrong form").arg(key)
                                     : QStringLiteral("\"%1\" is missing").arg(key);
}
