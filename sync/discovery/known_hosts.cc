/*
 * Turns the user's known-hosts text into a list of host and port entries and feeds their addresses
 * to a folder's discovery. A changed setting goes through OnSettingChanged to SetFromText, which
 * empties the list and refills it pair by pair. AddPeersTo is the periodic side: it lets the
 * entries renew their resolution when due, then offers the addresses of those that are resolved.
 * Name lookups finish through a callback that writes into the entry, so an entry cancels its
 * pending request when it is destroyed.
 */
#include "sync/discovery/known_hosts.h"

#include <cctype>
#include <cstring>

#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/net/dns_resolver.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr uint32_t kKnownHostsLogCategory = 1;
constexpr int32_t kMaxPort = 65535;

bool IsSeparator(char c) {
    // strchr also finds the terminator of the set, so a NUL byte counts as a separator. The cast
    // keeps bytes above 127 from reaching isspace as negative values, which it does not accept.
    return std::strchr(",;/\\|!%", c) != nullptr || std::isspace(static_cast<unsigned char>(c));
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The next "host:port" at or after `from`: a host of characters other than
// separators (colons included), the last colon of that run that is followed
// by a digit, and one to five digits. `end` receives where the search goes
// on: after the digits and one separator, when one follows.
bool NextHostPort(const std::string& text, size_t from, std::string* host, int32_t* port,
                  size_t* end) {
    size_t start = from;
    while (start < text.size()) {
        while (start < text.size() && IsSeparator(text[start])) ++start;
        size_t run_end = start;
        while (run_end < text.size() && !IsSeparator(text[run_end])) ++run_end;
        // The greedy host: the last colon of the run that a digit follows.
        for (size_t colon = run_end; colon-- > start + 1;) {
            // With "fe80::1:3838" the search from the right stops at the last colon: host
            // "fe80::1", port 3838. The loop ends before the run's first character, so ":80" has
            // no host and gives no pair.
            if (colon + 1 >= run_end || text[colon] != ':' || !IsDigit(text[colon + 1])) continue;
            // At most five digits are taken, which keeps std::stoi within range; a value such as
            // 70000 is read here and refused later by Add.
            size_t digits = colon + 1;
            while (digits < run_end && digits - colon <= 5 && IsDigit(text[digits])) ++digits;
            *host = text.substr(start, colon - start);
            *port = std::stoi(text.substr(colon + 1, digits - colon - 1));
            *end = digits < text.size() && IsSeparator(text[digits]) ? digits + 1 : digits;
            return true;
        }
        start = run_end;
    }
    return false;
}

}  // namespace

KnownHosts::KnownHosts(std::shared_ptr<RunContext> context) : context_(std::move(context)) {}

KnownHosts::~KnownHosts() = default;

KnownHosts::Entry::~Entry() {
    if (request) request->cancelled.store(true);
}

void KnownHosts::LoadSettings(const BencodedDict& stored) {
    enabled_ = stored.GetIntAsBool("use_known_hosts", false);
}

void KnownHosts::SaveSettings(SyncSerializer& out) const {
    out.AppendString("use_known_hosts");
    out.AppendInt(enabled_ ? 1 : 0);
}

void KnownHosts::SetFromText(const std::string& text) {
    Clear();
    if (text.empty()) return;
    std::string host;
    int32_t port = 0;
    // A match moves `next` past at least one digit, so the loop ends. Duplicates are compared as
    // text: "nas:80" twice gives one entry, while "NAS:80" is another.
    for (size_t at = 0, next = 0; NextHostPort(text, at, &host, &port, &next); at = next)
        if (!Contains(host, port)) Add(host, port);
}

void KnownHosts::OnSettingChanged(const std::string& text) {
    // has_text_ lets the first call through even when its text is empty and so equals the initial
    // text_. An unchanged text keeps the entries and their resolved addresses.
    if (has_text_ && text == text_) return;
    has_text_ = true;
    text_ = text;
    SetFromText(text);
    // An empty text clears the list but leaves the switch as it was.
    if (!text.empty()) enabled_ = true;
}

bool KnownHosts::Add(const std::string& host, int32_t port) {
    if (port < 0 || port > kMaxPort) {
        LogMessage(kKnownHostsLogCategory, "Refused known host %s:%d: no such port", host.c_str(),
                   port);
        return false;
    }
    auto entry = std::make_shared<Entry>();
    entry->host = host;
    entry->port = port;
    hosts_.push_back(std::move(entry));
    LogMessage(kKnownHostsLogCategory, "Added known host: %s:%d", host.c_str(), port);
    return true;
}

int KnownHosts::IndexOf(const std::string& host, int32_t port) const {
    for (size_t i = 0; i < hosts_.size(); ++i)
        if (hosts_[i]->host == host && hosts_[i]->port == port) return static_cast<int>(i);
    return -1;
}

bool KnownHosts::RemoveAt(int index) {
    if (index < 0 || static_cast<size_t>(index) >= hosts_.size()) return false;
    hosts_.erase(hosts_.begin() + index);
    return true;
}

void KnownHosts::Clear() {
    hosts_.clear();
}

std::vector<KnownHosts::Host> KnownHosts::GetHosts() const {
    std::vector<Host> hosts;
    for (const auto& entry : hosts_) hosts.emplace_back(entry->host, entry->port);
    return hosts;
}

std::vector<std::string> KnownHosts::ToStringList() const {
    std::vector<std::string> texts;
    for (const auto& entry : hosts_)
        texts.push_back(entry->host + ":" + std::to_string(entry->port));
    return texts;
}

void KnownHosts::AddPeersTo(KnownHostTarget& target) {
    if (!enabled_) return;
    // A resolution may complete while the target runs: a copy of the list
    // keeps each entry alive for this pass.
    const std::vector<std::shared_ptr<Entry>> hosts = hosts_;
    for (const auto& entry : hosts) {
        entry->Resolve(context_);
        if (!entry->resolved) continue;
        for (const SockAddr& address : entry->addresses) target.AddKnownHostAddress(address);
    }
}

void KnownHosts::Entry::Resolve(const std::shared_ptr<RunContext>& context) {
    const int64_t now = GetCachedSteadySeconds();
    // Zero stands for an entry not tried yet. After a try at second 100 the next one is due at
    // 161, not at 160. The time is stamped before the outcome is known, so a failed try waits just
    // as long.
    if (last_resolve != 0 && now - last_resolve <= kResolveIntervalSeconds) return;
    last_resolve = now;
    // A late answer to the older request must not overwrite that of the newer one.
    if (request) request->cancelled.store(true);
    request.reset();
    bool numeric = false;
    // A literal address needs no lookup: it is resolved on return, so AddPeersTo offers it in the
    // same pass.
    SockAddr literal = SockAddr::Parse(host.c_str(), &numeric);
    if (numeric) {
        literal.port = static_cast<uint16_t>(port);
        addresses = {literal};
        resolved = true;
        return;
    }
    // A cancelled request never calls back: an entry destroyed meanwhile
    // (which cancels it) is not touched.
    request =
        std::make_shared<DnsRequest>(host, static_cast<uint16_t>(port), [this](DnsRequest& done) {
            // A failure keeps the addresses of an earlier success but stops them from being
            // offered. While a renewal is still pending, the previous result stays in use.
            if (done.error != 0) {
                resolved = false;
                return;
            }
            resolved = true;
            addresses = done.results;
        });
    if (context && context->resolver) context->resolver->Resolve(request);
}
