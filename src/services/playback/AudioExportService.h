#pragma once

#include "core/Async.h"
#include "core/FileCopy.h"

#include <QDateTime>
#include <QException>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class Clock;

// Why an export ended without a file.
enum class ExportErrorKind {
    cancelled,  // the save dialog was closed without choosing a file
    copyFailed, // the copy failed; message() holds the file system's reason
};

class ExportError : public KindedError<ExportError, ExportErrorKind> {
public:
    static ExportError cancelled() { return ExportError(Kind::cancelled); }
    static ExportError copyFailed(const QString& message) {
        return ExportError(Kind::copyFailed, 0, message);
    }

    const QString& message() const { return text(); }
    QString description() const override;

private:
    using KindedError::KindedError;
};

// Saves a copy of a generated MP3 file under a readable name: a title written
// for the text, then the date and time. The copy goes into
// AppState::downloadLocation() when that names a folder, else where the user
// says in a save dialog. Counted as a download and announced by a
// notification.
class AudioExportService : public QObject {
    Q_OBJECT

public:
    // A short title for the text the audio was made from.
    using TitleSource = std::function<QFuture<QString>(const QString& context)>;
    // Asks where to save; the chosen path, or an empty one when cancelled.
    using SaveDialog = std::function<QFuture<QString>(const QString& suggestedFilename)>;

    static AudioExportService& shared();

    ~AudioExportService() override;

    void setTitleSource(TitleSource source);
    void setSaveDialog(SaveDialog dialog);
    void setClock(Clock& clock);

    // Copies the MP3 file at `url`; `context` is the text it was made from.
    // Yields the written copy. Fails with the title request's error, with
    // ExportError::cancelled, or with ExportError::copyFailed.
    QFuture<QUrl> exportAudio(const QUrl& url, const QString& context);

    // The title with each of : / \ ? % * | " < > (and NUL) and each leading
    // dot made a hyphen, cut to 50 characters. Every file Lectoria names
    // after a title is named by it.
    static QString cleanFilename(const QString& title);
    // cleaned title + "_" + "yyyy-MM-dd_HH-mm" + ".mp3", shortened to fit a
    // file name's 255 bytes.
    static QString smartFilename(const QString& title, const QDateTime& now);
    // Copies the file into the folder (made when missing) under `filename`,
    // or, when that name is taken, under the first free of name_1.mp3,
    // name_2.mp3, …: nothing there is replaced. Blocking: run it off the GUI
    // thread. The download key copies by it too.
    static FileCopy::Copied copyIntoFolder(const QString& sourcePath, const QString& folderPath,
                                           const QString& filename);

    // The standard dialog, as used by default.
    static QFuture<QString> showSaveDialog(const QString& suggestedFilename);

private:
    friend class Singletons;
    // Titles from OpenAIClient, a QFileDialog, the system clock.
    AudioExportService();

    void finishCopy(const std::shared_ptr<QPromise<QUrl>>& promise, const QString& destination,
                    const QString& error);

    TitleSource m_titleSource;
    SaveDialog m_saveDialog;
    Clock* m_clock;
};
