// A folder's known hosts: the text form, the switch, resolution at most once
// a minute and the addresses offered to the folder's discovery.
#include "sync/discovery/known_hosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

// Checks a KnownHosts list through its public calls: text in and string list out, lookup and
// removal by index, the on/off flag and its stored form, and the offering of addresses to a
// target. This target stands in for a folder's discovery and keeps each offered address in order,
// repeats included, so a test can count the offers. The offering test also pins the process's
// cached clock and puts it back afterwards.
class RecordingTarget : public KnownHostTarget {
public:
    void AddKnownHostAddress(const SockAddr& address) override { offered.push_back(address); }
    std::vector<SockAddr> offered;
};

// Saves the cached clock and restores it on leaving the scope, even when an ASSERT returns early,
// so a pinned time doesn't reach later tests.
class ClockGuard {
public:
    ClockGuard() : old_(GetCachedSteadySeconds()) {}
    ~ClockGuard() { SetCachedSteadySeconds(old_); }

private:
    int64_t old_;
};

TEST(KnownHostsTest, TextFormGivesEachHostAndPortOnce) {
    struct Case {
        const char* label;
        const char* text;
        std::vector<std::string> hosts;
    } const cases[] = {
        {"comma and space", "a.example:4000, 10.0.0.2:5000", {"a.example:4000", "10.0.0.2:5000"}},
        {"every separator",
         "a:1;b:2/c:3\\d:4|e:5!f:6%g:7\th:8",
         {"a:1", "b:2", "c:3", "d:4", "e:5", "f:6", "g:7", "h:8"}},
        {"duplicate pair", "a:1,a:1", {"a:1"}},
        {"same host other port", "a:1,a:2", {"a:1", "a:2"}},
        {"no port", "host-without-port", {}},
        {"empty port", "h:", {}},
        {"six digits keep five", "h:123456", {"h:12345"}},
        {"colon inside the host", "fe80::1:80", {"fe80::1:80"}},
        {"junk between pairs", ",,;a:1 ;; b:2;", {"a:1", "b:2"}},
    };
    // Digits past the fifth are dropped before the range matters: 123456 becomes 12345 and is
    // kept, while the five digits of 70000 in the next test stay whole and are refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KnownHosts hosts;
        hosts.SetFromText(c.text);
        EXPECT_EQ(hosts.ToStringList(), c.hosts);
    }
}

TEST(KnownHostsTest, APortAboveTheRangeIsRefused) {
    KnownHosts hosts;
    EXPECT_FALSE(hosts.Add("h", 70000));
    EXPECT_FALSE(hosts.Add("h", -1));
    EXPECT_TRUE(hosts.Add("h", 65535));
    // A refused pair is skipped on its own; the pair after it is still added.
    hosts.SetFromText("a:70000,b:80");
    EXPECT_EQ(hosts.ToStringList(), (std::vector<std::string>{"b:80"}));
}

TEST(KnownHostsTest, EntriesAreFoundRemovedAndCleared) {
    KnownHosts hosts;
    hosts.SetFromText("a:1,b:2");
    EXPECT_TRUE(hosts.Contains("b", 2));
    EXPECT_FALSE(hosts.Contains("b", 3));
    EXPECT_EQ(hosts.IndexOf("b", 2), 1);
    EXPECT_FALSE(hosts.RemoveAt(-1));
    // With two entries the valid indexes are 0 and 1, so 2 is the first one past the end. A
    // refused removal leaves the count at 2.
    EXPECT_FALSE(hosts.RemoveAt(2));
    EXPECT_EQ(hosts.GetCount(), 2u);
    EXPECT_TRUE(hosts.RemoveAt(0));
    EXPECT_EQ(hosts.ToStringList(), (std::vector<std::string>{"b:2"}));
    hosts.Clear();
    EXPECT_EQ(hosts.GetCount(), 0u);
}

TEST(KnownHostsTest, ASettingTextSwitchesTheListOnAndAnEmptyOneOnlyClearsIt) {
    KnownHosts hosts;
    hosts.OnSettingChanged("a:1");
    EXPECT_TRUE(hosts.IsEnabled());
    hosts.OnSettingChanged("");
    EXPECT_TRUE(hosts.IsEnabled());
    EXPECT_EQ(hosts.GetCount(), 0u);
    // Switched off first, to show that an empty text leaves the flag as it is in both states;
    // above it stayed on.
    hosts.SetEnabled(false);
    hosts.OnSettingChanged("");
    EXPECT_FALSE(hosts.IsEnabled());
}

TEST(KnownHostsTest, TheFlagIsStoredAsAnInteger) {
    KnownHosts hosts;
    hosts.SetEnabled(true);
    SyncSerializer out;
    out.AppendToken(SyncSerializer::DictBegin);
    hosts.SaveSettings(out);
    out.AppendToken(SyncSerializer::DictEnd);
    std::string bytes;
    out.CopyTo(&bytes);
    // Bencoded: 15 is the length of the key, i1e is the integer 1, and the last e closes the
    // dictionary.
    EXPECT_EQ(bytes, "d15:use_known_hostsi1ee");
    KnownHosts loaded;
    BencodedDict stored;
    stored.SetInt("use_known_hosts", 1);
    loaded.LoadSettings(stored);
    EXPECT_TRUE(loaded.IsEnabled());
    // A missing key reads as off and overrides the flag loaded just before.
    loaded.LoadSettings(BencodedDict());
    EXPECT_FALSE(loaded.IsEnabled());
}

TEST(KnownHostsTest, LiteralAddressesAreOfferedOnlyWhileSwitchedOn) {
    ClockGuard clock;
    SetCachedSteadySeconds(1000);
    KnownHosts hosts;
    hosts.SetFromText("127.0.0.1:4000");
    hosts.SetEnabled(false);
    RecordingTarget target;
    hosts.AddPeersTo(target);
    EXPECT_TRUE(target.offered.empty());
    // The call made while switched off did no resolving either; it didn't merely hold back the
    // address.
    EXPECT_FALSE(hosts.IsResolvedAt(0));
    hosts.SetEnabled(true);
    hosts.AddPeersTo(target);
    ASSERT_EQ(target.offered.size(), 1u);
    EXPECT_EQ(target.offered[0], SockAddr::FromIPv4(0x7F000001, 4000));
    // Offered again on every call.
    hosts.AddPeersTo(target);
    EXPECT_EQ(target.offered.size(), 2u);
}

}  // namespace
