// Four-part version numbers (the system's own and those that peers announce) and
// the operating system's description as uname gives it. Plain values; no shared
// state, so safe on any thread.
#pragma once

#include <cstdint>
#include <string>

class Version {
public:
    Version() = default;
    Version(int32_t major, int32_t minor, int32_t build, int32_t revision);
    // Reads "%d.%d.%d.%d"; missing parts stay 0, text that does not start with a
    // number gives 0.0.0.0.
    explicit Version(const char* text);

    void Clear();
    // Packed form major << 24 | minor << 16 | build. The revision is left as it is.
    void FromPacked(uint32_t packed);
    uint32_t ToPacked() const;
    // The first `parts` parts (1 to 4) joined by '.'; any other count is a
    // programming error and gives an empty text.
    std::string ToString(int parts) const;

    bool operator<(const Version& other) const;
    bool operator>(const Version& other) const;
    bool operator==(const Version& other) const;

    static Version GetCurrent();
    static Version GetCurrentFull();

    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
    int32_t revision = 0;
};

// The operating system as uname describes it (the node name is left out on
// purpose: it would identify the machine in reports).
class OSInfo {
public:
    OSInfo();
    virtual ~OSInfo() = default;

    const std::string& GetSystemName() const { return system_name_; }
    const std::string& GetRelease() const { return release_; }
    const std::string& GetVersion() const { return version_; }
    const std::string& GetMachine() const { return machine_; }

private:
    std::string system_name_;
    std::string release_;
    std::string version_;
    std::string machine_;
};
