#include "core/Singletons.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QtConcurrent>

#include <atomic>

namespace {

std::atomic<bool> pooledWorkFinished{false};
std::atomic<bool> pooledServiceDestroyedEarly{false};

struct PooledService {
    ~PooledService() { pooledServiceDestroyedEarly = !pooledWorkFinished.load(); }
    std::atomic<int> uses{0};
};

} // namespace

// A worker still using a service when the services go (a keyring read that
// outlives the request that started it, at quit or between tests) is let
// finish first.
TEST(SingletonsTest, ServicesOutliveTheWorkStillUsingThem) {
    Singletons::destroyAll();
    pooledWorkFinished = false;
    std::atomic<bool> started{false};
    QFuture<void> work = QtConcurrent::run([&started] {
        PooledService& service = Singletons::get<PooledService>();
        started = true;
        // Long enough for the services to go meanwhile, were they not waiting.
        QThread::msleep(100);
        ++service.uses;
        pooledWorkFinished = true;
    });
    while (!started) {
        QThread::yieldCurrentThread();
    }
    Singletons::destroyAll();
    EXPECT_FALSE(Singletons::exists<PooledService>());
    EXPECT_FALSE(pooledServiceDestroyedEarly);
    work.waitForFinished();
}
