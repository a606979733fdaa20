// Replays connection openings through the encryption opening fuzz target's
// own entry function, so the gcc test build checks what the fuzzer checks (a
// failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/encryption_opening_fuzz.cc"

namespace {

// The first byte of a fuzz input is the chunk value and the rest is the wire data, so the last
// case, with chunk 0 and no bytes, still hands the target an input of size 1.
int Replay(uint8_t chunk, const std::string& bytes) {
    std::string input(1, static_cast<char>(chunk));
    input += bytes;
    return EncryptionOpeningFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// Puts the body's size in front as four bytes, highest first: the five bytes of li1ee go out
// behind 00 00 00 05.
std::string Framed(const std::string& body) {
    uint32_t size = static_cast<uint32_t>(body.size());
    std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                         static_cast<char>(size >> 8), static_cast<char>(size)};
    return frame + body;
}

TEST(EncryptionOpeningFuzzReplayTest, RealAndBrokenOpeningsKeepTheirChecks) {
    // A real opening for the target's registered folder, as a connecting
    // side sends it.
    auto key =
        std::make_shared<FolderEncryptionKey>(fuzz_keys::KeyOf(fuzz_keys::Secret('A', 0x11)), 0);
    RevoVezavedIzudora client(key, PeerID(), true);
    client.SetRole(EncryptHandler::kRoleConnecting);
    struct Collect : EncryptHandlerReturnPipe {
        void WriteEncrypted(const uint8_t* data, size_t length) override {
            wire.append(reinterpret_cast<const char*>(data), length);
        }
        void WriteDecrypted(const uint8_t*, size_t) override {}
        void RaiseError() override {}
        std::string wire;
    } sink;
    client.Encrypt(reinterpret_cast<const uint8_t*>("x"), 1, &sink);
    const std::string opening = sink.wire;
    // The hand-made cases below start with the same bytes, so a change in what the client sends
    // first stops the test here.
    ASSERT_EQ(opening.compare(0, 5, "VANSN"), 0);

    // The counters are global, so the test compares their growth over the cases and not their
    // totals.
    const uint64_t chosen = g_opening_chosen.Count();
    const uint64_t read = g_srp_message_read.Count();
    // The explicit length keeps the trailing zero byte, which a plain C string would lose.
    const std::string magic("VANSN\0", 6);
    const struct {
        uint8_t chunk;
        std::string bytes;
    } cases[] = {
        {0, opening},
        {2, opening + Framed("d3:pub1:A4:resp20:aaaaaaaaaaaaaaaaaaaae")},
        {63, opening + opening},
        {4, magic + Framed("d5:share3:abc5:nonce16:0123456789abcdefe")},
        {1, magic + Framed("li1ee")},
        {9, magic + std::string("\x00\x00\x04\x01", 4) + std::string(1025, 'd')},
        {0, magic + Framed("d5:share" + std::to_string(1020) + ":" + std::string(1020, 's') + "e")},
        {5, std::string("\0\0\0\x60", 4) + "d5:share32:" + std::string(60, 'a')},
        {7, "\x16\x03\x01\x00\x40" + std::string(70, '\x01')},
        {3, std::string(47, 'q')},
        {0, "VANS"},
        {0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.chunk) + " " + std::to_string(c.bytes.size()));
        EXPECT_EQ(Replay(c.chunk, c.bytes), 0);
    }
    // Seven cases begin with VANSN, three through the client's own opening and four through the
    // magic, and this bound has to move with them.
    EXPECT_GE(g_opening_chosen.Count() - chosen, 7u);
    EXPECT_GE(g_srp_message_read.Count() - read, 3u);
}

}  // namespace
