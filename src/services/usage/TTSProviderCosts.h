#pragma once

#include "models/voices/Voice.h"

#include <QString>

#include <optional>

// The fixed price table of the speech services, in US dollars per 1,000
// characters, and the cost arithmetic in whole cents.
class TTSProviderCosts {
public:
    TTSProviderCosts() = delete;

    // Provider and model are compared in lower case.
    static double costPerKChars(const QString& provider, const std::optional<QString>& model,
                                VoiceTier tier);

    // The cost of `characters` at `pricePerKChars`, in whole cents with the
    // fraction dropped. Worked out in whole numbers so that 11,000 characters
    // at 0.030 come to 33 cents exactly.
    static qint64 costCents(qint64 characters, double pricePerKChars);
};
