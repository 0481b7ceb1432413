#pragma once

#include "core/Async.h"
#include "platform/ServicesBus.h"
#include "services/pipeline/GenerationPipeline.h"

#include <QException>
#include <QFuture>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class Singletons;

// The failure of a generation run or of a Services request.
class ServicesError : public ErrorOf<ServicesError> {
public:
    explicit ServicesError(QString description)
        : m_description(std::move(description)) {}

    QString description() const override { return m_description; }

private:
    QString m_description;
};

// The one way text enters the generation runs: the two Services entries
// (read aloud, read a summary) over D-Bus and the command line, and the
// three runs' starting points, which the shortcuts call. A run is then
// GenerationPipeline's: it reports its own failure. A request refused
// before it starts (no key, an address no request can go to) is told in the
// same "Error" alert. GUI thread only.
class ServicesProvider : public QObject {
    Q_OBJECT
public:
    enum class Pipeline { readAloud, readSummary, createPodcast };

    inline static const QString noTextMessage = QString::fromLatin1(CommandLine::noTextMessage);

    static ServicesProvider& shared();
    ~ServicesProvider() override;

    // The Services entries. Text with something in it to read starts a run
    // and the entry returns at once; otherwise (none, or only white space,
    // format characters and punctuation) *error becomes "No text selected"
    // and nothing starts.
    void readAloud(const std::optional<QString>& pasteboardText, QString* error);
    void readSummary(const std::optional<QString>& pasteboardText, QString* error);

    // The command line without text: captures the current selection, then
    // acts as the entry does. Fails with "No text selected" when nothing was
    // captured.
    QFuture<void> readSelectedText(ServiceEntry entry);

    // A read asked for over the bus or on the command line: of the text, or
    // of the current selection when there is none. Refused with "No text
    // selected" as the entries are, with the refused address's message when
    // the OpenAI base URL cannot be used, and with the missing key's message
    // when no OpenAI key is held (the read could only fail; the selection is
    // then not captured). The future's result is the refusal, empty once a
    // run has started.
    QFuture<QString> request(ServiceEntry entry, const std::optional<QString>& text);

    // The generation runs. Each request starts an independent run, or joins
    // the run in progress of the same kind, text and voice.
    RunHandle processReadAloud(const QString& text);
    RunHandle processReadSummary(const QString& text);
    RunHandle processCreatePodcast(const QString& text);

    // Whether the D-Bus object is exported.
    bool isOnBus() const;

signals:
    // A Services request has started a run with exactly this text.
    void pipelineStarted(ServicesProvider::Pipeline pipeline, const QString& text);
    // Someone asked the running instance to show itself.
    void activationRequested();

private:
    friend class Singletons;
    ServicesProvider();

    void startEntry(Pipeline pipeline, const std::optional<QString>& text, QString* error);

    std::unique_ptr<ServicesBus> m_bus;
};
