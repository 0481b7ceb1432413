#pragma once

#include <functional>

// Runs the event loop until the predicate holds or the time is up; returns
// whether it held. Never sleeps for a fixed time. The default limit is
// generous: it is reached only when something is wrong, and a busy machine
// (two cores, sanitizers, tests in parallel) must not fail a test.
bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = 20000);

// Runs the GUI thread's queue until everything posted to it before this call
// (MainThread::post, queued signals) has run: what the code decided on in
// posted work has then happened. Returns whether it got there.
bool waitForPostedWork(int timeoutMs = 20000);
