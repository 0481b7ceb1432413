/*
 * Prices speech services from a fixed table in dollars per 1,000 characters, where an OpenAI model
 * name overrides the voice tier, and turns a character count and price into whole cents with
 * integer arithmetic.
 */
#include "services/usage/TTSProviderCosts.h"

#include <cmath>

double TTSProviderCosts::costPerKChars(const QString& provider, const std::optional<QString>& model,
                                       VoiceTier tier) {
    const bool premium = tier == VoiceTier::premium;
    const QString name = provider.toLower();
    if (name == QLatin1String("openai")) {
        // With no model the name is empty, matches neither model, and the tier decides the price.
        const QString modelName = model ? model->toLower() : QString();
        if (modelName == QLatin1String("tts-1")) {
            return 0.015;
        }
        if (modelName == QLatin1String("tts-1-hd")) {
            return 0.030;
        }
        return premium ? 0.030 : 0.015;
    }
    if (name == QLatin1String("azure")) {
        return premium ? 0.024 : 0.016;
    }
    if (name == QLatin1String("google")) {
        return premium ? 0.016 : 0.004;
    }
    if (name == QLatin1String("cartesia")) {
        return 0.025;
    }
    return 0.015; // deepgram and every provider not in the table
}

qint64 TTSProviderCosts::costCents(qint64 characters, double pricePerKChars) {
    // No characters, or a zero, negative, NaN or infinite price, costs nothing.
    if (characters <= 0 || !std::isfinite(pricePerKChars) || pricePerKChars <= 0.0) {
        return 0;
    }
    // cents = characters × price / 10, with the price held exactly in
    // millionths of a dollar: characters × micro / 10,000,000.
    constexpr qint64 divisor = 10'000'000;
    const auto micro = static_cast<qint64>(std::llround(pricePerKChars * 1'000'000.0));
    // Splitting into quotient and remainder keeps the product small for huge counts; 1,500
    // characters at 0.016 give micro 16,000, then 0 + 24,000,000 / 10,000,000 = 2 cents.
    return (characters / divisor) * micro + (characters % divisor) * micro / divisor;
}
