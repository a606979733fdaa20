// Replays first bytes of web server connections through the client hello
// fuzz target's own entry function, so the gcc test build checks what the
// fuzzer checks (a failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/client_hello_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"
#include "tests/support/temp_folder.h"

namespace {

class ClientHelloFuzzReplayTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        HTTPSEncryptHandler::SetGeneratedCertificateFile(dir_ + "/generated.pem");
        HTTPSEncryptHandler::ForgetGeneratedCertificate();
    }
    void TearDown() override {
        HTTPSEncryptHandler::ForgetGeneratedCertificate();
        HTTPSEncryptHandler::SetGeneratedCertificateFile(std::string());
        TempFolderTest::TearDown();
    }
};

int Replay(const std::string& bytes) {
    return ClientHelloFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST_F(ClientHelloFuzzReplayTest, EverySeedIsToldApart) {
    ExpectEverySeedReaches("client_hello_fuzz", ClientHelloFuzzOne,
                           {&g_hello_taken, &g_plain_kept});
}

TEST_F(ClientHelloFuzzReplayTest, OddOpeningsKeepTheirChecks) {
    const struct {
        std::string bytes;
        bool hello;
    } cases[] = {
        {"", false},
        // Zeros fill the rest of a short opening: a hello length of 0.
        {std::string("\x16\x03\x01\x00\xF4\x01", 6), true},
        {std::string("\x16\x03\x01\x00\xF4", 5), false},
        {std::string("\x16\x03\x01\x00\xF4\x01\x00\x00\xF0\x03\x03", 11), true},
        {std::string("\x16\x03\x01\x00\x10\x01\x00\x00\x0C\x03\x03", 11).append(200, '\x7F'), true},
        {std::string("\x80\x2E\x01\x00\x02\x00\x15\x00\x00\x00\x10", 11), true},
        {std::string("\xFF\xFF\x01\x00\x02\xFF\xFF\xFF\xFF\xFF\xFF", 11), false},
        {"POST /api/v2/folders HTTP/1.1\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        const uint64_t before = g_hello_taken.Count();
        EXPECT_EQ(Replay(c.bytes), 0);
        EXPECT_EQ(g_hello_taken.Count() - before, c.hello ? 1u : 0u);
    }
}

}  // namespace
