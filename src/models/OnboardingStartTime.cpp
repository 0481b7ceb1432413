/*
 * Stores, reads and removes the onboarding start time under one key in UserDefaults::standard().
 * read gives a value only when the stored variant is a valid QDateTime.
 */
#include "models/OnboardingStartTime.h"

#include "platform/UserDefaults.h"

#include <QVariant>

namespace OnboardingStartTime {

void store(const QDateTime& when) {
    UserDefaults::standard().set(key, when);
}

std::optional<QDateTime> read() {
    const QVariant stored = UserDefaults::standard().value(key);
    if (stored.typeId() != QMetaType::QDateTime || !stored.toDateTime().isValid()) {
        return std::nullopt;
    }
    return stored.toDateTime();
}

void clear() {
    UserDefaults::standard().remove(key);
}

} // namespace OnboardingStartTime
