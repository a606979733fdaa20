// Replays nasty inputs through the key records fuzz target's own entry
// function, so the gcc test build checks what the fuzzer checks (a failed
// check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/key_records_fuzz.cc"
#include "sync/util/base64.h"
#include "tests/keys/test_identities.h"
#include "tests/support/fuzz_seed_replay.h"

namespace {

int Replay(const std::string& input) {
    return KeyRecordsFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// Joined by appending: gcc 12 misreads the prefix forms in optimised builds.
std::string Cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) out.append(part);
    return out;
}

std::string B(const std::string& text) {
    return Cat({std::to_string(text.size()), ":", text});
}

TEST(KeyRecordsFuzzReplayTest, SecretTextsAndStoredRecordsSurviveTheirRounds) {
    const std::string a = SyncSecret::GenerateA();
    const std::string d = SyncSecret::GenerateD();
    const std::string g = SyncSecret::GenerateG();
    BencodedDict identity;
    ASSERT_TRUE(SharedTestIdentity(0)->Save(identity));
    std::string publicForm;
    {
        BencodedDict shown;
        ASSERT_TRUE(SharedTestIdentity(0)->SavePublic(shown));
        publicForm = shown.SerializeToString();
    }
    const std::string ro = SyncSecret::Create(a)->GetReadOnlySecretText();
    const std::vector<std::string> inputs = {
        "",
        "@",
        "A@",
        a,
        Cat({a, "@"}),
        Cat({a, "@host"}),
        d,
        Cat({d, "@x@y"}),
        g,
        SyncSecret::Create(d)->GetReadOnlySecretText(),
        SyncSecret::Create(d)->GetEncryptedSecretText(),
        SyncSecret::Create(g)->GetReadOnlySecretText(),
        SyncSecret::GenerateM(),
        SyncSecret::GenerateC(),
        std::string(32, 'A'),
        std::string(16, 'A'),
        Cat({"R", std::string(32, 'A')}),
        std::string(41, 'A'),
        Cat({"A", std::string(32, '-')}),
        Cat({"E", std::string(58, '8')}),
        Cat({"H", std::string(52, '1')}),
        std::string(60, '='),
        Cat({"d", B("secret"), B(a), "e"}),
        Cat({"d", B("peerid"), B(std::string(19, 'p')), B("secret"), B(a), "e"}),
        Cat({"d", B("peerid"), "i20e", B("pub_key"), "i1e", B("secret"), B(d), "e"}),
        Cat({"d", B("pub_key"), B(std::string(32, 'k')), B("secret"), B(ro), B("sign_time"), "i-5e",
             "e"}),
        Cat({"d", B("access_cert"), B("x"), B("root_cert"), B("y"), "e"}),
        Cat({"d", B("access_cert"), "le", B("root_cert"), "de", B("secret"), "i1e", "e"}),
        identity.SerializeToString(),
        publicForm,
        Cat({"d", B("name"), B("n"), B("public_keys"), "d", B("access"), B("z"), "e", "e"}),
        Cat({"d", B("public_keys"), "le", "e"}),
        // A text with zero bytes before its host: written back, it must keep them.
        Cat({"111111111isave-param=", std::string("\v\v\v\0\0\0\0XXXXXXXX?", 16),
             std::string(11, '\0'), std::string("1111541\0@\v\v", 11)}),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 80));
        EXPECT_EQ(Replay(input), 0);
    }
    // Every cut of a stored identity and of a stored key.
    const std::string key = Cat(
        {"d", B("peerid"), B(std::string(20, 'p')), B("secret"), B(g), B("sign_time"), "i7e", "e"});
    for (const std::string& record : {identity.SerializeToString(), key})
        for (size_t n = 0; n <= record.size(); n += 7) EXPECT_EQ(Replay(record.substr(0, n)), 0);
}

// Secrets of every family the system generates, a stored folder key and a
// stored identity.
TEST(KeyRecordsFuzzReplayTest, EverySeedIsReadAndSavedBack) {
    ExpectEverySeedReaches("key_records_fuzz", KeyRecordsFuzzOne, {&g_secret_read, &g_record_read});
}

}  // namespace
