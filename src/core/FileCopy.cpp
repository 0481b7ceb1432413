/*
 * Copies files in 64 KiB blocks and shapes names for the copies. toNewFile writes only a file that
 * is not yet there and removes its own partial copy on failure; replacing goes through QSaveFile,
 * so the destination changes only on a full commit; replaceWithCopy wraps replacing and turns its
 * reason into the caller's description. withoutControls cleans a title, and fitName cuts a stem so
 * that it and its tail fit maxNameBytes of UTF-8.
 */
#include "core/FileCopy.h"

#include "core/Graphemes.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

namespace {

constexpr qint64 copyBlockSize = 64 * 1024;

// Copies all of source into destination; the reason on failure.
std::optional<QString> copyData(QFile& source, QFileDevice& destination) {
    QByteArray block;
    while (!source.atEnd()) {
        block = source.read(copyBlockSize);
        // An empty block is a failure only when the source reports an error; otherwise atEnd ends
        // the loop.
        if (block.isEmpty() && source.error() != QFileDevice::NoError) {
            return source.errorString();
        }
        // A short write counts as a failure.
        if (destination.write(block) != block.size()) {
            return destination.errorString();
        }
    }
    return std::nullopt;
}

} // namespace

namespace FileCopy {

QString withoutControls(const QString& title) {
    QString result;
    result.reserve(title.size());
    for (const QChar character : title) {
        const char16_t code = character.unicode();
        // Line breaks and tabs become spaces rather than vanishing, so the words around them stay
        // apart.
        if (code == u'\n' || code == u'\r' || code == u'\t' || code == u'\v' || code == u'\f') {
            result += QLatin1Char(' ');
            continue;
        }
        const bool control = character.category() == QChar::Other_Control && code != 0;
        // The bidi embedding, override, isolate and mark characters are dropped, since they would
        // reorder how the name is shown.
        const bool bidi = (code >= 0x202A && code <= 0x202E) ||
                          (code >= 0x2066 && code <= 0x2069) || code == 0x200E || code == 0x200F ||
                          code == 0x061C;
        if (!control && !bidi) {
            result += character;
        }
    }
    return result;
}

QString fitName(const QString& stem, const QString& tail) {
    const qsizetype tailBytes = tail.toUtf8().size();
    qsizetype stemBytes = stem.toUtf8().size();
    // Lengths are counted in UTF-8 bytes, not characters, as the limit is on bytes.
    if (stemBytes + tailBytes <= maxNameBytes) {
        return stem + tail;
    }
    // Whole grapheme clusters are taken from the end, so no letter is split from its accents. When
    // the tail alone is over the limit, the stem empties and the tail comes back alone, still too
    // long.
    QStringList characters = Graphemes::split(stem);
    while (!characters.isEmpty() && stemBytes + tailBytes > maxNameBytes) {
        stemBytes -= characters.takeLast().toUtf8().size();
    }
    return characters.join(QString()) + tail;
}

NewFileResult toNewFile(QFile& source, const QString& destinationPath) {
    QFile destination(destinationPath);
    // The exclusive create also refuses a link of that name, dangling or not.
    if (!destination.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        const QFileInfo existing(destinationPath);
        // A dangling link is not "existing" to exists(), hence the isSymLink() test, so it too
        // reports exists.
        if (existing.exists() || existing.isSymLink()) {
            return {NewFileResult::Outcome::exists, {}};
        }
        return {NewFileResult::Outcome::failed, destination.errorString()};
    }
    std::optional<QString> reason = copyData(source, destination);
    // Flushing here brings out a failure of the still-buffered bytes while the partial file can
    // still be removed.
    if (!reason && !destination.flush()) {
        reason = destination.errorString();
    }
    if (reason) {
        // Removed by name: QFile::remove() keeps a file whose last flush, on
        // closing, fails too (a full disk).
        destination.close();
        QFile::remove(destinationPath);
        return {NewFileResult::Outcome::failed, *reason};
    }
    return {NewFileResult::Outcome::copied, {}};
}

std::optional<QString> replacing(const QString& sourcePath, const QString& destinationPath) {
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly)) {
        return source.errorString();
    }
    QSaveFile destination(destinationPath);
    if (!destination.open(QIODevice::WriteOnly)) {
        return destination.errorString();
    }
    if (const auto reason = copyData(source, destination)) {
        // cancelWriting keeps the destination as it was and drops the temporary copy.
        destination.cancelWriting();
        return reason;
    }
    // QSaveFile::commit() takes a failure of its own last flush for success
    // and puts the cut-off copy in place: what is still buffered goes first.
    if (!destination.flush()) {
        const QString reason = destination.errorString();
        destination.cancelWriting();
        return reason;
    }
    // commit puts the full copy in place of the destination; when it fails the destination keeps
    // its old contents.
    if (!destination.commit()) {
        return destination.errorString();
    }
    return std::nullopt;
}

Copied replaceWithCopy(const QString& sourcePath, const QString& destinationPath,
                       const std::function<QString(const QString& reason)>& describe) {
    if (const auto reason = replacing(sourcePath, destinationPath)) {
        // An empty path marks the failure; the description is the caller's wording of the reason.
        return {{}, describe(*reason)};
    }
    return {destinationPath, {}};
}

} // namespace FileCopy
