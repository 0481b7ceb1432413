#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

// Reads the members of one stored record strictly. The first member that is
// missing or has the wrong form is remembered as the error; every read after
// it yields an empty value. Members that are not read are ignored.
class RecordReader {
public:
    explicit RecordReader(QJsonObject object)
        : m_object(std::move(object)) {}

    QUuid uuid(const QString& key);
    QString string(const QString& key);
    // A URL in its encoded text form.
    QUrl url(const QString& key);
    // A finite number.
    double number(const QString& key);
    // A whole number within 64 bits.
    qint64 integer(const QString& key);

    // Any other form: `read` turns the member into the value, or into none
    // when the member does not have that form.
    template <typename T, typename Read> T read(const QString& key, Read read) {
        if (m_error) {
            return T();
        }
        std::optional<T> value = read(m_object.value(key));
        if (!value) {
            fail(key);
            return T();
        }
        return *value;
    }

    bool ok() const { return !m_error; }
    // Why the record could not be read; empty while it could.
    QString error() const { return m_error.value_or(QString()); }

private:
    void fail(const QString& key);

    QJsonObject m_object;
    std::optional<QString> m_error;
};
