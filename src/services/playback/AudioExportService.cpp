/*
 * Exports a generated MP3 by chaining futures on the GUI thread. The title source turns the
 * context into a title, and smartFilename adds the local date and time. The copy then runs on a
 * QtConcurrent worker. When the download location is a local folder, copyIntoFolder writes a new
 * file there and replaces nothing; otherwise the save dialog picks a path and copyReplacing
 * overwrites whatever is at it. One shared QPromise carries the outcome through every step: it is
 * failed with an error, or finishCopy counts the download, notifies and yields the file's URL. The
 * title source, dialog and clock can each be swapped through a setter.
 */
#include "services/playback/AudioExportService.h"

#include "core/Async.h"
#include "core/Clock.h"
#include "core/FileCopy.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/AppPaths.h"
#include "platform/Desktop.h"
#include "platform/DesktopNotifications.h"
#include "platform/Preferences.h"
#include "services/speech/OpenAIClient.h"
#include "services/usage/UsageTracker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPromise>
#include <QtConcurrent>

#include <memory>
#include <optional>

namespace {

// The longest cleaned title, as counted by Graphemes::count in cleanFilename; longer titles are
// cut with Graphemes::prefix.
constexpr qsizetype maxTitleLength = 50;

using UrlPromise = std::shared_ptr<QPromise<QUrl>>;

// The name for the n-th collision: a.mp3 gives a_1.mp3, a_2.mp3, …
QString numberedName(const QString& filename, int n) {
    // The split is at the last dot, so only the final extension moves behind the number: "a.b.mp3"
    // with n 2 gives stem "a.b" and suffix "_2.mp3". A name without a dot just gets "_2".
    const qsizetype dot = filename.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? filename : filename.left(dot);
    const QString extension = dot < 0 ? QString() : filename.mid(dot);
    return FileCopy::fitName(stem, QLatin1Char('_') + QString::number(n) + extension);
}

// What the user reads: the file they asked for and why it failed, never
// where the audio was kept inside Lectoria's own folders.
QString copyError(const QString& destination, const QString& reason) {
    // Only the destination's file name and its folder, in native separators, reach the message;
    // the source path never does.
    const QFileInfo target(destination);
    return QStringLiteral("Could not save \"%1\" in \"%2\": %3")
        .arg(target.fileName(), QDir::toNativeSeparators(target.absolutePath()), reason);
}

QString readError(const QString& reason) {
    return QStringLiteral("The audio could not be read: ") + reason;
}

// To the path the user chose, replacing what is there (the dialog asked).
FileCopy::Copied copyReplacing(const QString& sourcePath, const QString& destinationPath) {
    // The source is opened first so that an unreadable source is reported as a read error, apart
    // from failures at the destination. The QFile is closed when the if statement ends.
    if (QFile source(sourcePath); !source.open(QIODevice::ReadOnly)) {
        return {{}, readError(source.errorString())};
    }
    // replaceWithCopy is given a callback that phrases its failure reasons through copyError, so
    // every destination error names the file the user chose.
    return FileCopy::replaceWithCopy(sourcePath, destinationPath, [&](const QString& reason) {
        return copyError(destinationPath, reason);
    });
}

// "Saved as a.mp3 in ~/Downloads": the name and where it is, a folder in the
// home written from the home.
QString savedMessage(const QString& destination) {
    // Example with home /home/u: the folder /home/u/Downloads shows as "~/Downloads", and /home/u
    // itself shows as "~". The added "/" in the prefix test keeps /home/uv from being read as
    // inside /home/u.
    const QFileInfo saved(destination);
    const QString folder = saved.absolutePath();
    const QString home = QDir::homePath();
    QString shown = QDir::toNativeSeparators(folder);
    if (folder == home) {
        shown = QStringLiteral("~");
    } else if (folder.startsWith(home + QLatin1Char('/'))) {
        shown = QStringLiteral("~") + QDir::toNativeSeparators(folder.mid(home.size()));
    }
    return QStringLiteral("Saved as ") + saved.fileName() + QStringLiteral(" in ") + shown;
}

// Every failure ends here. setException alone leaves the future running, so finish() is needed to
// wake the code waiting on it.
void fail(const UrlPromise& promise, std::exception_ptr error) {
    promise->setException(std::move(error));
    promise->finish();
}

} // namespace

// A copy failure shows its message as built by copyError or readError, which is already written
// for the user. The final return covers a kind value outside the enum.
QString ExportError::description() const {
    switch (kind()) {
    case Kind::cancelled:
        return QStringLiteral("The export was cancelled.");
    case Kind::copyFailed:
        return message();
    }
    return {};
}

AudioExportService& AudioExportService::shared() {
    return Singletons::get<AudioExportService>();
}

// Default wiring: titles from OpenAIClient::generateAudioTitle, the static showSaveDialog, and the
// system clock. The setters below replace each of them.
AudioExportService::AudioExportService()
    : m_titleSource(
          [](const QString& context) { return OpenAIClient::shared().generateAudioTitle(context); })
    , m_saveDialog(&AudioExportService::showSaveDialog)
    , m_clock(&Clock::system()) {}

AudioExportService::~AudioExportService() = default;

void AudioExportService::setTitleSource(TitleSource source) {
    m_titleSource = std::move(source);
}

void AudioExportService::setSaveDialog(SaveDialog dialog) {
    m_saveDialog = std::move(dialog);
}

// Only a pointer is kept, so the clock must outlive this service or be replaced before it goes.
void AudioExportService::setClock(Clock& clock) {
    m_clock = &clock;
}

QString AudioExportService::cleanFilename(const QString& title) {
    static const QString replaced = QStringLiteral(":/\\?%*|\"<>");
    // Control characters are removed by withoutControls, then each listed character becomes a
    // hyphen. Example: "A/B: c?" becomes "A-B- c-".
    QString cleaned = FileCopy::withoutControls(title);
    for (QChar& character : cleaned) {
        // NUL ends a file name on Linux; it goes the way of the others.
        if (replaced.contains(character) || character.isNull()) {
            character = QLatin1Char('-');
        }
    }
    // A name that starts with a dot is hidden ("..", ".hidden").
    for (QChar& character : cleaned) {
        if (character != QLatin1Char('.')) {
            break;
        }
        character = QLatin1Char('-');
    }
    // The cut comes last, so the limit applies to the cleaned text.
    if (Graphemes::count(cleaned) > maxTitleLength) {
        cleaned = Graphemes::prefix(cleaned, maxTitleLength);
    }
    return cleaned;
}

QString AudioExportService::smartFilename(const QString& title, const QDateTime& now) {
    // Local time to the minute, in the form yyyy-MM-dd_HH-mm. Two exports of one title in the same
    // minute get the same name; copyIntoFolder then adds _1, _2 and so on.
    const QString date = now.toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm"));
    return FileCopy::fitName(cleanFilename(title),
                             QLatin1Char('_') + date + QStringLiteral(".mp3"));
}

// Into the folder under filename, or under the first numbered variant that is
// free. Runs off the GUI thread; the lock keeps two exports from choosing the
// same name, and the exclusive create keeps a file (or link) that appears in
// the meantime from being overwritten.
FileCopy::Copied AudioExportService::copyIntoFolder(const QString& sourcePath,
                                                    const QString& folderPath,
                                                    const QString& filename) {
    // A function-local static gives one lock to every caller on every thread, including the
    // download key's copies. It is held through the whole name search and copy.
    static QMutex mutex;
    QMutexLocker lock(&mutex);

    const QDir folder(folderPath);
    QFile source(sourcePath);
    // Opened once and reused for every name that is tried.
    if (!source.open(QIODevice::ReadOnly)) {
        return {{}, readError(source.errorString())};
    }
    // A new home has no Downloads folder until something is saved there.
    if (!QDir().mkpath(folderPath)) {
        return {
            {},
            copyError(folder.filePath(filename), QStringLiteral("The folder cannot be created"))};
    }
    // Tries filename, then the numbered names 1, 2 and so on. The loop ends only on a copy, a
    // failure or a rejected name. Example: with a.mp3 and a_1.mp3 taken, the copy becomes a_2.mp3.
    for (int n = 0;; ++n) {
        const QString name = n == 0 ? filename : numberedName(filename, n);
        const QString path = folder.absoluteFilePath(name);
        // A name is one component: it cannot leave the folder.
        if (name.contains(QLatin1Char('/')) ||
            QFileInfo(path).absolutePath() != folder.absolutePath()) {
            return {{}, copyError(path, QStringLiteral("Invalid file name"))};
        }
        // exists moves on to the next numbered name; failed stops the search with the file
        // system's reason.
        const FileCopy::NewFileResult copied = FileCopy::toNewFile(source, path);
        switch (copied.outcome) {
        case FileCopy::NewFileResult::Outcome::copied:
            return {path, {}};
        case FileCopy::NewFileResult::Outcome::exists:
            continue;
        case FileCopy::NewFileResult::Outcome::failed:
            return {{}, copyError(path, copied.reason)};
        }
    }
}

// Opens in the app's Downloads path with the suggested name and an MP3 filter. An empty result is
// treated by exportAudio as a cancel.
QFuture<QString> AudioExportService::showSaveDialog(const QString& suggestedFilename) {
    return Desktop::current().chooseSaveFile(
        {QStringLiteral("Save audio file"), AppPaths::downloads(), suggestedFilename,
         QStringLiteral("MP3 audio (*.mp3)"), QStringLiteral("mp3")});
}

// Returns the future at once. Each later step runs in a continueOn callback bound to this object,
// and the shared_ptr keeps the promise alive across those callbacks.
QFuture<QUrl> AudioExportService::exportAudio(const QUrl& url, const QString& context) {
    Log::info(Log::Area::player, QStringLiteral("📥 Starting audio export..."));
    auto promise = std::make_shared<QPromise<QUrl>>();
    promise->start();
    QFuture<QUrl> result = promise->future();

    Log::info(Log::Area::player, QStringLiteral("🤖 Generating smart filename from context..."));
    // A URL that is not a local file gives an empty path. Opening it then fails, so the export
    // ends with a read error.
    const QString source = url.toLocalFile();
    continueOn(m_titleSource(context), this, [this, promise, source](QFuture<QString> title) {
        // When valueOrFail yields nothing, the promise has already been failed, so the step only
        // returns.
        const auto value = valueOrFail(title, *promise, ExportError::cancelled());
        if (!value) {
            return;
        }
        // The clock is read after the title arrives, so the name carries the time the title came
        // back.
        const QString filename = smartFilename(*value, m_clock->now());
        const QUrl folder = AppState::shared().downloadLocation();
        // A local-file download location is copied into without asking. Any other URL, an empty
        // one included, leads to the dialog.
        if (folder.isLocalFile()) {
            continueOn(QtConcurrent::run(copyIntoFolder, source, folder.toLocalFile(), filename),
                       this, [this, promise](const FileCopy::Copied& copied) {
                           finishCopy(promise, copied.path, copied.error);
                       });
            return;
        }
        continueOn(m_saveDialog(filename), this, [this, promise, source](QFuture<QString> chosen) {
            const auto path = valueOrFail(chosen, *promise, ExportError::cancelled());
            if (!path) {
                return;
            }
            // The dialog reports a cancel as an empty path, which ends the export with the same
            // cancelled error.
            if (path->isEmpty()) {
                fail(promise, std::make_exception_ptr(ExportError::cancelled()));
                return;
            }
            // Here the user chose the path, so an existing file there is replaced, unlike in the
            // folder copy.
            continueOn(QtConcurrent::run(copyReplacing, source, *path), this,
                       [this, promise](const FileCopy::Copied& copied) {
                           finishCopy(promise, copied.path, copied.error);
                       });
        });
    });
    return result;
}

void AudioExportService::finishCopy(const std::shared_ptr<QPromise<QUrl>>& promise,
                                    const QString& destination, const QString& error) {
    // Runs on this object's thread after either copy. A non-empty error means the copy failed;
    // otherwise destination is the written path.
    if (!error.isEmpty()) {
        Log::error(Log::Area::player, QStringLiteral("❌ Failed to copy audio file: ") + error);
        fail(promise, std::make_exception_ptr(ExportError::copyFailed(error)));
        return;
    }
    Log::info(Log::Area::player, QStringLiteral("✅ Audio saved to: ") + destination);
    // Counted only after a successful copy; a failed or cancelled export is not counted.
    UsageTracker::shared().trackDownload();
    if (Preferences::shared().showNotifications()) {
        DesktopNotifications::shared().notify(QStringLiteral("Audio Downloaded"),
                                              savedMessage(destination));
    }
    // The result is added before finish() so that anyone waiting sees the URL when the future
    // completes.
    promise->addResult(QUrl::fromLocalFile(destination));
    promise->finish();
}
