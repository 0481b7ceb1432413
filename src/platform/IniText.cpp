/*
 * Writes a map of settings as INI text in QSettings' IniFormat style, and reads such text back
 * through QSettings itself. write() splits each key at its first slash into a section and a name,
 * escapes both with appendEscapedKey, and passes each value through appendValue, valueText and
 * appendEscapedString. Through these, lists, byte arrays and serialised variants take @-prefixed
 * forms. read() hands the bytes to QSettings in an anonymous in-memory file opened by its /proc
 * path.
 */
#include "platform/IniText.h"

#include <QDataStream>
#include <QFile>
#include <QIODevice>
#include <QSettings>
#include <QStringList>

#include <atomic>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

bool isHexDigit(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Letters, digits, '_', '-' and '.' stay; a slash becomes a backslash; other characters up to 0xFF
// become %XX and the rest %UXXXX: "a b" gives "a%20b", "é" (0xE9) "%E9", "€" (0x20AC) "%U20AC".
void appendEscapedKey(const QString& key, QByteArray& out) {
    for (const QChar c : key) {
        const char16_t ch = c.unicode();
        if (ch == u'/') {
            out += '\\';
        } else if ((ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') ||
                   (ch >= u'0' && ch <= u'9') || ch == u'_' || ch == u'-' || ch == u'.') {
            out += static_cast<char>(ch);
        } else if (ch <= 0xFF) {
            out += '%';
            out += hexDigits[ch / 16];
            out += hexDigits[ch % 16];
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += hexDigits[(ch >> shift) & 0xF];
            }
        }
    }
}

// A value as one text; bytes go as Latin-1 characters, escaped below.
QString valueText(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        // An invalid QVariant is written as @Invalid().
        return QStringLiteral("@Invalid()");
    case QMetaType::QByteArray:
        return QStringLiteral("@ByteArray(") + QString::fromLatin1(value.toByteArray()) + u')';
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
    case QMetaType::Float:
    case QMetaType::Double: {
        QString text = value.toString();
        // A text holding NUL is wrapped in @String(...); a text already starting with '@' gets a
        // second one, so "@x" is written "@@x" and is not taken for a typed value.
        if (text.contains(QChar::Null)) {
            return QStringLiteral("@String(") + text + u')';
        }
        if (text.startsWith(u'@')) {
            text.prepend(u'@');
        }
        return text;
    }
    default: {
        // Date-times go through a Qt 5.6 stream under @DateTime(, every other type through a Qt
        // 4.0 stream under @Variant(; each serialised byte becomes one Latin-1 character.
        const bool isDateTime = value.typeId() == QMetaType::QDateTime;
        QByteArray bytes;
        {
            QDataStream stream(&bytes, QIODevice::WriteOnly);
            stream.setVersion(isDateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
            stream << value;
        }
        return QString::fromLatin1(isDateTime ? "@DateTime(" : "@Variant(") +
               QString::fromLatin1(bytes) + u')';
    }
    }
}

void appendEscapedString(const QString& text, QByteArray& out) {
    // Byte arrays and variants stay bytes: anything above ASCII is escaped.
    const bool utf8 = !(text.startsWith(QStringLiteral("@ByteArray(")) ||
                        text.startsWith(QStringLiteral("@Variant(")) ||
                        text.startsWith(QStringLiteral("@DateTime(")));
    const qsizetype start = out.size();
    bool needsQuotes = false;
    // After a \0 or \x escape, a following hex digit would be read as part of that escape, so it
    // is escaped too: NUL then "a" gives "\0\x61".
    bool escapeNextIfHex = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t ch = text.at(i).unicode();
        if (ch == u';' || ch == u',' || ch == u'=') {
            needsQuotes = true;
        }
        if (escapeNextIfHex && isHexDigit(ch)) {
            out += "\\x" + QByteArray::number(ch, 16);
            continue;
        }
        escapeNextIfHex = false;
        switch (ch) {
        case u'\0':
            out += "\\0";
            escapeNextIfHex = true;
            break;
        case u'\a':
            out += "\\a";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\f':
            out += "\\f";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\r':
            out += "\\r";
            break;
        case u'\t':
            out += "\\t";
            break;
        case u'\v':
            out += "\\v";
            break;
        case u'"':
        case u'\\':
            out += '\\';
            out += static_cast<char>(ch);
            break;
        default:
            // Control characters without a named escape, and in a byte text any character from
            // 0x7F up, become \x with lowercase hex: 0x1B gives "\x1b", byte 0xE9 gives "\xe9".
            if (ch <= 0x1F || (ch >= 0x7F && !utf8)) {
                out += "\\x" + QByteArray::number(ch, 16);
                escapeNextIfHex = true;
            } else if (utf8 && ch >= 0x7F) {
                // A surrogate pair goes whole.
                const qsizetype length =
                    text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
                out += QStringView(text).mid(i, length).toUtf8();
                i += length - 1;
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    // The escaped item is quoted when it holds ';', ',' or '=', or begins or ends with a space:
    // "a, b" is written "\"a, b\"". In a list each item is quoted on its own.
    if (needsQuotes || (start < out.size() && (out.at(start) == ' ' || out.back() == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

void appendValue(const QVariant& value, QByteArray& out) {
    // A string list, or a variant list of any size but one, is written as comma-separated items; a
    // one-item variant list falls to valueText's default case and becomes a @Variant.
    const bool isList = value.typeId() == QMetaType::QStringList ||
                        (value.typeId() == QMetaType::QVariantList && value.toList().size() != 1);
    if (!isList) {
        appendEscapedString(valueText(value), out);
        return;
    }
    const QVariantList items = value.toList();
    if (items.isEmpty()) {
        // An empty list is written @Invalid(), as an invalid value is.
        out += "@Invalid()";
        return;
    }
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        appendEscapedString(valueText(items.at(i)), out);
    }
}

} // namespace

namespace IniText {

QByteArray write(const QMap<QString, QVariant>& values) {
    // Section by section: the key's first part, or [General] for none.
    QMap<QString, QList<QPair<QString, QVariant>>> sections;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const qsizetype slash = it.key().indexOf(u'/');
        const QString section = slash < 0 ? QString() : it.key().left(slash);
        const QString key = slash < 0 ? it.key() : it.key().mid(slash + 1);
        sections[section].append({key, it.value()});
    }
    QByteArray out;
    bool first = true;
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        // A blank line separates sections.
        if (!first) {
            out += '\n';
        }
        first = false;
        QByteArray name;
        appendEscapedKey(section.key(), name);
        if (name.isEmpty()) {
            out += "[General]\n";
        } else if (name.compare("general", Qt::CaseInsensitive) == 0) {
            out += "[%General]\n";
        } else {
            out += '[' + name + "]\n";
        }
        for (const auto& [key, value] : section.value()) {
            appendEscapedKey(key, out);
            out += '=';
            appendValue(value, out);
            out += '\n';
        }
    }
    return out;
}

std::optional<Values> read(const QByteArray& text) {
    // QSettings reads by name only: it gets the bytes through a file in
    // memory of ours.
    const int fd = ::memfd_create("settings", MFD_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    QFile memory;
    // DontCloseHandle leaves fd open after memory.close(), so QSettings can still reach it; fd is
    // closed by hand on each later path.
    if (!memory.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle) ||
        memory.write(text) != text.size() || !memory.flush()) {
        ::close(fd);
        return std::nullopt;
    }
    memory.close();
    // QSettings keeps what it read by name, size and time of change: each
    // text gets a time of its own, so that it is read afresh.
    static std::atomic<time_t> reads = 0;
    // The access time is left as it is, and the time of change is set to a counter of 1, 2, 3…
    // seconds; the counter is atomic so calls from several threads get different times. The result
    // of futimens is not checked.
    const timespec times[2] = {{0, UTIME_OMIT}, {++reads, 0}};
    ::futimens(fd, times);
    std::optional<Values> result;
    {
        // /proc/self/fd/N opens the same memory file under a name QSettings accepts.
        QSettings settings(QStringLiteral("/proc/self/fd/") + QString::number(fd),
                           QSettings::IniFormat);
        // An AccessError gives no result; a FormatError still gives whatever keys were read, with
        // wellFormed false.
        if (settings.status() != QSettings::AccessError) {
            result.emplace();
            for (const QString& key : settings.allKeys()) {
                result->values.insert(key, settings.value(key));
            }
            result->wellFormed = settings.status() == QSettings::NoError;
        }
    }
    ::close(fd);
    return result;
}

} // namespace IniText
