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

class InvitationFuzzReplayTest : public testing::Test {
protected:
    void TearDown() override { RefreshCachedClocks(); }

    static void Replay(const std::string& bytes) {
        EXPECT_EQ(InvitationFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                  0);
    }
};

TEST_F(InvitationFuzzReplayTest, EveryRecordedExchangeReachesARequestOrAnAnswer) {
    ExpectEverySeedReaches("invitation_fuzz", InvitationFuzzOne,
                           {&g_request, &g_answered, &g_granted, &g_refused});
}

TEST_F(InvitationFuzzReplayTest, RecordedTrafficReachesBothEndsOfTheInvitation) {
    const uint64_t requests = g_request.Count();
    const uint64_t answered = g_answered.Count();
    const uint64_t granted = g_granted.Count();
    const uint64_t refused = g_refused.Count();
    for (const auto& [name, bytes] : fuzz_seeds::Read(VUDI_SOURCE_DIR, "invitation_fuzz")) {
        SCOPED_TRACE(name);
        Replay(bytes);
    }
    EXPECT_GT(g_request.Count(), requests);
    EXPECT_GT(g_answered.Count(), answered);
    EXPECT_GT(g_granted.Count(), granted);
    EXPECT_GT(g_refused.Count(), refused);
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
