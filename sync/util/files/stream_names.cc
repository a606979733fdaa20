#include "sync/util/files/stream_names.h"

namespace {

constexpr char kUserPrefix[] = "user.";
constexpr size_t kUserPrefixLength = sizeof kUserPrefix - 1;

bool HasUserPrefix(const std::string& name) {
    return name.compare(0, kUserPrefixLength, kUserPrefix) == 0;
}

}  // namespace

std::string StreamNameToUserAttribute(const std::string& stream_name) {
    return HasUserPrefix(stream_name) ? stream_name.substr(kUserPrefixLength) : stream_name;
}

std::string UserAttributeToStreamName(const std::string& listed_name) {
    return HasUserPrefix(listed_name) ? kUserPrefix + listed_name : listed_name;
}
