#pragma once

#include "core/Async.h"
#include "services/account/SupabaseService.h"
#include "support/FakeGateway.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QFuture>

// A test with a fake gateway that SUPABASE_URL (with a trailing slash, as
// people write it) and SUPABASE_KEY point at.
class GatewayTest : public IsolatedTest {
protected:
    using Form = SupabaseService::EventForm;

    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(gateway.server().isListening());
        setEnv("SUPABASE_URL", (gateway.baseUrl() + "/").toUtf8());
        setEnv("SUPABASE_KEY", gateway.key().toUtf8());
    }

    // The shared client, giving up on a silent gateway quickly.
    static SupabaseService* quickService() {
        BackendLimits limits;
        limits.idleMs = 2000;
        limits.totalMs = 3000;
        SupabaseService& service = SupabaseService::shared();
        service.setLimits(limits);
        return &service;
    }

    // A new event's key and time, as the sync engine gives them.
    static SupabaseService::EventStamp newStamp() {
        return {QUuid::createUuid(), QDateTime(QDate(2026, 11, 28), QTime(9, 30, 15), Qt::UTC)};
    }

    template <typename T> static T valueWhenDone(QFuture<T> future) {
        if (!waitUntil([&] { return future.isFinished(); }) || future.resultCount() == 0) {
            ADD_FAILURE() << "the call did not end with a value";
            return T();
        }
        return future.result();
    }
    static void waitFor(QFuture<void> future) {
        EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
    }

    FakeGateway gateway;
};
