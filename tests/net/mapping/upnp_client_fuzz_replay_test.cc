// Replays routers' recorded answers through the UPnP client fuzz target's own
// entry function, so the gcc test build checks what the fuzzer checks (a
// failed check traps). The target runs the client in a network namespace of
// its own; where the machine refuses one, the tests are skipped.
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/upnp_client_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

// Borrows the process-wide settings and puts them back: four values are copied when the fixture is
// constructed, before SetUp, and written back in TearDown, so what a replay stores in them does
// not reach later tests.
class UpnpClientFuzzReplayTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs; it then writes
        // back the values just copied.
        if (!Isolated().ok) GTEST_SKIP() << "no network namespace: " << Isolated().error;
    }
    // The target's client runs on the process's general settings.
    void TearDown() override {
        process_.upnp_cached_host.Set(cached_);
        process_.upnp_external_ip.Set(ip_);
        process_.upnp_external_tcp_port.store(tcp_);
        process_.upnp_external_udp_port.store(udp_);
    }

    static void Replay(const std::string& bytes) {
        EXPECT_EQ(UpnpClientFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                  0);
    }

private:
    // Has to stay first: the initialisers below read through it, and members are initialised in
    // the order of their declaration.
    GeneralSettings& process_ = *ProcessGeneralSettings();
    std::string cached_ = process_.upnp_cached_host.Copy();
    std::string ip_ = process_.upnp_external_ip.Copy();
    int32_t tcp_ = process_.upnp_external_tcp_port.load();
    int32_t udp_ = process_.upnp_external_udp_port.load();
};

TEST_F(UpnpClientFuzzReplayTest, EveryRecordedRouterIsDescribedAndMapsThePort) {
    ExpectEverySeedReaches("upnp_client_fuzz", UpnpClientFuzzOne, {&g_described});
    // Taken after the pass above, which runs the seeds too and can move the same counter.
    const uint64_t mapped = g_mapped.Count();
    for (const auto& [name, bytes] : fuzz_seeds::Read(VUDI_SOURCE_DIR, "upnp_client_fuzz")) {
        SCOPED_TRACE(name);
        Replay(bytes);
    }
    // This is the sum over one pass of the whole seed set, so a further seed that maps a port
    // changes the number.
    EXPECT_EQ(g_mapped.Count() - mapped, 3u);
}

TEST_F(UpnpClientFuzzReplayTest, RepliesThatLeadNowhereMapNothing) {
    const std::string description =
        "HTTP/1.1 200 OK\r\nContent-Length: 124\r\n\r\n<serviceType>"
        "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl"
        "</controlURL></service>";
    struct Case {
        const char* label;
        std::string search_reply;
        std::string http_reply;
    };
    // The first five cases vary the answer to the search, the last four keep one location and vary
    // the HTTP reply. 99999 is past 65535, the largest port, and the 9000 bytes of header never
    // reach the blank line that ends a head.
    const Case cases[] = {
        {"another subnet", "LOCATION: http://10.0.0.1:5000/d.xml\r\n\r\n", description},
        {"a host name", "LOCATION: http://router.local:5000/d.xml\r\n\r\n", description},
        {"a port past the range", "LOCATION: http://127.0.0.1:99999/d.xml\r\n\r\n", description},
        {"nothing serves there", "LOCATION: http://127.0.0.1:5001/d.xml\r\n\r\n", description},
        {"a search, not a reply", "M-SEARCH * HTTP/1.1\r\nLOCATION: http://127.0.0.1:5000/\r\n",
         description},
        {"no WAN service", "LOCATION: http://127.0.0.1:5000/d.xml\r\n\r\n",
         "HTTP/1.1 200 OK\r\n\r\n<serviceType>other</serviceType></service>"},
        {"a length that is no number", "LOCATION: http://127.0.0.1:5000/d.xml\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n<a>"},
        {"a head without end", "LOCATION: http://127.0.0.1:5000/d.xml\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + std::string(9000, 'h')},
        {"a control point elsewhere", "LOCATION: http://127.0.0.1:5000/d.xml\r\n\r\n",
         "HTTP/1.1 200 OK\r\n\r\n<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
         "</serviceType><controlURL>http://192.0.2.1:5000/ctl</controlURL></service>"},
    };
    const uint64_t mapped = g_mapped.Count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fuzz_input::Writer input;
        // The HTTP reply answers every exchange the client starts.
        input.Byte(0).Value(c.search_reply);
        for (int i = 0; i < 6; ++i) input.Value(c.http_reply);
        Replay(input.Bytes());
    }
    // Compared once, after the loop: a failure here carries no case label, since each SCOPED_TRACE
    // ended with its iteration.
    EXPECT_EQ(g_mapped.Count(), mapped);
}

}  // namespace
