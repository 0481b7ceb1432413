#include "services/pipeline/ServicesProvider.h"

#include "core/Async.h"
#include "core/MainThread.h"
#include "core/Singletons.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/pipeline/TextCaptureService.h"
#include "services/speech/OpenAIKey.h"
#include "services/speech/OpenAIRequests.h"
#include "services/speech/TextChunker.h"

#include <QPointer>

namespace {

ServicesProvider::Pipeline pipelineFor(ServiceEntry entry) {
    return entry == ServiceEntry::readAloud ? ServicesProvider::Pipeline::readAloud
                                            : ServicesProvider::Pipeline::readSummary;
}

} // namespace

ServicesProvider& ServicesProvider::shared() {
    return Singletons::get<ServicesProvider>();
}

ServicesProvider::ServicesProvider() {
    // Creating the provider offers the Services entries on the bus.
    ServicesBus::Handlers handlers;
    handlers.read = [this](ServiceEntry entry, const std::optional<QString>& text) {
        return continueOn(request(entry, text), this, [this, entry](const QString& refusal) {
            // Callers such as desktop shortcuts show no refusal: a missing
            // key is told here too, in the words of a run that failed on it.
            if (!refusal.isEmpty() && refusal != noTextMessage) {
                const GenerationPipeline::Recipe run = entry == ServiceEntry::readAloud
                                                           ? GenerationPipeline::readAloud()
                                                           : GenerationPipeline::readSummary();
                MainThread::post(this, [message = run.failurePrefix + refusal] {
                    GenerationPipeline::showFailure(message);
                });
            }
            return refusal;
        });
    };
    handlers.activate = [this] { emit activationRequested(); };
    m_bus = std::make_unique<ServicesBus>(std::move(handlers));
}

ServicesProvider::~ServicesProvider() = default;

bool ServicesProvider::isOnBus() const {
    return m_bus->isRegistered();
}

void ServicesProvider::readAloud(const std::optional<QString>& pasteboardText, QString* error) {
    startEntry(Pipeline::readAloud, pasteboardText, error);
}

void ServicesProvider::readSummary(const std::optional<QString>& pasteboardText, QString* error) {
    startEntry(Pipeline::readSummary, pasteboardText, error);
}

void ServicesProvider::startEntry(Pipeline pipeline, const std::optional<QString>& text,
                                  QString* error) {
    if (!text || !hasSpeakableText(*text)) {
        if (error) {
            *error = noTextMessage;
        }
        return;
    }
    // The entry returns before the run does any work; nothing waits for it.
    MainThread::post(this, [this, pipeline, text = *text] {
        emit pipelineStarted(pipeline, text);
        if (pipeline == Pipeline::readAloud) {
            processReadAloud(text);
        } else {
            processReadSummary(text);
        }
    });
}

QFuture<void> ServicesProvider::readSelectedText(ServiceEntry entry) {
    // Whatever is selected, nothing is captured yet: "no text" would be untrue.
    if (const auto refusal = TextCaptureService::refusal()) {
        return failedFuture<void>(ServicesError(*refusal));
    }
    QPointer<ServicesProvider> self(this);
    return continueOn(TextCaptureService().captureSelectedText(), this,
                      [self, entry](const std::optional<QString>& text) {
                          QString error = noTextMessage;
                          if (self) {
                              error.clear();
                              self->startEntry(pipelineFor(entry), text, &error);
                          }
                          if (!error.isEmpty()) {
                              throw ServicesError(error);
                          }
                      });
}

QFuture<QString> ServicesProvider::request(ServiceEntry entry, const std::optional<QString>& text) {
    // Nothing to read is refused before anything else, as the command does.
    if (text && !hasSpeakableText(*text)) {
        return readyFuture(noTextMessage);
    }
    // An address no request can go to is refused as a missing key is, not
    // left to a run that would fail on it after the caller was told "done".
    if (const auto why = OpenAIRequests::baseURLRefusal()) {
        return readyFuture(OpenAIError::invalidURL(*why).explained());
    }
    return unwrapped(
        continueOn(OpenAIKey::shared().hasAPIKey(), this, [this, entry, text](bool hasKey) {
            if (!hasKey) {
                return readyFuture(OpenAIKey::shared().missingKeyError().description());
            }
            if (text) {
                QString error;
                startEntry(pipelineFor(entry), text, &error);
                return readyFuture(error);
            }
            return continueOn(readSelectedText(entry), guiThreadAnchor(), [](QFuture<void> read) {
                try {
                    read.waitForFinished();
                } catch (const ServicesError& failure) {
                    return failure.description();
                }
                return QString();
            });
        }));
}

RunHandle ServicesProvider::processReadAloud(const QString& text) {
    return GenerationPipeline::shared().start(text, GenerationPipeline::readAloud());
}

RunHandle ServicesProvider::processReadSummary(const QString& text) {
    return GenerationPipeline::shared().start(text, GenerationPipeline::readSummary());
}

RunHandle ServicesProvider::processCreatePodcast(const QString& text) {
    return GenerationPipeline::shared().start(text, GenerationPipeline::createPodcast());
}
