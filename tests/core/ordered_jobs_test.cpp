/*
 * Tests OrderedJobs<int, JobError>::run through a harness whose start callback returns a future
 * backed by a QPromise that the test settles by hand. This lets jobs end in any order while the
 * harness watches what the runner starts, delivers, discards and reports. Jobs records every
 * callback into public lists and counters. succeed and fail settle one pending promise and then
 * process events, so the runner has reacted before the next check. The three tests cover these
 * rules: at most `limit` jobs run at once, and results arrive in index order; the first failure is
 * reported once, cancels once, and discards results held or still arriving; zero jobs finish at
 * once.
 */
#include "core/OrderedJobs.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QPromise>

#include <memory>

namespace {

enum class JobErrorKind { failed };

// Minimal error type with one kind. failed passes Kind::failed, 0 and the message to the inherited
// constructor, and description returns the text that the failed callback records.
class JobError : public KindedError<JobError, JobErrorKind> {
public:
    static JobError failed(const QString& why) { return JobError(Kind::failed, 0, why); }
    QString description() const override { return text(); }

private:
    using KindedError::KindedError;
};

// Jobs the test ends one by one, in any order, and what the runner did.
class Jobs {
public:
    // run is called in the constructor, so jobs started straight away are already in `started`
    // when it returns, as the tests check. Every callback captures this, so a Jobs object must
    // outlive the runner's work.
    explicit Jobs(qsizetype count, int limit) {
        OrderedJobs<int, JobError>::run(
            count, limit, &context,
            {
                .start =
                    [this](qsizetype index) {
                        started.append(index);
                        // The promise is shared so it outlives this lambda; it stays in `promises`
                        // until end() takes it out.
                        auto promise = std::make_shared<QPromise<int>>();
                        // A started promise gives a future that is running but not finished, so
                        // the runner waits for the test to settle it.
                        promise->start();
                        promises.insert(index, promise);
                        ++running;
                        // maxRunning is the highest count of jobs open at once, which the first
                        // test compares with the limit.
                        maxRunning = std::max(maxRunning, running);
                        return promise->future();
                    },
                .deliver =
                    [this](qsizetype index, int result) {
                        delivered.append({index, result});
                    },
                .finished = [this] { ++finished; },
                .failed = [this](const JobError& error) { failures.append(error.description()); },
                .cancel = [this] { ++cancelled; },
                .discard = [this](int result) { discarded.append(result); },
                .unexpected = [](const QString& message) { return JobError::failed(message); },
            });
    }

    // Ends job `index` with its index times ten, or with a failure.
    void succeed(qsizetype index) {
        // A result of index times ten lets every delivered pair name its job, matching what
        // inOrder builds.
        end(index, [index](QPromise<int>& p) { p.addResult(index * 10); });
    }
    void fail(qsizetype index) {
        // The exception travels through the future; the runner turns it into the failed callback,
        // whose description the tests expect to read "job failed".
        end(index, [](QPromise<int>& p) { p.setException(JobError::failed("job failed")); });
    }

    QObject context;
    QList<qsizetype> started;
    QList<QPair<qsizetype, int>> delivered;
    QList<QString> failures;
    QList<int> discarded;
    int finished = 0;
    int cancelled = 0;
    int running = 0;
    int maxRunning = 0;

private:
    template <typename Fn> void end(qsizetype index, Fn fn) {
        // Inside this void template the ASSERT returns from end() only, so nothing is settled for
        // a job that never started.
        ASSERT_TRUE(promises.contains(index)) << "job " << index << " never started";
        // take() removes the promise, so ending the same job twice trips the assertion above.
        const std::shared_ptr<QPromise<int>> promise = promises.take(index);
        fn(*promise);
        // The count drops before finish(). If the runner starts the next job as this promise
        // finishes, that start's increment then sees the lowered count, and maxRunning never reads
        // limit plus one.
        --running;
        promise->finish();
        // The runner hears of it on this thread, through the event loop
        // at the latest.
        QCoreApplication::processEvents();
    }

    QHash<qsizetype, std::shared_ptr<QPromise<int>>> promises;
};

// Builds the expected delivered pairs, e.g. {0, 1} gives (0, 0) and (1, 10).
QList<QPair<qsizetype, int>> inOrder(std::initializer_list<qsizetype> indexes) {
    QList<QPair<qsizetype, int>> result;
    for (const qsizetype index : indexes) {
        result.append({index, static_cast<int>(index * 10)});
    }
    return result;
}

} // namespace

// Trace with 6 jobs and a limit of 3: jobs 0 to 2 start. Ending job 2 frees a slot, so job 3
// starts, but nothing is delivered while job 0 is open. Ending job 0 then delivers 0 to 3 in one
// go, and finished fires once after job 5.
TEST(OrderedJobsTest, HandsResultsOnInOrderWithAtMostTheLimitRunning) {
    Jobs jobs(6, 3);
    EXPECT_EQ(jobs.started, (QList<qsizetype>{0, 1, 2}));

    jobs.succeed(2);
    EXPECT_TRUE(jobs.delivered.isEmpty()) << "job 2 waits for jobs 0 and 1";
    EXPECT_EQ(jobs.started, (QList<qsizetype>{0, 1, 2, 3}));
    jobs.succeed(1);
    jobs.succeed(3);
    EXPECT_TRUE(jobs.delivered.isEmpty());
    jobs.succeed(0);
    EXPECT_EQ(jobs.delivered, inOrder({0, 1, 2, 3}));
    jobs.succeed(5);
    jobs.succeed(4);
    EXPECT_EQ(jobs.delivered, inOrder({0, 1, 2, 3, 4, 5}));

    EXPECT_EQ(jobs.started, (QList<qsizetype>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(jobs.maxRunning, 3);
    EXPECT_EQ(jobs.finished, 1);
    EXPECT_EQ(jobs.cancelled, 0);
    EXPECT_TRUE(jobs.failures.isEmpty());
}

// Trace with 8 jobs and a limit of 4: jobs 0 to 3 start. Ending job 0 delivers it and starts job
// 4; ending job 2 holds 20 and starts job 5. Failing job 3 reports once, cancels once and discards
// the held 20. Results 10 and 50 that come later are discarded too, job 4's failure is not
// reported, and finished never fires.
TEST(OrderedJobsTest, TheFirstFailureStopsEverythingAndIsReportedOnce) {
    Jobs jobs(8, 4);
    jobs.succeed(0);
    jobs.succeed(2); // waits for job 1, which then fails
    ASSERT_EQ(jobs.started, (QList<qsizetype>{0, 1, 2, 3, 4, 5}));

    jobs.fail(3);
    EXPECT_EQ(jobs.failures, QList<QString>{"job failed"});
    EXPECT_EQ(jobs.cancelled, 1);
    EXPECT_EQ(jobs.delivered, inOrder({0}));
    EXPECT_EQ(jobs.discarded, QList<int>{20}) << "the result waiting for job 1";

    // What the running jobs still yield is discarded, nothing more starts or
    // is reported.
    jobs.succeed(1);
    jobs.fail(4);
    jobs.succeed(5);
    EXPECT_EQ(jobs.discarded, (QList<int>{20, 10, 50}));
    EXPECT_EQ(jobs.failures.size(), 1);
    EXPECT_EQ(jobs.delivered.size(), 1);
    EXPECT_EQ(jobs.started.size(), 6);
    EXPECT_EQ(jobs.finished, 0);
}

TEST(OrderedJobsTest, NoJobsFinishAtOnce) {
    // With zero jobs, finished fires inside run itself, before the constructor returns.
    Jobs jobs(0, 4);
    EXPECT_EQ(jobs.finished, 1);
    EXPECT_TRUE(jobs.started.isEmpty());
}
