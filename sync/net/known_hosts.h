// A folder's list of known hosts: addresses the folder tries directly, besides
// the other ways of finding peers. Switched on or off as a whole.
//
// Threads: changed and read under the core lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class KnownHosts {
public:
    using Host = std::pair<std::string, int32_t>;

    void SetEnabled(bool enabled) { enabled_ = enabled; }
    bool IsEnabled() const { return enabled_; }
    void Clear() { hosts_.clear(); }
    void Add(const std::string& host, int32_t port) { hosts_.emplace_back(host, port); }
    const std::vector<Host>& GetHosts() const { return hosts_; }

private:
    bool enabled_ = false;
    std::vector<Host> hosts_;
};
