// Replays identities and peer messages through the SRP exchange fuzz target's
// own entry function, so the gcc test build checks what the fuzzer checks (a
// failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/srp_exchange_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

// Puts one case into the byte layout that the fuzz target reads. The fields must be written in the
// order the target takes them, or a salt would be read as a password.
int Replay(const std::string& user, const std::string& password, const std::string& salt,
           uint8_t role, const std::string& peer, const std::string& proof) {
    const std::string input = fuzz_input::Writer()
                                  .Value(user)
                                  .Value(password)
                                  .Value(salt)
                                  .Byte(role)
                                  .Value(peer)
                                  .Value(proof)
                                  .Bytes();
    return SrpExchangeFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(SrpExchangeFuzzReplayTest, EverySeedAgreesAndIsChecked) {
    // The counter makes sure that the seeds get as far as an agreed exchange, rather than being
    // turned away early and passing for that reason.
    ExpectEverySeedReaches("srp_exchange_fuzz", SrpExchangeFuzzOne, {&g_srp_agreed});
}

TEST(SrpExchangeFuzzReplayTest, OddIdentitiesAndPeerValuesKeepTheirChecks) {
    const SrpGroup* group = GetSrpGroup(kSrpGroupIndex);
    const std::string modulus(reinterpret_cast<const char*>(group->modulus), group->modulus_length);
    std::string below = modulus;
    // This is N - 1, the largest value below the modulus. N is an odd prime, so its last byte is
    // not 0 and the subtraction needs no borrow.
    below.back() = static_cast<char>(below.back() - 1);
    // Refused are an empty peer value, one of 40 zero bytes, one a byte longer than the modulus,
    // and an empty salt even with a fit peer value. The proofs are arbitrary, since the counter
    // concerns the peer's value and not the proof.
    const struct {
        std::string user, password, salt;
        uint8_t role;
        std::string peer, proof;
        bool taken;
    } cases[] = {
        {"", "", "s", 0, "\x01", "", true},
        {std::string(3, '\0'), std::string(300, ':'), std::string(64, '\xFF'), 1, "\x01", "x",
         true},
        {"id", "pw", "salt", 0, below, std::string(20, '\0'), true},
        {"id", "pw", "salt", 1, below, std::string(21, 'a'), true},
        {"id", "pw", "salt", 0, "", "", false},
        {"id", "pw", "salt", 1, std::string(40, '\0'), "", false},
        {"id", "pw", "salt", 0, "\x01" + modulus, "", false},
        {"id", "pw", "salt", 1, "\x01" + modulus, "", false},
        {"id", "pw", "", 0, "\x02", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " | " + c.salt + " | " + std::to_string(c.role));
        // The counter is global and keeps growing over the cases, so only the difference tells
        // what this case did.
        const uint64_t before = g_srp_peer_taken.Count();
        EXPECT_EQ(Replay(c.user, c.password, c.salt, c.role, c.peer, c.proof), 0);
        EXPECT_EQ(g_srp_peer_taken.Count() - before, c.taken ? 1u : 0u);
    }
}

}  // namespace
