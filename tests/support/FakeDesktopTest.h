/*
 * Gives each test a FakeDesktop and a FakePermissionProbe, installed after the isolated setup,
 * with pointers kept for checks.
 */
#pragma once

#include "platform/Desktop.h"
#include "platform/PermissionProbe.h"
#include "support/DesktopFakes.h"
#include "support/TestEnvironment.h"
#include "support/test_helpers.h"

// A test whose alerts and permission answers come from fakes.
class FakeDesktopTest : public IsolatedTest {
protected:
    // The base setup runs first, then the fakes go in.
    void SetUp() override {
        IsolatedTest::SetUp();
        desktop = &installFake<Desktop, FakeDesktop>();
        probe = &installFake<PermissionProbe, FakePermissionProbe>();
    }

    FakeDesktop* desktop = nullptr;
    FakePermissionProbe* probe = nullptr;
};
