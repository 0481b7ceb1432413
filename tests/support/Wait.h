#pragma once

#include <functional>

// Runs the event loop until the predicate holds or the time is up; returns
// whether it held. Never sleeps for a fixed time.
bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = 5000);
