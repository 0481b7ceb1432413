#include "core/Async.h"
#include "support/Futures.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QPromise>
#include <QtConcurrent>

#include <memory>
#include <optional>

namespace {

enum class SampleKind { refused, broken };

class SampleError : public KindedError<SampleError, SampleKind> {
public:
    static SampleError refused(int status) { return SampleError(Kind::refused, status); }
    static SampleError broken(const QString& why) { return SampleError(Kind::broken, 0, why); }
    QString description() const override {
        return kind() == Kind::refused ? QStringLiteral("Refused (%1)").arg(number()) : text();
    }

private:
    using KindedError::KindedError;
};

// A failure of another service's class.
class ForeignError : public QException {
public:
    const char* what() const noexcept override { return "disk"; }
    void raise() const override { throw *this; }
    ForeignError* clone() const override { return new ForeignError(*this); }
};

// A future that ends later, on a worker thread, as the services' do.
template <typename T> QFuture<T> later(T value) {
    return QtConcurrent::run([value] { return value; });
}

template <typename T>
std::optional<SampleError>
errorOf(QFuture<T> future, const std::source_location& where = std::source_location::current()) {
    return failureOf<SampleError>(std::move(future), where);
}

} // namespace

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
    QPromise<int> cancelled;
    cancelled.start();
    cancelled.finish(); // ended without a result
    EXPECT_EQ(valueOf(cancelled.future()), std::nullopt);
}

TEST(AsyncTest, ValueOrFailEndsThePromiseWithTheFailureOrTheCancellation) {
    {
        QPromise<QString> promise;
        promise.start();
        EXPECT_EQ(valueOrFail(readyFuture(3), promise, SampleError::broken("cancelled")), 3);
        EXPECT_FALSE(promise.future().isFinished());
    }
    {
        QPromise<QString> promise;
        promise.start();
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
        EXPECT_EQ(valueOrFail(source.future(), promise, SampleError::broken("cancelled")),
                  std::nullopt);
        EXPECT_EQ(errorOf(promise.future()), SampleError::broken("cancelled"));
    }
}

TEST(AsyncTest, WhenDoneContinuesOnlyWhileItsContextLives) {
    auto context = std::make_unique<QObject>();
    int seen = 0;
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
    context.reset();
    pending.addResult(9);
    pending.finish();
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(seen, 0);
}

TEST(AsyncTest, AChainPassesValuesOnAndEndsWithTheFirstFailure) {
    QObject context;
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
        QFuture<int> chained = chainAs<SampleError, int>(c.source, &context, c.next, unexpected);
        EXPECT_EQ(errorOf(chained), c.error);
        if (c.value) {
            EXPECT_EQ(chained.result(), *c.value);
        }
    }
    QFuture<QString> relayed = relayAs<SampleError, QString>(
        later(3), &context, [](int value) { return QString::number(value); }, unexpected);
    EXPECT_EQ(errorOf(relayed), std::nullopt);
    EXPECT_EQ(relayed.result(), "3");
}
