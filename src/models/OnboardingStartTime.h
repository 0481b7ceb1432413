#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// "onboardingStartTime": when onboarding mode began. The onboarding window
// writes and removes it; the read-aloud shortcut reads it to end a mode that
// has been on too long. Both go through here so they agree on its form.
namespace OnboardingStartTime {

inline const QString key = QStringLiteral("onboardingStartTime");

void store(const QDateTime& when);
// None when absent or not a date.
std::optional<QDateTime> read();
void clear();

} // namespace OnboardingStartTime
