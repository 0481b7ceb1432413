#pragma once

#include "support/FakeDesktopTest.h"

namespace questions {

// A test whose desktop has a microphone and the speech model, and whose
// alerts are recorded.
class PermittedTest : public FakeDesktopTest {
protected:
    void SetUp() override {
        FakeDesktopTest::SetUp();
        probe->audioInput = true;
        probe->speechModel = true;
    }
};

} // namespace questions
