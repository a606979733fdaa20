// Replays XML replies through the cloud reply fuzz target's own entry
// function, so the test build checks what the fuzzer checks (a failed check
// traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/cloud_xml_reply_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

// Feeds hand-written replies and the seed corpus to the fuzz target and watches its two global
// counters, g_read and g_failed. The target takes a single buffer, so this helper puts the choice
// byte in front of the XML body; an empty body still leaves one byte of input. The case table
// pairs each choice with a body that must be counted as failed.
int Replay(uint8_t choice, const std::string& body) {
    const std::string input = std::string(1, static_cast<char>(choice)) + body;
    return CloudXmlReplyFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(CloudXmlReplyFuzzReplayTest, EverySeedIsReadOrFails) {
    ExpectEverySeedReaches("cloud_xml_reply_fuzz", CloudXmlReplyFuzzOne, {&g_read, &g_failed});
}

TEST(CloudXmlReplyFuzzReplayTest, BrokenDeepAndLoopingRepliesFail) {
    std::string deep;
    // 100,000 tags opened and never closed, 300,000 bytes in all, to show that deep nesting ends
    // in a failure and not in an exhausted stack.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    // Besides cut-off and incomplete XML, the table has listings that claim to be truncated but
    // carry no marker or an empty one, which gives a reader no next page to ask for.
    const struct {
        uint8_t choice;
        std::string body;
    } cases[] = {
        {0, deep},
        {0,
         "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker>m</NextMarker>"
         "</ListBucketResult>"},
        {0,
         "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker></NextMarker>"
         "</ListBucketResult>"},
        {2,
         "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>3"
         "</NextPartNumberMarker><Part><PartNumber>3</PartNumber><ETag>e</ETag><Size>1"
         "</Size></Part></ListPartsResult>"},
        {3,
         "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated></"
         "ListMultipartUploadsResult>"},
        {4, "<InitiateMultipartUploadResult><UploadId>"},
        {5, "<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>"},
        {6, ""},
        {7, "<CopyPartResult"},
        {8,
         "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker></NextMarker>"
         "</ListBucketResult>"},
        {8, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"},
        {10, "<CopyObjectResult>"},
        {11, "<EnumerationResults><Blobs/><NextMarker>m</NextMarker></EnumerationResults>"},
        {11, "<EnumerationResults><Blobs><Blob><Name>x</Name></Blob></Blobs></EnumerationResults>"},
        {12, "<BlockList><CommittedBlocks><Block><Size>1</Size></Block></CommittedBlocks>"},
        {13, "<EnumerationResults><Entries/><NextMarker>m</NextMarker></EnumerationResults>"},
        {14, "<Ranges><Range><Start>5</Start><End>x</End></Range></Ranges>"},
        {15, deep},
    };
    for (const auto& c : cases) {
        // The counter runs on across cases and tests, so each case compares with the value just
        // before it.
        const uint64_t failed = g_failed.Count();
        EXPECT_EQ(Replay(c.choice, c.body), 0);
        // Exactly one more failure is expected per reply. The message shows at most 80 characters,
        // since the deep body would flood it.
        EXPECT_EQ(g_failed.Count(), failed + 1) << c.body.substr(0, 80);
    }
}

}  // namespace
