/*
 * Checks a setting's text against a fixed word list through OneOf, whose comparison is exact and
 * case-sensitive, so "Cubic" or an empty text gives 4.
 */
#include "sync/util/net/network_validators.h"

#include <initializer_list>

namespace {

constexpr int kValidatorAccepted = 0;
constexpr int kNotAllowed = 4;

int OneOf(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (text == word) return kValidatorAccepted;
    }
    return kNotAllowed;
}

}  // namespace

int ValidateCongestionName(const std::string& text) {
    return OneOf(text, {"wan", "const", "cubic", "linear"});
}

int ValidateTrackerMode(const std::string& text) {
    return OneOf(text, {"lb", "ha"});
}
