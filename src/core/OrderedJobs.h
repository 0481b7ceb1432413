#pragma once

#include "core/Async.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// Runs `count` jobs, at most `limit` at a time, starting them in index order,
// and hands their results on in index order: job k's once it and every job
// before it have ended, however the jobs overtake one another. The first
// failure ends the whole: it is reported once, no job starts after it,
// `cancel` asks the running ones to stop, and every result not handed on
// (waiting for an earlier job, or arriving later) goes to `discard`.
//
// Everything runs on the GUI thread; nothing runs once `context` is gone.
template <typename T, typename Error> class OrderedJobs {
public:
    struct Handlers {
        std::function<QFuture<T>(qsizetype index)> start;
        std::function<void(qsizetype index, const T& result)> deliver;
        std::function<void()> finished;
        std::function<void(const Error& error)> failed;
        std::function<void()> cancel;                 // optional
        std::function<void(const T& result)> discard; // optional
        // Turns a failure of another class into an Error.
        std::function<Error(const QString& message)> unexpected;
    };

    static void run(qsizetype count, int limit, QObject* context, Handlers handlers) {
        auto state =
            std::make_shared<State>(count, std::max(limit, 1), context, std::move(handlers));
        if (count == 0) {
            state->handlers.finished();
            return;
        }
        startMore(state);
    }

private:
    struct State {
        State(qsizetype count, int limit, QObject* context, Handlers handlers)
            : count(count)
            , limit(limit)
            , context(context)
            , handlers(std::move(handlers))
            , waiting(count) {}

        qsizetype count;
        int limit;
        QPointer<QObject> context;
        Handlers handlers;
        QList<std::optional<T>> waiting; // ended, not handed on yet
        qsizetype nextToStart = 0;
        qsizetype nextToDeliver = 0;
        int running = 0;
        bool failed = false;
    };

    static void startMore(const std::shared_ptr<State>& state) {
        while (!state->failed && state->context && state->running < state->limit &&
               state->nextToStart < state->count) {
            const qsizetype index = state->nextToStart++;
            ++state->running;
            QFuture<T> job;
            try {
                job = state->handlers.start(index);
            } catch (const Error& error) {
                job = failedFuture<T>(error);
            }
            whenFinishedAs<Error>(
                job, state->context,
                [state, index](const T& result) { ended(state, index, result); },
                [state](const Error& error) { failed(state, error); }, state->handlers.unexpected);
        }
    }

    static void ended(const std::shared_ptr<State>& state, qsizetype index, const T& result) {
        --state->running;
        if (state->failed) {
            discard(state, result);
            return;
        }
        state->waiting[index] = result;
        while (state->nextToDeliver < state->count && state->waiting[state->nextToDeliver]) {
            const qsizetype next = state->nextToDeliver++;
            const T value = *std::exchange(state->waiting[next], std::nullopt);
            state->handlers.deliver(next, value);
        }
        if (state->nextToDeliver == state->count) {
            state->handlers.finished();
            return;
        }
        startMore(state);
    }

    static void failed(const std::shared_ptr<State>& state, const Error& error) {
        --state->running;
        if (state->failed) {
            return;
        }
        state->failed = true;
        for (std::optional<T>& result : state->waiting) {
            if (result) {
                discard(state, *std::exchange(result, std::nullopt));
            }
        }
        if (state->handlers.cancel) {
            state->handlers.cancel();
        }
        state->handlers.failed(error);
    }

    static void discard(const std::shared_ptr<State>& state, const T& result) {
        if (state->handlers.discard) {
            state->handlers.discard(result);
        }
    }
};
