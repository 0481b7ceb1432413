#pragma once

#include <QException>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <type_traits>
#include <utility>

// An error with a fixed English description for the user. Every service's
// error type derives from it, so one handler can report any of them.
class DescribedError : public QException {
public:
    virtual QString description() const = 0;
};

// The failure of a continuation whose context object was destroyed before
// the future it waited for had ended.
class ContextGoneError : public DescribedError {
public:
    QString description() const override { return QStringLiteral("The request was abandoned"); }
    void raise() const override { throw *this; }
    ContextGoneError* clone() const override { return new ContextGoneError(*this); }
};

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
