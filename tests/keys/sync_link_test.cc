/*
 * Builds share links as text, parses them with SyncLink and checks the fields, the error and the
 * local path that each one proposes. The fixture points the home folder and the process-wide
 * settings at a temporary folder first, because parsing consults them and looks at which folders
 * exist on disk. Other tests write a link with the Format functions and parse it back, or run the
 * fuzz target's checks over chosen inputs and its seeds. A link is usable only when IsValid holds,
 * as some fields stay filled after a failure.
 */
#include "sync/keys/sync_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "sync/core/folders_storage_path.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/base64.h"
#include "sync/util/files/file_names.h"
#include "sync/util/util_helpers.h"
#include "tests/support/fuzz_seed_replay.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/soft_assert.h"

// The fuzz target's own checks, run here on chosen inputs (a failed check
// traps).
#define VUDI_FUZZ_REPLAY 1
#include "fuzz/sync_link_fuzz.cc"
#include "tests/support/temp_folder.h"

namespace {

// Steps of 7, wrapped to one byte, give a recognisable run: a first value of 3 yields 3, 10, 17
// and so on. Different first values keep the secret, share id and peer id of one link distinct, so
// a mix-up of fields shows.
ByteVector SyncLinkBytes(size_t count, uint8_t first) {
    ByteVector bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + 7 * i);
    return bytes;
}

// The home folder, desktop folders and the two settings that pick the parent
// folders of new folders all point into a fresh temporary folder. A link is
// read outside any core, so those settings are the process's.
class SyncLinkTest : public testing::Test {
protected:
    // The current settings are copied before they are blanked, since TearDown needs them. With
    // both settings empty, the parent folders are derived from the home folder set just above.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        root_ = folder_.path();
        home_.emplace("HOME", root_);
        config_.emplace("XDG_CONFIG_HOME", root_ + "/config");
        saved_folders_ = ProcessGeneralSettings()->folders_storage_path.Copy();
        saved_downloads_ = ProcessGeneralSettings()->downloads_folder_path.Copy();
        ProcessGeneralSettings()->folders_storage_path.Set("");
        ProcessGeneralSettings()->downloads_folder_path.Set("");
    }

    // The settings belong to the whole process, so a test that changes them would otherwise affect
    // the tests that run after it. The environment variables are undone in the reverse order of
    // SetUp.
    void TearDown() override {
        ProcessGeneralSettings()->folders_storage_path.Set(saved_folders_);
        ProcessGeneralSettings()->downloads_folder_path.Set(saved_downloads_);
        config_.reset();
        home_.reset();
    }

    // A link with its parameters after '#', as the system writes links.
    static std::string Link(const std::string& params) { return "https://link.example/#" + params; }

    // The parent that applies while folders_storage_path is empty; tests that set that path expect
    // another one.
    std::string FoldersParent() const { return root_ + "/Vantrel Vudi"; }

    // The letter and the 32 Base32 characters of 20 bytes make the 33-character invitation form of
    // a secret.
    const std::string secret_ = "C" + Base32Encode(SyncLinkBytes(20, 3));
    const std::string share_ = Base32Encode(SyncLinkBytes(20, 9));
    TempFolder folder_;
    std::string root_;
    // Held as optionals because the value depends on root_, which is known only in SetUp, and so
    // that TearDown can end each override at a chosen moment.
    std::optional<ScopedEnvironmentVariable> home_;
    std::optional<ScopedEnvironmentVariable> config_;
    std::string saved_folders_;
    std::string saved_downloads_;
};

TEST_F(SyncLinkTest, FolderInvitationGivesEveryField) {
    const std::string peer = Base32Encode(SyncLinkBytes(20, 1));
    SyncLink link(Link("f=My%20Docs&sz=12E4&t=1&s=" + share_ + "&i=" + secret_ + "&p=" + peer +
                       "&e=4000000000&v=3.1&a=6&c=17"));
    ASSERT_TRUE(link.IsValid());
    EXPECT_EQ(link.error, 0);
    EXPECT_EQ(link.type, SyncLink::kFolderLink);
    EXPECT_EQ(link.name, "My Docs");
    EXPECT_EQ(link.path, FoldersParent() + "/My Docs");
    EXPECT_EQ(link.secret, secret_);
    EXPECT_EQ(link.share_id, SyncLinkBytes(20, 9));
    PeerID expected_peer;
    ASSERT_TRUE(PeerID::FromBytes(SyncLinkBytes(20, 1).data(), 20, &expected_peer));
    EXPECT_EQ(link.peer_id, expected_peer);
    EXPECT_EQ(link.size_text, "12E4");
    // 12E4 means 12 times ten to the fourth power, so 120000; the text itself is kept beside the
    // number.
    EXPECT_EQ(link.size, 120000u);
    // Above 2147483647, so an expiry squeezed through a signed 32-bit integer would come out
    // wrong.
    EXPECT_EQ(link.expiry, 4000000000);
    EXPECT_FALSE(link.IsExpired());
    // Parts left out of the version text count as zero.
    EXPECT_EQ(link.version, Version(3, 1, 0, 0));
    EXPECT_EQ(link.permissions, 6);
    EXPECT_EQ(link.c, 17);
}

TEST_F(SyncLinkTest, TransferJobNeedsOnlyItsSecret) {
    // With no name there is nothing to propose a path from, yet the link is valid. A folder link
    // without "f" is refused instead, as UnusableLinks shows.
    SyncLink bare(Link("t=6&i=" + secret_));
    EXPECT_TRUE(bare.IsValid());
    EXPECT_EQ(bare.type, SyncLink::kTransferJobLink);
    EXPECT_TRUE(bare.path.empty());

    SyncLink named(Link("f=Photos&t=6&i=" + secret_ + "&v=3.1"));
    ASSERT_TRUE(named.IsValid());
    EXPECT_EQ(named.path, root_ + "/Downloads/Photos");

    // The setting is read when a link is parsed, so the change applies to the next link and leaves
    // the one above as it was.
    ProcessGeneralSettings()->downloads_folder_path.Set(root_ + "/incoming");
    EXPECT_EQ(SyncLink(Link("f=Photos&t=6&i=" + secret_)).path, root_ + "/incoming/Photos");
}

TEST_F(SyncLinkTest, WrittenFolderLinkParsesBackToItsFolder) {
    SyncLink::FolderLinkFields fields;
    fields.name = "Summer; 100% done";
    // The written size keeps two leading digits and a power of ten: 123456 becomes 12E4 and reads
    // back as 120000. Sizes therefore do not survive the round trip exactly, unlike the ids, the
    // secret and the expiry.
    fields.size = 123456;
    fields.type = SyncLink::kManagedFolderLink;
    fields.share_id = SyncLinkBytes(20, 5);
    fields.secret = secret_;
    fields.expiry = 4102444800;  // 2100: beyond what 32 bits hold
    fields.access = 3;
    const std::string text = SyncLink::FormatFolderLink("https://link.example/", fields);
    // The closing '&' makes the search match the whole number, not just its leading digits.
    EXPECT_NE(text.find("&e=4102444800&"), std::string::npos) << text;

    SyncLink link(text);
    ASSERT_TRUE(link.IsValid()) << link.error;
    EXPECT_EQ(link.type, SyncLink::kManagedFolderLink);
    // The name is changed as well: the semicolon and the percent sign each come back as an
    // underscore, while the spaces survive.
    EXPECT_EQ(link.name, "Summer_ 100_ done");
    EXPECT_EQ(link.path, FoldersParent() + "/Summer_ 100_ done");
    EXPECT_EQ(link.share_id, fields.share_id);
    EXPECT_EQ(link.secret, secret_);
    EXPECT_EQ(link.expiry, fields.expiry);
    EXPECT_FALSE(link.IsExpired());
    EXPECT_EQ(link.size_text, "12E4");
    EXPECT_EQ(link.size, 120000u);
    EXPECT_EQ(link.version, Version(3, 1, 0, 0));
    EXPECT_EQ(link.permissions, 3);

    // No expiry: no "e", and the link never expires.
    fields.expiry = 0;
    fields.type = SyncLink::kFolderLink;
    // An empty name still gives a valid folder link, which reads back under the default name.
    fields.name = "";
    SyncLink lasting(SyncLink::FormatFolderLink("https://link.example/", fields));
    ASSERT_TRUE(lasting.IsValid());
    EXPECT_EQ(lasting.text.find("&e="), std::string::npos);
    EXPECT_EQ(lasting.expiry, 0);
    EXPECT_EQ(lasting.name, "New folder");
}

// The application's own form: the parameters follow the scheme at once,
// with no server address and no fragment mark.
TEST_F(SyncLinkTest, ApplicationFormCarriesTheSameParametersWithoutAServer) {
    SyncLink::FolderLinkFields fields;
    fields.name = "My Docs";
    // Written as 1E3. A smaller exponent would not do for every size: SizeTexts shows that 12E2 is
    // read as 0.
    fields.size = 1000;
    fields.share_id = SyncLinkBytes(20, 7);
    fields.secret = secret_;
    fields.access = 2;
    // The last argument selects the form without the '#'. Fields left at their defaults show here
    // too: the type is written as 1, and there is no "e" for an unset expiry.
    EXPECT_EQ(SyncLink::FormatFolderLink("vtlsync://", fields, false),
              "vtlsync://f=My%20Docs&sz=1E3&t=1&s=" + Base32Encode(fields.share_id) +
                  "&i=" + secret_ + "&v=3.1&a=2");
    EXPECT_EQ(SyncLink::FormatFolderLink("https://link.example/", fields),
              "https://link.example/#f=My%20Docs&sz=1E3&t=1&s=" + Base32Encode(fields.share_id) +
                  "&i=" + secret_ + "&v=3.1&a=2");
    // Both forms read back the same.
    for (bool web : {false, true}) {
        const SyncLink link(
            SyncLink::FormatFolderLink(web ? "https://link.example/" : "vtlsync://", fields, web));
        ASSERT_TRUE(link.IsValid()) << link.text;
        EXPECT_EQ(link.name, "My Docs");
        EXPECT_EQ(link.share_id, fields.share_id);
        EXPECT_EQ(link.secret, secret_);
        EXPECT_EQ(link.permissions, 2);
    }
    EXPECT_FALSE(SyncLink("vtlsync://nothing").IsValid());
    EXPECT_FALSE(SyncLink("vtlsync://f=x&i=" + secret_ + "/path").IsValid());
}

TEST_F(SyncLinkTest, WrittenTransferJobLinkParsesBack) {
    // 5000000000 is above 4294967295, so it fits neither a signed nor an unsigned 32-bit integer.
    SyncLink link(
        SyncLink::FormatTransferJobLink("https://link.example/", "Photos", secret_, 5000000000));
    ASSERT_TRUE(link.IsValid());
    EXPECT_EQ(link.type, SyncLink::kTransferJobLink);
    EXPECT_EQ(link.secret, secret_);
    EXPECT_EQ(link.expiry, 5000000000);
    EXPECT_EQ(link.path, root_ + "/Downloads/Photos");
    EXPECT_TRUE(link.share_id.empty());

    SyncLink lasting(
        SyncLink::FormatTransferJobLink("https://link.example/", "Photos", secret_, 0));
    ASSERT_TRUE(lasting.IsValid());
    EXPECT_EQ(lasting.expiry, 0);
}

// What parsing must leave behind for one parameter string. In the rows that fail, the type stays 0
// whatever "t" asked for.
struct Outcome {
    std::string params;
    int32_t error;
    int32_t type;
};

TEST_F(SyncLinkTest, UnusableLinks) {
    // Both pieces start with '&' so that a row can drop or replace one parameter and keep the rest
    // usable.
    const std::string s = "&s=" + share_;
    const std::string i = "&i=" + secret_;
    // A missing "t" is read as a folder link, which is why most rows leave it out; an explicit t=0
    // is different and gives no usable type. The "p" rows sit one byte either side of the required
    // 20. Escaped and plain slashes in a name are both refused, where other characters would be
    // replaced.
    const Outcome cases[] = {
        {"t=1" + s + i, SE_SL_INVALID_LINK, 0},  // folder link without "f"
        {"t=2" + s + i, SE_SL_INVALID_LINK, 0},
        {"f=a" + s, SE_SL_INVALID_LINK, 0},                  // no secret
        {"f=a" + i, SE_SL_INVALID_LINK, 0},                  // folder link without "s"
        {"f=a&s=AB%3BC" + i, SE_SL_INVALID_LINK, 0},         // unsafe share id
        {"f=a" + s + "&i=nonsense", SE_SL_INVALID_LINK, 0},  // not a secret
        {"f=a" + s + "&i=" + secret_ + "%2C", SE_SL_INVALID_LINK, 0},
        {"f=a" + s + i + "&p=" + Base32Encode(SyncLinkBytes(19, 1)), SE_SL_INVALID_LINK, 0},
        {"f=a" + s + i + "&p=" + Base32Encode(SyncLinkBytes(21, 1)), SE_SL_INVALID_LINK, 0},
        {"f=a" + s + i + "&e=-1", SE_SL_INVALID_LINK, 0},
        {"f=a%2Fb" + s + i, SE_SL_INVALID_LINK, 0},  // name with a slash
        {"f=a/b" + s + i, SE_SL_INVALID_LINK, 0},
        {"f=." + s + i, SE_SL_INVALID_LINK, 0},
        {"f=.." + s + i, SE_SL_INVALID_LINK, 0},
        {"f=a&t=7" + s + i, SE_SL_UNSUPPORTED_VERSION, 0},  // a type this version lacks
        {"f=a&t=6" + i, 0, SyncLink::kTransferJobLink},
        {"f=a&t=0" + s + i, 0, 0},  // stored, but not valid
    };
    for (const Outcome& c : cases) {
        SyncLink link(Link(c.params));
        EXPECT_EQ(link.error, c.error) << c.params;
        EXPECT_EQ(link.type, c.type) << c.params;
        // A zero error alone is not enough: the t=0 row has no error and is still not valid, so
        // callers should ask IsValid.
        EXPECT_EQ(link.IsValid(), c.error == 0 && c.type != 0) << c.params;
    }
    EXPECT_EQ(SyncLink("not a link").error, SE_SL_INVALID_LINK);
    EXPECT_EQ(SyncLink("").error, SE_SL_INVALID_LINK);
}

TEST_F(SyncLinkTest, FieldsReadBeforeAFailureStay) {
    // AAAA holds 20 bits, far short of a 20-byte peer id, so parsing fails there. The share id and
    // secret had been stored by then and the name had not, which means a filled field proves
    // nothing about the link.
    SyncLink link(Link("f=a&s=" + share_ + "&i=" + secret_ + "&p=AAAA"));
    EXPECT_FALSE(link.IsValid());
    EXPECT_EQ(link.share_id, SyncLinkBytes(20, 9));
    EXPECT_EQ(link.secret, secret_);
    EXPECT_TRUE(link.name.empty());
}

TEST_F(SyncLinkTest, UnsafeCharactersOfTheNameBecomeUnderscores) {
    // The name decodes to a;b\c<d>,e% before the replacement. Each character is replaced on its
    // own, so the neighbouring '>' and ',' give two underscores.
    SyncLink link(Link("f=a%3Bb%5Cc%3Cd%3E%2Ce%25&s=" + share_ + "&i=" + secret_));
    ASSERT_TRUE(link.IsValid());
    EXPECT_EQ(link.name, "a_b_c_d__e_");
    EXPECT_EQ(link.path, FoldersParent() + "/a_b_c_d__e_");
}

TEST_F(SyncLinkTest, SizeTexts) {
    // A size that cannot be read counts as 0 and does not spoil the link. 1E19 is still below the
    // 64-bit limit of 18446744073709551615, while 2E19 is above it and gives 0.
    struct Case {
        const char* text;
        uint64_t size;
    } cases[] = {{"12E4", 120000}, {"1E6", 1000000},
                 {"1E3", 1000},    {"12E2", 0},
                 {"0E5", 0},       {"E5", 0},
                 {"12E", 0},       {"12", 0},
                 {"xE5", 0},       {"1E19", 10000000000000000000ull},
                 {"2E19", 0},  // beyond 64 bits, not a wrapped-around size
                 {"99E30", 0}};
    for (const Case& c : cases) {
        SyncLink link(Link(std::string("f=a&sz=") + c.text + "&s=" + share_ + "&i=" + secret_));
        EXPECT_TRUE(link.IsValid()) << c.text;
        EXPECT_EQ(link.size, c.size) << c.text;
        EXPECT_EQ(link.size_text, c.text);
    }
    SyncLink unsafe(Link("f=a&sz=1%3B2&s=" + share_ + "&i=" + secret_));
    EXPECT_TRUE(unsafe.IsValid());
    // The stored text is cleaned in the same way as the name, so it may differ from what the link
    // carried.
    EXPECT_EQ(unsafe.size_text, "1_2");
}

TEST_F(SyncLinkTest, Expiry) {
    const int64_t now = GetCachedWallSeconds();
    // A word in place of the number means no expiry, just as 0 does, whereas UnusableLinks shows
    // -1 being refused. The margins of 100 and 3600 seconds keep the verdicts steady if the clock
    // moves on during the test.
    struct Case {
        std::string text;
        int64_t expiry;
        bool expired;
    } cases[] = {{"0", 0, false},
                 {"soon", 0, false},
                 {std::to_string(now - 100), now - 100, true},
                 {std::to_string(now + 3600), now + 3600, false}};
    for (const Case& c : cases) {
        SyncLink link(Link("f=a&e=" + c.text + "&s=" + share_ + "&i=" + secret_));
        ASSERT_TRUE(link.IsValid()) << c.text;
        EXPECT_EQ(link.expiry, c.expiry) << c.text;
        EXPECT_EQ(link.IsExpired(), c.expired) << c.text;
    }
}

TEST_F(SyncLinkTest, ExistingFoldersGetANumberedName) {
    // The "f" is present but empty, which selects the default name; leaving it out altogether
    // makes a folder link invalid.
    const std::string params = "f=&t=1&s=" + share_ + "&i=" + secret_;
    const std::string base = FoldersParent() + "/New folder";
    EXPECT_EQ(SyncLink(Link(params)).name, "New folder");
    // Parsing only proposes a path and creates nothing, so the same link read twice still gets the
    // plain name.
    EXPECT_EQ(SyncLink(Link(params)).path, base);
    std::filesystem::create_directories(base);
    EXPECT_EQ(SyncLink(Link(params)).path, base + " (1)");
    std::filesystem::create_directories(base + " (1)");
    EXPECT_EQ(SyncLink(Link(params)).path, base + " (2)");
    // Only directories are in the way.
    std::filesystem::remove(base + " (1)");
    // Nothing is remembered between parses: once the folder is gone, its number is proposed again.
    EXPECT_EQ(SyncLink(Link(params)).path, base + " (1)");
}

TEST_F(SyncLinkTest, ConfiguredFoldersLocationIsTheParent) {
    ProcessGeneralSettings()->folders_storage_path.Set(root_ + "/shares/");
    EXPECT_EQ(GetDefaultFoldersStoragePath(*ProcessGeneralSettings()), root_ + "/shares");
    EXPECT_EQ(SyncLink(Link("f=x&s=" + share_ + "&i=" + secret_)).path, root_ + "/shares/x");
    ProcessGeneralSettings()->folders_storage_path.Set(root_ + "/shares//");
    // Just one trailing slash is trimmed, so a doubled one leaves a single slash behind.
    EXPECT_EQ(GetDefaultFoldersStoragePath(*ProcessGeneralSettings()), root_ + "/shares/");
}

TEST_F(SyncLinkTest, ProposedPathIsOneNameInsideItsParent) {
    // Attempts to leave the parent folder or to name no file at all. The last one decodes once to
    // the three characters %2F; decoding it a second time would produce a slash.
    const char* names[] = {
        "..%2F..%2Fetc", "%2Fetc",        "a%2F..",     "..",  ".",    "%2E%2E",   "%2E",
        "...",           "x%00%2F..%2Fy", "%5C..%5C..", "%0A", "+..+", "%25%32%46"};
    const std::string parent = FoldersParent();
    for (const char* name : names) {
        SyncLink link(Link(std::string("f=") + name + "&s=" + share_ + "&i=" + secret_));
        // Refusing the name is an accepted outcome too, as long as no path is proposed with it.
        if (!link.IsValid()) {
            EXPECT_TRUE(link.path.empty()) << name;
            continue;
        }
        // The slash is part of the comparison, so a sibling folder whose name merely begins like
        // the parent does not pass.
        ASSERT_EQ(link.path.compare(0, parent.size() + 1, parent + "/"), 0) << name;
        // Takes everything after the parent, not just the final component, so a nested path would
        // show up in the checks below.
        const std::string last = link.path.substr(parent.size() + 1);
        EXPECT_TRUE(IsValidFileName(last)) << name << " -> " << last;
        EXPECT_EQ(last, link.name) << name;
    }
}

TEST_F(SyncLinkTest, LongNamesAreShortened) {
    const std::string name = std::string(300, 'n') + ".txt";
    SyncLink link(Link("f=" + name + "&s=" + share_ + "&i=" + secret_));
    ASSERT_TRUE(link.IsValid());
    // The stem is cut and the extension kept: 241 and 4 characters make 245, which is below the
    // 255-byte limit usual for file names.
    EXPECT_EQ(link.name, std::string(241, 'n') + ".txt");
}

TEST_F(SyncLinkTest, FuzzChecksHoldOnNastyInputs) {
    const std::string i = "&s=" + share_ + "&i=" + secret_;
    // Several rows sit at numeric edges: port 65537 is past 65535, the size overflows 64 bits, one
    // expiry is the largest signed 64-bit value, and one type is a step below the smallest signed
    // 32-bit value. The last row gives its length of 13 because a zero byte inside it would
    // otherwise end the string early.
    const std::string inputs[] = {
        "",
        "s://",
        "s://u:" + std::string(5000, '@') + " ",
        "HTTP://U:P@H@X:65537?a#b&c=#d",
        "http://[::1]:0/",
        "link://x/#f=" + std::string(600, '%') + i,
        "link://x/#f=" + std::string(300, '.') + i,
        "link://x/#f=%F0%9F%98%80" + std::string(300, 'z') + i,
        "link://x/#f=%FF%FE%C0%AF" + i,
        "link://x/#f=x%00%2F..&t=6" + i,
        "link://x/#f=&t=2" + i + "&sz=18446744073709551615E1&e=9223372036854775807",
        "link://x/#t=-2147483649&i=" + secret_,
        "link://x/#f=a&a=-1&v=-1.-2.x" + i,
        // A host holding '?' whose port only shows once the trailing '&' is gone.
        std::string("ubf://\x15?\0\x87:9&", 13),
    };
    for (const std::string& input : inputs) {
        // The target writes back every URL that reads; one with a query but no
        // path is written with the query straight after the host, which the
        // URL writer reports.
        const ParsedUrl url(input);
        // The second argument says whether the report is due for this input, so the URL is parsed
        // here first to work that out. The guard has to be in place before the fuzz function runs.
        ExpectSoftAssert query_after_host("sync/util/net/parsed_url.cc",
                                          url.valid && QueryWritesBack(input, url) &&
                                              url.path.empty() && !url.GetQueryString().empty());
        EXPECT_EQ(SyncLinkFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
    }
}

// Links in the forms the system writes (folder invitations, managed folders,
// transfer jobs) read with their folder proposed.
TEST_F(SyncLinkTest, EveryFuzzSeedIsReadAsALink) {
    ExpectEverySeedReaches("sync_link_fuzz", SyncLinkFuzzOne, {&g_link_read});
}

TEST(SyncLinkUnsafeChars, ReplacesInPlace) {
    // Seven characters are replaced one for one, so the length does not change. The result is
    // false when something was replaced and true when the text was already fine.
    std::string text = "a/b\\c<d>e;f,g%h";
    EXPECT_FALSE(SyncLink::ReplaceUnsafeChars(text));
    EXPECT_EQ(text, "a_b_c_d_e_f_g_h");
    std::string clean = "plain name";
    EXPECT_TRUE(SyncLink::ReplaceUnsafeChars(clean));
    EXPECT_EQ(clean, "plain name");
}

}  // namespace
