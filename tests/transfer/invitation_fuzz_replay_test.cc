// Replays the recorded requests and answers of a folder invitation through
// the invitation fuzz target's own entry function, so the gcc test build
// checks what the fuzzer checks (a failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/invitation_fuzz.cc"
#include "fuzz/support/fuzz_input.h"
#include "tests/support/fuzz_seed_replay.h"

namespace {

// Runs recorded inputs through InvitationFuzzOne and judges them by the global counters it moves,
// such as g_proven and g_granted. The tests read a counter before a replay and compare it
// afterwards, since the counts carry over from one test to the next. Some tests replay the seeds
// as recorded, one rebuilds the polls of a single seed, and one wraps damaged messages by hand for
// several modes of the target, which the first input byte selects.
class InvitationFuzzReplayTest : public testing::Test {
protected:
    // Puts the cached clocks back to the real time after each test, so that no time left set by a
    // replay reaches the next one.
    void TearDown() override { RefreshCachedClocks(); }

    static void Replay(const std::string& bytes) {
        EXPECT_EQ(InvitationFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                  0);
    }
};

TEST_F(InvitationFuzzReplayTest, EveryRecordedExchangeReachesARequestOrAnAnswer) {
    ExpectEverySeedReaches("invitation_fuzz", InvitationFuzzOne,
                           {&g_request, &g_answered, &g_proven, &g_granted, &g_refused});
}

TEST_F(InvitationFuzzReplayTest, RecordedTrafficReachesBothEndsOfTheInvitation) {
    const uint64_t requests = g_request.Count();
    const uint64_t answered = g_answered.Count();
    const uint64_t granted = g_granted.Count();
    const uint64_t refused = g_refused.Count();
    const uint64_t proven = g_proven.Count();
    // The growth is checked over the whole set of seeds, not for each of them: a seed may reach
    // just one end, as long as together they move all five counters.
    for (const auto& [name, bytes] : fuzz_seeds::Read(VUDI_SOURCE_DIR, "invitation_fuzz")) {
        SCOPED_TRACE(name);
        Replay(bytes);
    }
    EXPECT_GT(g_request.Count(), requests);
    EXPECT_GT(g_answered.Count(), answered);
    EXPECT_GT(g_granted.Count(), granted);
    EXPECT_GT(g_refused.Count(), refused);
    EXPECT_GT(g_proven.Count(), proven);
}

TEST_F(InvitationFuzzReplayTest, OnlyTheProofOfTheLatestNonceGrantsWithoutTheUser) {
    const auto seeds = fuzz_seeds::Read(VUDI_SOURCE_DIR, "invitation_fuzz");
    std::string proving;
    for (const auto& [name, bytes] : seeds)
        if (name == "proxy-proof.invite") proving = bytes;
    ASSERT_FALSE(proving.empty());
    // The seed is read in the order in which it is written again below: one choice byte, then the
    // request without proof, then the request with it.
    fuzz_input::Reader input(reinterpret_cast<const uint8_t*>(proving.data()), proving.size());
    const uint8_t choice = input.Byte();
    const std::string ask = input.Value();
    const std::string proven = input.Value();
    std::string spoiled = proven;
    // Swaps five characters of the placeholder for a bencoded five-byte string, so the request
    // still parses but its proof differs. The placeholder has to be in the seed: if find()
    // returned npos, replace() would throw.
    spoiled.replace(spoiled.find(fuzz_invitation::kProofPlaceholder), 5, "5:nonXe");
    struct Case {
        const char* label;
        uint8_t choice;
        std::vector<std::string> polls;
        // By how much g_proven must grow over all polls of the case: asking once and then proving
        // twice gives 2, as the repeated request is granted again.
        uint64_t grants;
    };
    const Case cases[] = {
        {"proof of the nonce given", choice, {ask, proven}, 1},
        {"proof before any nonce", choice, {proven}, 0},
        {"proof spoiled", choice, {ask, spoiled}, 0},
        {"invitation that asks its user",
         static_cast<uint8_t>(choice | fuzz_invitation::kUserDecides),
         {ask, proven},
         false},
        // The nonce is spent, but the grant it won holds.
        {"asked again after the grant", choice, {ask, proven, proven}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fuzz_input::Writer polls;
        polls.Byte(c.choice);
        // The polls go into one input, so a single call of the entry function sees them in order.
        // Replayed one by one, the proof would not follow the request that earned its nonce.
        for (const std::string& poll : c.polls) polls.Value(poll);
        const uint64_t before = g_proven.Count();
        Replay(polls.Bytes());
        EXPECT_EQ(g_proven.Count() - before, c.grants);
    }
}

TEST_F(InvitationFuzzReplayTest, DamagedRequestsAndAnswersGrantNothing) {
    const std::string messages[] = {
        "de",
        "d1:m10:get_accesse",
        "d1:m10:get_access8:identity4:junke",
        "d1:m10:get_access8:identityd11:public_keysdee7:versioni50397186ee",
        "d1:m10:get_access8:identityde5:nonce32:" + std::string(32, 'n') + "5:proof3:abce",
        "d1:m7:pendinge",
        "d1:m7:pending5:noncei3ee",
        "d1:m6:access6:status8:approved3:key3:abce",
        "d1:m6:access6:status8:approved3:keyi7ee",
        "d1:m6:access6:status8:approved9:root_cert4:junk11:access_cert4:junk3:acllee",
        "d1:m6:access6:status8:approved9:root_certle3:acli1ee",
        "d1:m6:access6:status10:not_mastere",
        "l1:me",
    };
    // Read once before the loop and compared once after it, so a single grant or answer for any
    // message in any of the framings fails the test.
    const uint64_t granted = g_granted.Count();
    const uint64_t answered = g_answered.Count();
    for (const std::string& message : messages) {
        SCOPED_TRACE(message);
        // The invited device's answers, twice over; the inviting device's
        // relayed requests, as the list and as one message; and the
        // message framed on no stream at all of the asker's tunnel.
        fuzz_input::Writer answers;
        answers.Byte(fuzz_invitation::kAnswers).Value(message).Value(message);
        Replay(answers.Bytes());
        Replay(std::string(1, static_cast<char>(fuzz_invitation::kProxyRequests)) + "l" + message +
               "e");
        Replay(std::string(1, static_cast<char>(fuzz_invitation::kProxyRequests)) + message);
        Replay(std::string(1, static_cast<char>(fuzz_invitation::kStream)) + "\x10" + message);
    }
    EXPECT_EQ(g_granted.Count(), granted);
    EXPECT_EQ(g_answered.Count(), answered);
}

}  // namespace
