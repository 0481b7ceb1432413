#pragma once

#include "core/Errors.h"

#include <QException>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>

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

// future.then(context, fn), safe when the context is destroyed first (Qt 6.4
// asserts then): the continuation runs on the GUI thread while the context
// lives, and otherwise fails with ContextGoneError. `fn` takes the finished
// QFuture<T> or, like QFuture::then, its result.
template <typename T, typename Fn> auto continueOn(QFuture<T> future, QObject* context, Fn fn) {
    return future.then(guiThreadAnchor(), [guard = QPointer<QObject>(context),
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
    return continueOn(future, context,
                      [next = std::move(next)](const QFuture<T>& ended) { return next(ended); })
        .onFailed([](const ContextGoneError&) { return readyFuture(); })
        .unwrap();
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
