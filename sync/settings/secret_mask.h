// The text a front end shows for a stored secret (the proxy password): it
// tells that one is set and never carries it. A front end that gets the
// mask back in a change keeps the stored secret as it is.
//
// Threads: pure functions.
#pragma once

#include <string>

inline constexpr char kSecretMask[] = "********";

// The mask for a stored secret; empty when none is stored.
inline std::string MaskSecret(const std::string& stored) {
    return stored.empty() ? std::string() : std::string(kSecretMask);
}

// A value sent back unchanged from a form that showed the mask.
inline bool IsSecretMask(const std::string& text) {
    return text == kSecretMask;
}
