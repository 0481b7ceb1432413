#pragma once

#include "core/Errors.h"

#include <QException>
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QThread>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// The description of a failure caught as an exception: the DescribedError's
// own text, else the standard exception's message.
QString describeFailure(const std::exception_ptr& failure);

// An object on the GUI thread that is never destroyed, so that continuations
// always have a live context, even after the application object has gone.
QObject* guiThreadAnchor();

namespace AsyncDetail {

// Ends `relay` as `ended` ended: with its results, its failure, or
// cancelled.
template <typename T> void endLike(QFuture<T> ended, QPromise<T>& relay) {
    try {
        ended.waitForFinished(); // rethrows a stored failure
    } catch (...) {
        relay.setException(std::current_exception());
        relay.finish();
        return;
    }
    if constexpr (!std::is_void_v<T>) {
        for (int i = 0; i < ended.resultCount(); ++i) {
            relay.addResult(ended.resultAt(i));
        }
    }
    if (ended.isCanceled()) {
        relay.future().cancel();
    }
    relay.finish();
}

// The parent of the watchers below, a child of the application object so
// that they go before Qt deletes the events still queued; none without an
// application object. Called on the GUI thread.
QObject* watcherParent();

// Calls then(ended future) on the GUI thread once `future` has ended: at
// once when it has ended already and this is the GUI thread, otherwise when
// a QFutureWatcher there is told, which it is under the future's own lock
// whenever the end comes. Nothing is attached to `future` itself. Without
// an application object nothing runs; `then` is dropped.
template <typename T, typename Then> void whenEnded(QFuture<T> future, Then then) {
    QObject* anchor = guiThreadAnchor();
    if (QThread::currentThread() != anchor->thread()) {
        QMetaObject::invokeMethod(
            anchor,
            [future = std::move(future), then = std::move(then)]() mutable {
                whenEnded(std::move(future), std::move(then));
            },
            Qt::QueuedConnection);
        return;
    }
    if (future.isFinished()) {
        then(future);
        return;
    }
    QObject* parent = watcherParent();
    if (!parent) {
        return;
    }
    auto* watcher = new QFutureWatcher<T>(parent);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, then = std::move(then)]() mutable {
                         watcher->deleteLater();
                         then(watcher->future());
                     });
    watcher->setFuture(future);
}

} // namespace AsyncDetail

// future.then(context, fn), safe when the context is destroyed first (Qt 6.4
// asserts then): the continuation runs on the GUI thread while the context
// lives, and otherwise fails with ContextGoneError. `fn` takes the finished
// QFuture<T> or, like QFuture::then, its result. As with QFuture::then, a
// failure of `future` fails the result unless `fn` takes the QFuture, and a
// cancelled `future` cancels it without calling `fn`.
//
// Qt 6.4's QFuture::then, with or without a context, is unsafe on a future
// that another thread may be finishing: it runs the continuation at once
// when it finds the future finished, and keeps it, and the finishing thread
// runs it a second time, with a promise already moved away (a crash, now
// and then). So the continuation is attached to a relay that nothing can
// end yet, and the relay is ended on the GUI thread once `future` has
// ended. The result ends on the GUI thread: attach to it only there, or
// through these helpers.
template <typename T, typename Fn> auto continueOn(QFuture<T> future, QObject* context, Fn fn) {
    auto relay = std::make_shared<QPromise<T>>();
    relay->start();
    auto continued =
        relay->future().then(guiThreadAnchor(), [guard = QPointer<QObject>(context),
                                                 fn = std::move(fn)](QFuture<T> done) mutable {
            if (!guard) {
                throw ContextGoneError();
            }
            if constexpr (std::is_invocable_v<Fn&, QFuture<T>>) {
                return fn(done);
            } else if constexpr (std::is_void_v<T>) {
                done.waitForFinished();
                return fn();
            } else {
                return fn(done.result());
            }
        });
    AsyncDetail::whenEnded(std::move(future), [relay](const QFuture<T>& ended) {
        AsyncDetail::endLike(ended, *relay);
    });
    return continued;
}

// outer.unwrap(), safe like continueOn(): the result ends as the future
// that `outer` gives does, or as `outer` did when it gave none.
template <typename R> QFuture<R> unwrapped(QFuture<QFuture<R>> outer) {
    auto promise = std::make_shared<QPromise<R>>();
    promise->start();
    QFuture<R> result = promise->future();
    AsyncDetail::whenEnded(std::move(outer), [promise](QFuture<QFuture<R>> ended) {
        try {
            ended.waitForFinished(); // rethrows a stored failure
        } catch (...) {
            promise->setException(std::current_exception());
            promise->finish();
            return;
        }
        if (ended.isCanceled() || ended.resultCount() == 0) {
            promise->future().cancel();
            promise->finish();
            return;
        }
        AsyncDetail::whenEnded(ended.result(), [promise](const QFuture<R>& inner) {
            AsyncDetail::endLike(inner, *promise);
        });
    });
    return result;
}

// Calls onValue(result) — onValue() for QFuture<void> — or onError(text) on
// the GUI thread once the future has ended; nothing when the context object
// is gone by then.
template <typename T, typename OnValue, typename OnError>
void whenFinished(QFuture<T> future, QObject* context, OnValue onValue, OnError onError) {
    continueOn(future, context, [onValue, onError](QFuture<T> done) {
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<T>) {
                done.waitForFinished();
            } else {
                done.result();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            onError(describeFailure(failure));
        } else if constexpr (std::is_void_v<T>) {
            onValue();
        } else {
            onValue(done.result());
        }
    });
}

// Calls onValue(result) — onValue() for QFuture<void> — or onError(error) on
// the GUI thread once the future has ended; nothing when the context object
// is gone by then. Failures of a service's own error class keep their kind;
// any other exception (one that escaped a worker thread) reaches onError as
// unexpected(its message). A throw from onValue counts as a failure too.
template <typename Error, typename T, typename OnValue, typename OnError, typename Unexpected>
void whenFinishedAs(QFuture<T> future, QObject* context, OnValue onValue, OnError onError,
                    Unexpected unexpected) {
    continueOn(future, context, [onValue, onError, unexpected](QFuture<T> done) {
        try {
            if constexpr (std::is_void_v<T>) {
                done.waitForFinished();
                onValue();
            } else {
                onValue(done.result());
            }
        } catch (const Error& error) {
            onError(error);
        } catch (const std::exception& error) {
            onError(unexpected(QString::fromLocal8Bit(error.what())));
        }
    });
}

// A future that has already ended with `value` (with nothing, for void).
template <typename T> QFuture<std::decay_t<T>> readyFuture(T&& value) {
    return QtFuture::makeReadyFuture(std::forward<T>(value));
}
inline QFuture<void> readyFuture() {
    return QtFuture::makeReadyFuture();
}

// A future that has already failed with `error`.
template <typename T, typename Error> QFuture<T> failedFuture(const Error& error) {
    return QtFuture::makeExceptionalFuture<T>(error);
}

// The value of a future that has ended; none when it failed or was cancelled.
template <typename T> std::optional<T> valueOf(const QFuture<T>& ended) {
    try {
        if (ended.resultCount() > 0) {
            return ended.result();
        }
    } catch (...) {
        // The caller reports a failure like a missing value.
    }
    return std::nullopt;
}

// The value of a future that has ended. When it failed, `promise` fails
// with that failure; when it was cancelled, with `cancelled`; either way
// the answer is none and the promise is finished.
template <typename T, typename P, typename Cancelled>
std::optional<T> valueOrFail(QFuture<T> ended, QPromise<P>& promise, const Cancelled& cancelled) {
    try {
        ended.waitForFinished(); // rethrows a stored failure
    } catch (...) {
        promise.setException(std::current_exception());
        promise.finish();
        return std::nullopt;
    }
    if (ended.resultCount() == 0) {
        promise.setException(std::make_exception_ptr(cancelled));
        promise.finish();
        return std::nullopt;
    }
    return ended.result();
}

// Continues with next(ended future) on the GUI thread once `future` has
// ended; the returned future ends when the one next() returns does. When
// `context` is gone by then, nothing runs and it simply ends.
template <typename T, typename Next>
QFuture<void> whenDone(QFuture<T> future, QObject* context, Next next) {
    return unwrapped(continueOn(
        std::move(future), guiThreadAnchor(),
        [guard = QPointer<QObject>(context), next = std::move(next)](const QFuture<T>& ended) {
            return guard ? QFuture<void>(next(ended)) : readyFuture();
        }));
}

// Once `source` has a value, next(value) on the GUI thread gives the next
// step's future; the chain ends as that step does. A failure of either
// step, or a throw from next(), ends the chain with that failure: failures
// of the service's own class `Error` keep their kind, any other becomes
// unexpected(its message). Nothing runs once `context` is gone.
template <typename Error, typename R, typename T, typename Next, typename Unexpected>
QFuture<R> chainAs(QFuture<T> source, QObject* context, Next next, Unexpected unexpected) {
    auto promise = std::make_shared<QPromise<R>>();
    promise->start();
    QFuture<R> future = promise->future();
    auto fail = [promise](const Error& error) {
        promise->setException(error);
        promise->finish();
    };
    whenFinishedAs<Error>(
        std::move(source), context,
        [context, promise, next = std::move(next), fail, unexpected](const T& value) {
            whenFinishedAs<Error>(
                next(value), context,
                [promise](const R& result) {
                    promise->addResult(result);
                    promise->finish();
                },
                fail, unexpected);
        },
        fail, unexpected);
    return future;
}

// chainAs() with a last step that needs no waiting: transform(value).
template <typename Error, typename R, typename T, typename Transform, typename Unexpected>
QFuture<R> relayAs(QFuture<T> source, QObject* context, Transform transform,
                   Unexpected unexpected) {
    return chainAs<Error, R>(
        std::move(source), context,
        [transform = std::move(transform)](const T& value) {
            return readyFuture(R(transform(value)));
        },
        unexpected);
}
