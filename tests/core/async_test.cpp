/*
 * Tests the future helpers of core/Async: errors of a kind carried through futures, reading
 * values, continuations tied to a context object, chaining, unwrapping nested futures, and a race
 * between finishing and attaching. Futures end on worker threads, through QtConcurrent or through
 * a QPromise finished elsewhere, as the services' futures do. Each continuation is bound to a
 * QObject and must not run once that object is gone. Outcomes are read through errorOf, valueOf
 * and awaitFinished, so a value, a failure and a cancellation can each be told apart.
 */
#include "core/Async.h"
#include "support/Futures.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QPromise>
#include <QtConcurrent>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

// The two kinds SampleError can take, told apart by description() and by equality.
enum class SampleKind { refused, broken };

class SampleError : public KindedError<SampleError, SampleKind> {
public:
    // A refusal carries its status as the error's number.
    static SampleError refused(int status) { return SampleError(Kind::refused, status); }
    // A broken error carries its reason as text, with the number 0.
    static SampleError broken(const QString& why) { return SampleError(Kind::broken, 0, why); }
    // For example refused(429) reads "Refused (429)", while broken("x") reads just "x".
    QString description() const override {
        return kind() == Kind::refused ? QStringLiteral("Refused (%1)").arg(number()) : text();
    }

private:
    using KindedError::KindedError;
};

// A failure of another service's class.
class ForeignError : public QException {
public:
    // Its what() text, "disk", is what the chain turns into broken("disk").
    const char* what() const noexcept override { return "disk"; }
    // raise() and clone() let QFuture rethrow this exception on the thread that waits for the
    // result.
    void raise() const override { throw *this; }
    ForeignError* clone() const override { return new ForeignError(*this); }
};

// A future that ends later, on a worker thread, as the services' do.
template <typename T> QFuture<T> later(T value) {
    // The value is copied into the task, so its result comes from a worker thread.
    return QtConcurrent::run([value] { return value; });
}

// Fixes the error type to SampleError and passes the caller's location, so a failure is reported
// at the test's line.
template <typename T>
std::optional<SampleError>
errorOf(QFuture<T> future, const std::source_location& where = std::source_location::current()) {
    return failureOf<SampleError>(std::move(future), where);
}

} // namespace

// Equality compares more than the kind: the status for refused and the text for broken.
TEST(ErrorsTest, AKindedErrorTravelsThroughAFutureAsItsOwnClass) {
    const SampleError sent = SampleError::refused(429);
    const std::optional<SampleError> received = errorOf(failedFuture<int>(sent));
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, sent);
    EXPECT_EQ(received->description(), "Refused (429)");
    EXPECT_FALSE(SampleError::refused(429) == SampleError::refused(500));
    EXPECT_FALSE(SampleError::broken("a") == SampleError::broken("b"));
}

TEST(AsyncTest, ValueOfGivesTheValueOrNothing) {
    EXPECT_EQ(valueOf(readyFuture(7)), 7);
    EXPECT_EQ(valueOf(failedFuture<int>(SampleError::broken("x"))), std::nullopt);
    // A promise finished without a result gives nothing, the same as a failure.
    QPromise<int> cancelled;
    cancelled.start();
    cancelled.finish(); // ended without a result
    EXPECT_EQ(valueOf(cancelled.future()), std::nullopt);
}

TEST(AsyncTest, ValueOrFailEndsThePromiseWithTheFailureOrTheCancellation) {
    {
        QPromise<QString> promise;
        promise.start();
        // A value is returned, and the promise is left unfinished for the caller.
        EXPECT_EQ(valueOrFail(readyFuture(3), promise, SampleError::broken("cancelled")), 3);
        EXPECT_FALSE(promise.future().isFinished());
    }
    {
        QPromise<QString> promise;
        promise.start();
        // A failure ends the promise with that same error, and nothing is returned.
        EXPECT_EQ(valueOrFail(failedFuture<int>(SampleError::refused(1)), promise,
                              SampleError::broken("cancelled")),
                  std::nullopt);
        EXPECT_EQ(errorOf(promise.future()), SampleError::refused(1));
    }
    {
        QPromise<int> source;
        source.start();
        source.finish();
        QPromise<QString> promise;
        promise.start();
        // A source with no result ends the promise with the error passed in as the cancellation.
        EXPECT_EQ(valueOrFail(source.future(), promise, SampleError::broken("cancelled")),
                  std::nullopt);
        EXPECT_EQ(errorOf(promise.future()), SampleError::broken("cancelled"));
    }
}

TEST(AsyncTest, WhenDoneContinuesOnlyWhileItsContextLives) {
    auto context = std::make_unique<QObject>();
    int seen = 0;
    // The continuation gets the ended future and returns a future of its own, which done follows.
    QFuture<void> done = whenDone(later(5), context.get(), [&](const QFuture<int>& ended) {
        seen = ended.result();
        return readyFuture();
    });
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(seen, 5);

    seen = 0;
    QPromise<int> pending;
    pending.start();
    done = whenDone(pending.future(), context.get(), [&](const QFuture<int>&) {
        seen = 1;
        return readyFuture();
    });
    // The context is destroyed while the source is still pending; done still finishes, but the
    // continuation never runs.
    context.reset();
    pending.addResult(9);
    pending.finish();
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(seen, 0);
}

TEST(AsyncTest, AChainPassesValuesOnAndEndsWithTheFirstFailure) {
    QObject context;
    // Turns a failure of another class into broken with the failure's text, so ForeignError
    // becomes broken("disk").
    const auto unexpected = [](const QString& what) { return SampleError::broken(what); };
    const auto twice = [](int value) { return later(value * 2); };
    struct Case {
        const char* name;
        QFuture<int> source;
        std::function<QFuture<int>(int)> next;
        std::optional<int> value;
        std::optional<SampleError> error;
    };
    const Case cases[] = {
        {"both steps", later(4), twice, 8, std::nullopt},
        {"the first fails", failedFuture<int>(SampleError::refused(401)), twice, std::nullopt,
         SampleError::refused(401)},
        {"the second fails", later(4),
         [](int) { return failedFuture<int>(SampleError::refused(500)); }, std::nullopt,
         SampleError::refused(500)},
        {"next throws", later(4), [](int) -> QFuture<int> { throw SampleError::broken("thrown"); },
         std::nullopt, SampleError::broken("thrown")},
        {"a foreign failure", QtConcurrent::run([]() -> int { throw ForeignError(); }), twice,
         std::nullopt, SampleError::broken("disk")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is 8 for later(4) doubled; otherwise it fails with the first error, including
        // one thrown by next itself.
        QFuture<int> chained = chainAs<SampleError, int>(c.source, &context, c.next, unexpected);
        EXPECT_EQ(errorOf(chained), c.error);
        if (c.value) {
            EXPECT_EQ(chained.result(), *c.value);
        }
    }
    // relayAs maps a value with a plain function rather than one that returns a future: 3 becomes
    // "3".
    QFuture<QString> relayed = relayAs<SampleError, QString>(
        later(3), &context, [](int value) { return QString::number(value); }, unexpected);
    EXPECT_EQ(errorOf(relayed), std::nullopt);
    EXPECT_EQ(relayed.result(), "3");
}

// A future ended on a worker thread reaches its continuation as
// QFuture::then would hand it on: a value, a failure (to the result, or to
// a continuation that takes the future), a cancellation (no call at all);
// and never a context that has gone.
TEST(AsyncTest, AContinuationSeesHowItsFutureEndedElsewhere) {
    QObject context;
    const auto failing = [] {
        return QtConcurrent::run([]() -> int { throw SampleError::refused(503); });
    };
    // The promise cancels its own future, so it ends with no result and no exception.
    const auto cancelled = [] {
        return QtConcurrent::run([](QPromise<int>& promise) { promise.future().cancel(); });
    };
    // Tells a failure from a cancellation: only a failure throws from waitForFinished.
    const auto failed = [](QFuture<int> future) {
        try {
            future.waitForFinished();
        } catch (...) {
            return true;
        }
        return false;
    };
    // Ended on a worker thread once the context has gone.
    QPromise<int> pending;
    pending.start();
    struct Case {
        const char* name;
        QFuture<int> source;
        bool takesFuture;
        bool contextGone;
        bool runs;
        std::optional<int> value;
        std::optional<SampleError> error;
        bool cancelled;
    };
    const Case cases[] = {
        {"a value", later(4), false, false, true, 5, std::nullopt, false},
        {"a failure", failing(), false, false, false, std::nullopt, SampleError::refused(503),
         false},
        {"a failure, to the future's taker", failing(), true, false, true, -1, std::nullopt, false},
        {"a cancellation", cancelled(), false, false, false, std::nullopt, std::nullopt, true},
        {"a cancellation, to the future's taker", cancelled(), true, false, false, std::nullopt,
         std::nullopt, true},
        {"a context gone", pending.future(), false, true, false, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = std::make_unique<QObject>();
        // Only the last case binds to an owner that is then destroyed; the others use the context
        // that lives throughout.
        QObject* target = c.contextGone ? owner.get() : &context;
        bool ranOnGuiThread = false;
        int runs = 0;
        QFuture<int> continued;
        if (c.takesFuture) {
            continued = continueOn(c.source, target, [&](QFuture<int> ended) {
                ++runs;
                ranOnGuiThread = QThread::currentThread() == context.thread();
                // A taker of the future sees the failure itself and answers -1; a value taker is
                // skipped on failure.
                return errorOf(ended) ? -1 : ended.result() + 1;
            });
        } else {
            continued = continueOn(c.source, target, [&](int value) {
                ++runs;
                ranOnGuiThread = QThread::currentThread() == context.thread();
                return value + 1;
            });
        }
        if (c.contextGone) {
            owner.reset();
            // Finished from a separate thread and joined, so the source ends elsewhere after the
            // context is already gone.
            std::thread([&] {
                pending.addResult(4);
                pending.finish();
            }).join();
        }
        awaitFinished(continued);
        EXPECT_EQ(runs, c.runs ? 1 : 0);
        EXPECT_EQ(ranOnGuiThread, c.runs);
        // Cancelled but not failed: a failure can also leave the future marked as cancelled.
        EXPECT_EQ(continued.isCanceled() && !failed(continued), c.cancelled);
        if (c.contextGone) {
            // A gone context fails the continued future with ContextGoneError, rather than leaving
            // it empty.
            EXPECT_THROW(continued.waitForFinished(), ContextGoneError);
        } else if (!c.cancelled) {
            EXPECT_EQ(errorOf(continued), c.error);
        }
        EXPECT_EQ(valueOf(continued), c.value);
    }
}

// A future that gives a future ends as the one given does, or as the giver
// did when it gave none.
TEST(AsyncTest, AnUnwrappedFutureEndsAsTheInnerOne) {
    // An outer future, ended on a worker thread, whose value is the inner future.
    const auto given = [](QFuture<int> inner) { return later(inner); };
    struct Case {
        const char* name;
        QFuture<QFuture<int>> outer;
        std::optional<int> value;
        std::optional<SampleError> error;
        bool cancelled;
    };
    const Case cases[] = {
        {"a value", given(later(7)), 7, std::nullopt, false},
        {"the inner one fails", given(failedFuture<int>(SampleError::refused(500))), std::nullopt,
         SampleError::refused(500), false},
        {"the outer one fails",
         QtConcurrent::run([]() -> QFuture<int> { throw SampleError::broken("outer"); }),
         std::nullopt, SampleError::broken("outer"), false},
        {"the inner one is cancelled",
         given(QtConcurrent::run([](QPromise<int>& p) { p.future().cancel(); })), std::nullopt,
         std::nullopt, true},
        {"the outer one is cancelled",
         QtConcurrent::run([](QPromise<QFuture<int>>& p) { p.future().cancel(); }), std::nullopt,
         std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFuture<int> future = unwrapped(c.outer);
        awaitFinished(future);
        EXPECT_EQ(valueOf(future), c.value);
        if (c.cancelled) {
            EXPECT_TRUE(future.isCanceled());
            // A cancellation is not rethrown as an error.
            EXPECT_NO_THROW(future.waitForFinished());
        } else {
            EXPECT_EQ(errorOf(future), c.error);
        }
    }
}

// Work on another thread that ends just as its continuation is attached:
// the continuation runs once, with the work's value (QFuture::then alone
// ran it a second time now and then, into a crash: most runs of this case
// crashed so). The end meets the attaching at a different moment in each
// round.
TEST(AsyncTest, AContinuationAttachedAsWorkEndsElsewhereRunsOnce) {
    QObject context;
    constexpr int rounds = 3000;
    // One promise per round, all made up front, so the worker can index them without locking.
    std::vector<QPromise<int>> promises(rounds);
    // Handshake counters starting at -1: started is the round the main thread has begun, ended the
    // round the worker has finished.
    std::atomic<int> started = -1;
    std::atomic<int> ended = -1;
    std::thread worker([&] {
        for (int round = 0; round < rounds; ++round) {
            // The worker finishes a round only after the main thread has started it.
            while (started.load() < round) {
            }
            promises[round].addResult(round);
            promises[round].finish();
            ended = round;
        }
    });
    int runs = 0;
    qint64 sum = 0;
    qint64 expected = 0;
    for (int round = 0; round < rounds; ++round) {
        promises[round].start();
        started = round;
        // The spin length is round % 2000, 0 to 1999 spins; round 2500 spins 500 times, which
        // moves the attaching against the worker's finish.
        for (int spin = 0; spin < round % 2000; spin = spin + 1) {
            // A compiler-only fence in each spin, so the delay loop is kept.
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        whenFinished(
            promises[round].future(), &context,
            [&](int value) {
                ++runs;
                sum += value;
            },
            [](const QString&) {});
        // Each round ends only once the worker has finished it, so rounds never overlap.
        while (ended.load() < round) {
        }
        // Each round's value is its index, so the sum over 3000 rounds is 2999 × 3000 / 2 =
        // 4498500.
        expected += round;
    }
    worker.join();
    // Continuations are delivered to the context's thread, so they are counted only once they
    // arrive.
    ASSERT_TRUE(waitUntil([&] { return runs >= rounds; })) << runs << " of " << rounds << " ran";
    // Posted work is drained first, so a second run of any continuation would show in the count.
    ASSERT_TRUE(waitForPostedWork());
    EXPECT_EQ(runs, rounds);
    EXPECT_EQ(sum, expected);
}
