/*
 * Builds, compares, packs and prints four-part version numbers, and fills the system description
 * from uname. The comparison operators all go through one tuple of the four parts, so they agree
 * on the order. The packed form has room for three parts, and FromPacked restores what ToPacked
 * was given as long as each part fits its field.
 */
#include "sync/util/version.h"

#include <sys/utsname.h>

#include <cstdio>
#include <tuple>

#include "sync/logging/pnlog.h"

namespace {
constexpr int32_t kMajor = 3;
constexpr int32_t kMinor = 1;
constexpr int32_t kBuild = 2;
constexpr int32_t kRevision = 1076;

// The casts make the order unsigned: a part of -1 becomes 0xFFFFFFFF and sorts last. Major is
// compared first, so 3.1.2.1076 is below 3.2.0.0.
auto AsUnsigned(const Version& v) {
    return std::make_tuple(static_cast<uint32_t>(v.major), static_cast<uint32_t>(v.minor),
                           static_cast<uint32_t>(v.build), static_cast<uint32_t>(v.revision));
}
}  // namespace

Version::Version(int32_t major_part, int32_t minor_part, int32_t build_part, int32_t revision_part)
    : major(major_part), minor(minor_part), build(build_part), revision(revision_part) {}

Version::Version(const char* text) {
    // The parts start at 0 and sscanf stops at the first one that does not match, so "3.1" gives
    // 3.1.0.0. A null text leaves 0.0.0.0.
    if (text) sscanf(text, "%d.%d.%d.%d", &major, &minor, &build, &revision);
}

void Version::Clear() {
    major = minor = build = revision = 0;
}

void Version::FromPacked(uint32_t packed) {
    major = static_cast<int32_t>(packed >> 24);
    minor = static_cast<int32_t>((packed >> 16) & 0xFF);
    // The build owns the whole low 16 bits: cutting it to 8 bits turned build
    // 1076 into 52.
    build = static_cast<int32_t>(packed & 0xFFFF);
}

// 3.1.2 packs to 0x03010002. The masks keep a large minor or build out of the field above it.
uint32_t Version::ToPacked() const {
    return static_cast<uint32_t>(major) << 24 | (static_cast<uint32_t>(minor) & 0xFF) << 16 |
           (static_cast<uint32_t>(build) & 0xFFFF);
}

std::string Version::ToString(int parts) const {
    // The longest text fits: four parts of at most 11 characters, three dots and the NUL make 48.
    char buffer[64];
    switch (parts) {
        case 1:
            snprintf(buffer, sizeof buffer, "%d", major);
            break;
        case 2:
            snprintf(buffer, sizeof buffer, "%d.%d", major, minor);
            break;
        case 3:
            snprintf(buffer, sizeof buffer, "%d.%d.%d", major, minor, build);
            break;
        case 4:
            snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", major, minor, build, revision);
            break;
        default:
            SOFT_ASSERT(false);
            return std::string();
    }
    return buffer;
}

bool Version::operator<(const Version& other) const {
    return AsUnsigned(*this) < AsUnsigned(other);
}
bool Version::operator>(const Version& other) const {
    return AsUnsigned(other) < AsUnsigned(*this);
}
bool Version::operator==(const Version& other) const {
    return AsUnsigned(*this) == AsUnsigned(other);
}

// The revision is 0 here, so this value sorts below GetCurrentFull and is not equal to it.
Version Version::GetCurrent() {
    return Version(kMajor, kMinor, kBuild, 0);
}
Version Version::GetCurrentFull() {
    return Version(kMajor, kMinor, kBuild, kRevision);
}

OSInfo::OSInfo() {
    struct utsname names {};
    if (uname(&names) != 0) {
        SOFT_ASSERT(false);
        system_name_ = release_ = version_ = machine_ = "unknown";
        return;
    }
    system_name_ = names.sysname;
    release_ = names.release;
    version_ = names.version;
    machine_ = names.machine;
}
