#include "services/library/RecordFolder.h"

#include "core/AtomicFile.h"
#include "core/FileIdentity.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Mp3Frames.h"
#include "core/coding/Coding.h"
#include "platform/AppPaths.h"
#include "platform/DesktopNotifications.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RecordFolder::RecordFolder(QString relativePath, QString documentName, Notices notices)
    : m_relativePath(std::move(relativePath))
    , m_documentName(std::move(documentName))
    , m_notices(std::move(notices))
    , m_worker(std::make_unique<QThreadPool>()) {
    m_worker->setMaxThreadCount(1);
}

RecordFolder::~RecordFolder() {
    m_worker->waitForDone();
}

QString RecordFolder::path() const {
    // The records hold the user's text and audio: the owner's alone.
    const QString folder = AppPaths::applicationSupport() + u'/' + m_relativePath;
    AtomicFile::makeFolder(folder, AtomicFile::Access::ownerOnly);
    return folder;
}

QString RecordFolder::documentPath() const {
    return path() + u'/' + m_documentName;
}

QString RecordFolder::audioPath(const QUuid& id) const {
    return path() + u'/' + Coding::encodeUUID(id) + QStringLiteral(".mp3");
}

void RecordFolder::copyFile(const QString& from, const QString& to) {
    // One that cannot be read fails as the copy would.
    const QFileInfo file(from);
    if (file.isFile() && file.isReadable() && !Mp3Frames::fileHoldsAudio(from)) {
        throw StorageError::noAudio(
            QStringLiteral("The audio holds nothing that can be played, so it was not saved."));
    }
    QFile source(from);
    if (from.isEmpty() || !source.copy(to)) {
        const QString reason =
            from.isEmpty() ? QStringLiteral("the audio is not a local file") : source.errorString();
        throw StorageError::fileError(
            QStringLiteral("Could not copy \"%1\" to \"%2\": %3").arg(from, to, reason));
    }
    QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void RecordFolder::checkWritable(qint64 needed, bool* full) const {
    if (full) {
        *full = false;
    }
    const QString folder = path();
    const QFileInfo document(documentPath());
    if (document.exists() && (!document.isFile() || !AtomicFile::isWritable(document.filePath()))) {
        throw StorageError::fileError(
            QStringLiteral("Could not write in \"%1\": the list of records is read-only")
                .arg(folder));
    }
    // An empty file says nothing of room: a full disk takes one.
    if (const auto why = AppPaths::checkRoom(folder, needed, full)) {
        throw StorageError::fileError(
            QStringLiteral("Could not write in \"%1\": %2").arg(folder, *why));
    }
}

void RecordFolder::keepDamaged() const {
    if (const auto copy = AtomicFile::keepDamaged(documentPath())) {
        Log::warning(Log::Area::library, QStringLiteral("⚠️ Kept the damaged \"") +
                                             m_documentName + QStringLiteral("\" as ") + *copy);
        tell(m_notices.damagedTitle, m_notices.damaged.arg(*copy));
        return;
    }
    // Without its copy the list is never replaced: as one that cannot be
    // read, every change fails until the copy can be made.
    const QString location = documentPath();
    Log::error(Log::Area::library, QStringLiteral("❌ Could not keep a copy of the damaged \"") +
                                       m_documentName + QStringLiteral("\": it is left as it is"));
    tell(m_notices.unreadableTitle,
         m_notices.unreadable.arg(location, QStringLiteral("it is damaged, and no copy of it "
                                                           "could be kept aside")));
    throw StorageError::fileError(
        QStringLiteral("Could not keep a copy of the damaged \"%1\"").arg(location));
}

void RecordFolder::tell(const QString& title, const QString& body) const {
    // A list is read at every change: the user hears of it once.
    if (m_told.exchange(true)) {
        return;
    }
    MainThread::post(guiThreadAnchor(),
                     [title, body] { DesktopNotifications::shared().notify(title, body); });
}

void RecordFolder::logSkipped(const StorageError& error) {
    Log::warning(Log::Area::library, QStringLiteral("⚠️ Skipped: ") + error.description());
}

std::optional<QString> RecordFolder::removeAudio(const QUuid& id, const QString& file) const {
    // The copy the folder keeps for the record goes, by its own name (a link
    // goes, not what it names); what the record names goes only when it is
    // that copy. An edited record, or one of a data folder moved elsewhere,
    // may name any file.
    const QFileInfo own(audioPath(id));
    const QFileInfo named(file);
    if (!file.isEmpty() && (named.fileName() != own.fileName() ||
                            !FileIdentity::same(named.absolutePath(), own.absolutePath()))) {
        Log::warning(
            Log::Area::library,
            QStringLiteral("⚠️ Left \"%1\" in place: it is not the record's copy in \"%2\"")
                .arg(file, m_relativePath));
    }
    if (::unlink(QFile::encodeName(own.absoluteFilePath()).constData()) != 0 && errno != ENOENT) {
        return QStringLiteral("Could not remove \"%1\": %2")
            .arg(own.absoluteFilePath(), QString::fromLocal8Bit(std::strerror(errno)));
    }
    return std::nullopt;
}

std::optional<QString> RecordFolder::whyAudioStays(const QUuid& id) const {
    const QString own = audioPath(id);
    struct stat info {};
    if (::lstat(QFile::encodeName(own).constData(), &info) != 0) {
        return std::nullopt; // gone already
    }
    std::optional<QString> why;
    if (S_ISDIR(info.st_mode)) {
        why = QString::fromLocal8Bit(std::strerror(EISDIR));
    } else {
        why = AtomicFile::makeFolder(QFileInfo(own).absolutePath());
    }
    if (!why) {
        return std::nullopt;
    }
    return QStringLiteral("Could not remove \"%1\": %2").arg(own, *why);
}

bool RecordFolder::isSameFile(const QString& a, const QString& b) {
    return FileIdentity::same(a, b);
}

std::optional<QJsonArray> RecordFolder::readArray() const {
    const QString location = documentPath();
    const AtomicFile::Contents file = AtomicFile::read(location);
    if (file.status == AtomicFile::Contents::Status::missing) {
        return std::nullopt;
    }
    if (file.status == AtomicFile::Contents::Status::unreadable) {
        // Never replaced: every change fails until it can be read.
        tell(m_notices.unreadableTitle, m_notices.unreadable.arg(location, file.reason));
        throw StorageError::fileError(
            QStringLiteral("Could not read \"%1\": %2").arg(location, file.reason));
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        logSkipped(StorageError::decodingError(QStringLiteral("\"%1\" is not valid JSON: %2")
                                                   .arg(m_documentName, parseError.errorString())));
        keepDamaged();
        return QJsonArray();
    }
    if (!document.isArray()) {
        logSkipped(StorageError::decodingError(
            QStringLiteral("\"%1\" does not hold a list").arg(m_documentName)));
        keepDamaged();
        return QJsonArray();
    }
    // The records are the owner's alone, as every store: one made
    // read-only stays as it is.
    AtomicFile::keepOwnerOnly(location);
    return document.array();
}

void RecordFolder::writeDocument(const QByteArray& bytes) const {
    const QString location = documentPath();
    // A list the user keeps elsewhere through a link stays there.
    if (const auto reason = AtomicFile::write(location, bytes, AtomicFile::Access::ownerOnly,
                                              AtomicFile::Links::follow)) {
        throw StorageError::fileError(
            QStringLiteral("Could not write \"%1\": %2").arg(location, *reason));
    }
}

StorageError RecordFolder::badRecord(qsizetype index, const QString& error) const {
    return StorageError::decodingError(QStringLiteral("Record %1 of \"%2\" cannot be read: %3")
                                           .arg(index + 1)
                                           .arg(m_documentName, error));
}

StorageError RecordFolder::unencodable(const QString& title) const {
    return StorageError::encodingError(
        QStringLiteral("\"%1\" cannot be stored in \"%2\": its duration is not a number")
            .arg(title, m_documentName));
}
