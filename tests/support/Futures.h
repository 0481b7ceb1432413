#pragma once

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFuture>

#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>

// Runs the event loop until the future is done; results arrive on the GUI
// thread.
template <typename T> bool finish(const QFuture<T>& future, int timeoutMs = 10000) {
    return waitUntil([&] { return future.isFinished(); }, timeoutMs);
}

// What a test that waited in vain throws: the future's result needs this
// thread, so asking for it (result(), waitForFinished()) would hold the test
// program until CTest ends it. GoogleTest reports the exception as the
// test's failure, with where the test waited.
class FutureNotFinished : public std::runtime_error {
public:
    FutureNotFinished(const std::source_location& where, int timeoutMs)
        : std::runtime_error(std::string("the future awaited at ") + where.file_name() + ':' +
                             std::to_string(where.line()) + " did not finish within " +
                             std::to_string(timeoutMs) + " ms") {}
};

// Returns once the future has finished; throws FutureNotFinished when it
// does not within the limit.
template <typename T>
void awaitFinished(const QFuture<T>& future,
                   const std::source_location& where = std::source_location::current(),
                   int timeoutMs = 10000) {
    if (!finish(future, timeoutMs)) {
        throw FutureNotFinished(where, timeoutMs);
    }
}

template <typename T>
T resultOf(const QFuture<T>& future,
           const std::source_location& where = std::source_location::current()) {
    awaitFinished(future, where);
    return future.result();
}

// Rethrows what the work failed with, so that the test fails with it.
inline void resultOf(QFuture<void> future,
                     const std::source_location& where = std::source_location::current()) {
    awaitFinished(future, where);
    future.waitForFinished();
}

// The `Error` the future failed with; none when it succeeded.
template <typename Error, typename T>
std::optional<Error>
failureOf(QFuture<T> future, const std::source_location& where = std::source_location::current()) {
    awaitFinished(future, where);
    try {
        future.waitForFinished();
        if constexpr (!std::is_void_v<T>) {
            (void)future.result();
        }
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}
