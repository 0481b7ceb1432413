#pragma once

#include <functional>

class QObject;

// The GUI thread's queue: work posted here runs in FIFO order on the GUI
// thread. Posted work is dropped if the context object is destroyed first.
namespace MainThread {
bool isCurrent();
void post(std::function<void()> work);
void post(QObject* context, std::function<void()> work);
void postAfter(int milliseconds, std::function<void()> work);
void postAfter(int milliseconds, QObject* context, std::function<void()> work);
} // namespace MainThread
