#include "services/speech/SpeechSynthesizer.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/OrderedJobs.h"
#include "platform/AppPaths.h"
#include "services/speech/OpenAIError.h"
#include "services/speech/TTSCacheService.h"
#include "services/speech/TTSProvider.h"

#include <QFile>
#include <QUuid>
#include <QtConcurrent>

#include <utility>

namespace {

void removeLater(const QUrl& file) {
    (void)QtConcurrent::run([path = file.toLocalFile()] { QFile::remove(path); });
}

} // namespace

// --- Temporary audio ---

namespace {

QString newAudioName() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".mp3");
}

} // namespace

QString newTemporaryAudioPath() {
    const QString folder = AppPaths::temporary();
    return folder.isEmpty() ? QString() : folder + u'/' + newAudioName();
}

template <typename Error> QUrl writeTemporaryAudio(const QByteArray& audio) {
    const AppPaths::Written written = AppPaths::writeTemporary(audio, newAudioName());
    if (written.path.isEmpty()) {
        throw Error::fileError(QStringLiteral("No folder of Lectoria's has room for the audio: ") +
                               written.failure);
    }
    return QUrl::fromLocalFile(written.path);
}

template <typename Error> QByteArray readTemporaryAudio(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error::fileError(file.errorString());
    }
    return file.readAll();
}

template QUrl writeTemporaryAudio<OpenAIError>(const QByteArray&);
template QUrl writeTemporaryAudio<TTSProviderError>(const QByteArray&);
template QByteArray readTemporaryAudio<OpenAIError>(const QString&);
template QByteArray readTemporaryAudio<TTSProviderError>(const QString&);

// --- SpeechSynthesizer ---

template <typename Error> struct SpeechSynthesizer<Error>::Run {
    QString text;
    Road road;
    QStringList chunks;
    QList<QFuture<void>> settled; // each chunk's end, once started
    QList<QByteArray> audio;      // the chunks handed on so far, in order
    // The parent of the run's open requests, gone once the run has ended.
    std::unique_ptr<QObject> requests;
    QPromise<QUrl> promise;
    std::shared_ptr<bool> cacheOwned = std::make_shared<bool>(false);
    bool stopped = false; // by SpeechJob::cancel()
    bool cancelReported = false;

    // Whether the caller gave up; the first time it is seen, the run ends.
    bool cancelled() {
        if (!stopped && !promise.isCanceled()) {
            return false;
        }
        if (!std::exchange(cancelReported, true)) {
            Log::info(Log::Area::speech, QStringLiteral("🛑 Speech generation cancelled"));
            requests.reset();
            settled.clear();
            promise.finish();
        }
        return true;
    }

    // Ended by a failure: what is still on its way stops.
    bool ended() const { return !requests; }
};

template <typename Error>
template <typename T, typename OnValue, typename OnFailure>
void SpeechSynthesizer<Error>::await(QFuture<T> future, OnValue onValue, OnFailure onError) {
    whenFinishedAs<Error>(std::move(future), m_context.data(), std::move(onValue),
                          std::move(onError), &Error::fileError);
}

template <typename Error>
SpeechJob SpeechSynthesizer<Error>::speak(const QString& text, Road road) {
    auto run = std::make_shared<Run>();
    run->text = text;
    run->road = std::move(road);
    run->promise.start();
    QFuture<QUrl> future = run->promise.future();
    // The requests' parent exists from the start, so that a cancel before the
    // first request is told apart from the end of a failed run.
    run->requests = std::make_unique<QObject>();

    // Counting and splitting a long text is work for a background thread.
    auto plan = QtConcurrent::run([plan = run->road.plan, text] { return plan(text); });
    await(
        plan,
        [this, run](const std::optional<QStringList>& chunks) {
            if (!chunks) {
                speakWhole(run);
            } else {
                run->chunks = *chunks;
                speakChunks(run);
            }
        },
        [this, run](const Error& error) { fail(run, error); });

    // Stopping ends the requests' scope from here, on the GUI thread: none
    // is sent any more, and those the road aborts end the run on the usual
    // road.
    std::weak_ptr<Run> weak = run;
    return SpeechJob(future, run->cacheOwned, [weak] {
        const RunPtr stopping = weak.lock();
        if (!stopping || stopping->stopped || stopping->promise.future().isFinished()) {
            return;
        }
        stopping->stopped = true;
        stopping->promise.future().cancel();
        // Ends the audio now, without waiting for the answers on their way.
        (void)stopping->cancelled();
    });
}

template <typename Error> void SpeechSynthesizer<Error>::speakWhole(const RunPtr& run) {
    const Road& road = run->road;
    auto failed = [this, run](const Error& error) { fail(run, error); };
    auto request = [this, run, failed] {
        if (run->cancelled()) {
            return;
        }
        const Road& road = run->road;
        if (road.cache) {
            Log::debug(Log::Area::speech,
                       QStringLiteral("💾 Cache MISS for single chunk - generating new audio"));
        }
        await(
            road.request(run->text, run->requests.get()),
            [this, run, failed](const QUrl& file) {
                const Road& road = run->road;
                if (road.answered) {
                    road.answered(run->text);
                }
                // The caller stores a whole answer itself, unless it has given
                // up: then it is stored here, since it was paid for.
                if (!road.cache || (road.callerKeepsWhole && !run->cancelled())) {
                    finish(run, file);
                    return;
                }
                await(
                    road.cache->cacheAudio(file, run->text, road.cacheVoice, road.speed),
                    [this, run, file](const std::optional<QUrl>& cached) {
                        if (cached) {
                            Log::info(Log::Area::speech,
                                      QStringLiteral("💾 Cached new audio for single chunk"));
                        }
                        finish(run, file);
                    },
                    failed);
            },
            failed);
    };
    if (!road.cache) {
        request();
        return;
    }
    await(
        road.cache->getCachedAudio(run->text, road.cacheVoice, road.speed),
        [this, run, request, failed](const std::optional<QUrl>& cached) {
            if (!cached) {
                request();
                return;
            }
            Log::debug(Log::Area::speech,
                       QStringLiteral("💾 Cache HIT for single chunk - returning cached audio"));
            if (run->road.callerKeepsWhole) {
                finish(run, *cached, true);
                return;
            }
            // Whoever gets a copy owns and removes it: never the cache's own
            // file.
            const QString path = cached->toLocalFile();
            await(
                QtConcurrent::run(
                    [path] { return writeTemporaryAudio<Error>(readTemporaryAudio<Error>(path)); }),
                [this, run](const QUrl& copy) { finish(run, copy); }, failed);
        },
        failed);
}

template <typename Error> void SpeechSynthesizer<Error>::speakChunks(const RunPtr& run) {
    if (run->cancelled()) {
        return;
    }
    run->settled.resize(run->chunks.size());
    showProgress(run, 0);
    OrderedJobs<QByteArray, Error>::run(
        run->chunks.size(), run->road.maxInFlight, m_context.data(),
        {
            .start = [this, run](qsizetype index) { return chunkAudio(run, index); },
            .deliver =
                [this, run](qsizetype index, const QByteArray& audio) {
                    run->audio.append(audio);
                    // A chunk counts once it and all before it are done.
                    if (index + 1 < run->chunks.size()) {
                        showProgress(run, index + 1);
                    }
                },
            .finished = [this, run] { joinChunks(run); },
            .failed = [this, run](const Error& error) { fail(run, error); },
            // Nothing more is sent; what the road aborts ends here.
            .cancel = [run] { run->requests.reset(); },
            .discard = {},
            .unexpected = &Error::fileError,
        });
}

template <typename Error>
void SpeechSynthesizer<Error>::showProgress(const RunPtr& run, qsizetype index) {
    const qsizetype count = run->chunks.size();
    if (!run->road.progress || count == 0) {
        return;
    }
    const double progress = 0.5 + 0.4 * static_cast<double>(index) / static_cast<double>(count);
    run->road.progress(progress, QStringLiteral("Generating audio (") + QString::number(index + 1) +
                                     u'/' + QString::number(count) + QStringLiteral(" chunks)") +
                                     run->road.progressNote + QStringLiteral("..."));
}

template <typename Error>
QFuture<QByteArray> SpeechSynthesizer<Error>::chunkAudio(const RunPtr& run, qsizetype index) {
    // A future takes one continuation: the audio's is the relay below, the
    // result's the scheduler's, and `settled` that of the next equal chunk.
    auto audio = std::make_shared<QPromise<QByteArray>>();
    auto result = std::make_shared<QPromise<QByteArray>>();
    auto settled = std::make_shared<QPromise<void>>();
    for (const auto& promise : {audio, result}) {
        promise->start();
    }
    settled->start();
    run->settled[index] = settled->future();
    await(
        audio->future(),
        [result, settled](const QByteArray& bytes) {
            settled->finish();
            result->addResult(bytes);
            result->finish();
        },
        [result, settled](const Error& error) {
            settled->finish();
            result->setException(error);
            result->finish();
        });

    Log::info(Log::Area::speech, run->road.chunkLine(QString::number(index + 1) + u'/' +
                                                     QString::number(run->chunks.size())));
    // A chunk equal to an earlier one is looked up once the nearest such
    // chunk is done, and so cached: it costs no second request.
    const qsizetype earlier = run->road.cache && index > 0
                                  ? run->chunks.lastIndexOf(run->chunks.at(index), index - 1)
                                  : -1;
    if (earlier >= 0) {
        whenFinished(
            run->settled.at(earlier), m_context.data(),
            [this, run, index, audio] { lookUpChunk(run, index, audio); },
            [this, run, index, audio](const QString&) { lookUpChunk(run, index, audio); });
    } else {
        lookUpChunk(run, index, audio);
    }
    return result->future();
}

template <typename Error>
void SpeechSynthesizer<Error>::lookUpChunk(const RunPtr& run, qsizetype index,
                                           const std::shared_ptr<QPromise<QByteArray>>& promise) {
    const QString position =
        QString::number(index + 1) + u'/' + QString::number(run->chunks.size());
    const QString chunk = run->chunks.at(index);
    // Only the run's first failure is reported; a chunk stopped by it just ends.
    const Error stopped = Error::networkError(QStringLiteral("Operation canceled"));
    auto failed = [promise](const Error& error) {
        promise->setException(error);
        promise->finish();
    };
    auto request = [=, this] {
        // Stopped by a failure or by the caller.
        if (run->cancelled() || run->ended()) {
            failed(stopped);
            return;
        }
        TTSCacheService* cache = run->road.cache;
        if (cache) {
            Log::debug(Log::Area::speech, QStringLiteral("💾 Cache MISS for chunk ") + position +
                                              QStringLiteral(" - generating"));
        }
        await(
            run->road.request(chunk, run->requests.get()),
            [=, this](const QUrl& file) {
                if (run->road.answered) {
                    run->road.answered(chunk);
                }
                // Answered after the run failed or was given up: only the
                // cache keeps it, as it was paid for.
                const auto wanted = [run] { return !run->cancelled() && !run->ended(); };
                if (!cache) {
                    if (!wanted()) {
                        removeLater(file);
                        failed(stopped);
                        return;
                    }
                    readChunk(file, true, promise);
                    return;
                }
                await(
                    cache->cacheAudio(file, chunk, run->road.cacheVoice, run->road.speed),
                    [=, this](const std::optional<QUrl>& cached) {
                        if (cached) {
                            Log::info(Log::Area::speech,
                                      QStringLiteral("💾 Cached chunk ") + position);
                        }
                        if (!wanted()) {
                            removeLater(file);
                            failed(stopped);
                            return;
                        }
                        readChunk(file, true, promise);
                    },
                    [=](const Error& error) {
                        removeLater(file);
                        failed(error);
                    });
            },
            failed);
    };
    if (!run->road.cache) {
        request();
        return;
    }
    await(
        run->road.cache->getCachedAudio(chunk, run->road.cacheVoice, run->road.speed),
        [=, this](const std::optional<QUrl>& cached) {
            if (cached) {
                Log::debug(Log::Area::speech, QStringLiteral("💾 Cache HIT for chunk ") + position);
                readChunk(*cached, false, promise);
                return;
            }
            request();
        },
        failed);
}

template <typename Error>
void SpeechSynthesizer<Error>::readChunk(const QUrl& file, bool generated,
                                         const std::shared_ptr<QPromise<QByteArray>>& promise) {
    const QString path = file.toLocalFile();
    // A chunk file of our own goes as soon as it has been read; cached files
    // stay where the cache keeps them.
    auto read = QtConcurrent::run([path, generated] {
        struct RemoveAfterwards {
            QString path;
            bool remove;
            ~RemoveAfterwards() {
                if (remove) {
                    QFile::remove(path);
                }
            }
        } cleanup{path, generated};
        return readTemporaryAudio<Error>(path);
    });
    await(
        read,
        [promise](const QByteArray& audio) {
            promise->addResult(audio);
            promise->finish();
        },
        [promise](const Error& error) {
            promise->setException(error);
            promise->finish();
        });
}

template <typename Error> void SpeechSynthesizer<Error>::joinChunks(const RunPtr& run) {
    const QList<QByteArray> audio = std::exchange(run->audio, {});
    await(
        QtConcurrent::run(
            [audio, join = run->road.join] { return writeTemporaryAudio<Error>(join(audio)); }),
        [this, run](const QUrl& file) {
            Log::info(Log::Area::speech, run->road.combinedLine(run->chunks.size()));
            finish(run, file);
        },
        [this, run](const Error& error) { fail(run, error); });
}

template <typename Error>
void SpeechSynthesizer<Error>::finish(const RunPtr& run, const QUrl& file, bool cacheOwned) {
    if (run->cancelled()) {
        // Nobody takes the file any more.
        if (!cacheOwned) {
            removeLater(file);
        }
        return;
    }
    run->requests.reset();
    run->settled.clear();
    *run->cacheOwned = cacheOwned;
    run->promise.addResult(file);
    run->promise.finish();
}

template <typename Error>
void SpeechSynthesizer<Error>::fail(const RunPtr& run, const Error& error) {
    if (run->cancelled()) {
        return; // the caller gave up: nothing to report
    }
    run->requests.reset();
    run->settled.clear();
    if (!run->road.failedLine.isEmpty()) {
        Log::info(Log::Area::speech, run->road.failedLine + error.description());
    }
    run->promise.setException(error);
    run->promise.finish();
}

template class SpeechSynthesizer<OpenAIError>;
template class SpeechSynthesizer<TTSProviderError>;
