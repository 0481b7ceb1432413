#pragma once

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFuture>

#include <optional>
#include <type_traits>

// Runs the event loop until the future is done; results arrive on the GUI
// thread.
template <typename T> bool finish(const QFuture<T>& future, int timeoutMs = 10000) {
    return waitUntil([&] { return future.isFinished(); }, timeoutMs);
}

template <typename T> T resultOf(const QFuture<T>& future) {
    EXPECT_TRUE(finish(future));
    return future.result();
}

// Rethrows what the work failed with, so that the test fails with it.
inline void resultOf(QFuture<void> future) {
    EXPECT_TRUE(finish(future));
    future.waitForFinished();
}

// The `Error` the future failed with; none when it succeeded.
template <typename Error, typename T> std::optional<Error> failureOf(QFuture<T> future) {
    EXPECT_TRUE(finish(future));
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
