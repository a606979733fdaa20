#include "sync/util/net/network_validators.h"

#include <net/if.h>

#include <initializer_list>

namespace {

constexpr int kAccepted = 0;
constexpr int kNotAllowed = 4;

int OneOf(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (text == word) return kAccepted;
    }
    return kNotAllowed;
}

}  // namespace

int ValidateCongestionName(const std::string& text) {
    return OneOf(text, {"wan", "const", "cubic", "linear"});
}

int ValidateInterfaceName(const std::string& text) {
    // The empty text is the setting's default: bind to no particular interface.
    if (text.empty()) return kAccepted;
    if (text.size() >= IF_NAMESIZE || text.find('\0') != std::string::npos) return kNotAllowed;
    return if_nametoindex(text.c_str()) != 0 ? kAccepted : kNotAllowed;
}

int ValidateTrackerMode(const std::string& text) {
    return OneOf(text, {"lb", "ha"});
}
