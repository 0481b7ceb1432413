#pragma once

#include <optional>

// Enumerations with raw values: EnumCases<E>::all lists the cases in
// declaration order, and an overload rawValue(E) gives each case's raw value.
template <typename E> struct EnumCases;

template <typename E> constexpr const auto& allCases() {
    return EnumCases<E>::all;
}

// The case whose raw value is exactly `raw` (no nearest match, case-sensitive).
template <typename E, typename Raw> std::optional<E> fromRawValue(const Raw& raw) {
    for (E candidate : allCases<E>()) {
        if (rawValue(candidate) == raw) {
            return candidate;
        }
    }
    return std::nullopt;
}
