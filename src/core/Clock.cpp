/*
 * Gives the real wall clock as one static, made on first use.
 */
#include "core/Clock.h"

namespace {

class SystemClock : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

} // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}
