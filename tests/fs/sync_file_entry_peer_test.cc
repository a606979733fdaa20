// The peer form of file entries: what is written, what is read back, what is
// refused, the encrypted form and the info hash, checked against bytes and
// digests computed here with OpenSSL.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/fs/acl/fs_acl.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/util/file_kinds.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"

namespace {

using entrytest::B;
using entrytest::Bytes;
using entrytest::Cat;
using entrytest::Dict;
using entrytest::I;
using entrytest::KeyOf;
using entrytest::Text;

const char kRoot[] = "/folder";
// Twenty non-zero bytes, because a content hash of twenty zero bytes is read as no hash. The tests
// put it in entries of keys with either digest, so it stands for a file's content only and is not
// tied to the info hash length.
const std::string kHash20(20, '\x5a');

// A dictionary the constructor refuses still yields an object, one whose state is 0. Callers
// therefore check GetState() and not the pointer. The separator is fixed to '/', so the backslash
// test calls the constructor itself.
std::unique_ptr<SyncFileEntry> Parse(const FolderKey& key, const BencodedDict& dict,
                                     int32_t acl_mode = 1) {
    return std::make_unique<SyncFileEntry>(key, kRoot, dict, acl_mode, '/');
}

// The key picks the form: one that can encrypt gives the encrypted form, any other the plain one.
// Comparing whole encodings instead of fields also covers key order, unknown keys and the
// signature.
std::string PeerBytes(const SyncFileEntry& entry, const FolderKey& key) {
    BencodedDict dict;
    entry.ToPeerDict(dict, key.CanEncrypt(), key);
    return Bytes(dict);
}

// A detached entry of the kind, with every field its kind sends set to a
// value of its own.
struct Kind {
    const char* name;
    int32_t type;
    // 1 is a present entry and 2 a deleted one. 0 is what a refused dictionary leaves behind, so
    // no row may use it.
    uint32_t state;
    // Zero means that MakeEntry sets no size, piece count or content hash at all.
    int64_t size;
    bool acl;
    bool etag;
};

// Builds the unsigned sender side of a round trip. Nearly every field gets a different number, so
// two fields swapped in writing or reading cannot pass unnoticed. Callers that need a signature
// call SignFile afterwards, once all the fields are final.
std::unique_ptr<SyncFileEntry> MakeEntry(const FolderKey& key, const Kind& kind) {
    // A stream's path is the path of its file with one more component, here docs/a.txt/meta.
    const std::vector<std::string> names = kind.type == kEntryStream
                                               ? std::vector<std::string>{"docs", "a.txt", "meta"}
                                               : std::vector<std::string>{"docs", "a.txt"};
    auto entry = std::make_unique<SyncFileEntry>(key, PathVector(names, '/'), kRoot, kind.type);
    entry->SetTime(1700000000);
    entry->SetMTime(1690000000);
    entry->SetCTime(1680000000);
    entry->SetPerm(0640);
    entry->SetOTime(77);
    entry->SetOwnerWriteTimes(2);
    entry->SetState(kind.state);
    // Size, piece count and hash are set together because the parser refuses one without the
    // other: size=10 with npieces=0 is an error, and so is size=0 with npieces=2.
    if (kind.size != 0) {
        entry->SetSize(kind.size);
        entry->SetTotalPieces(3);
        FileHash hash;
        hash.Assign(ByteVector(kHash20.data(), kHash20.size()));
        entry->SetFileHash(hash);
    }
    if (kind.type == kEntrySymlink) entry->SetLinkContent("../target");
    if (kind.acl) {
        FSAclMap acls;
        acls.emplace(0, std::make_unique<FSAclPosix>(1000, 100, 0640, "alice", "staff", 1));
        entry->SetAcls(acls);
    }
    if (kind.etag) entry->SetETag("etag-1");
    // The 2 is what goes out as "have", which sits beside "main" in the dictionary and not inside
    // it.
    entry->SetHaveCount(2, 5);
    // This comes last because the info hash covers the type and the link target or content hash as
    // well as the path. Computed before SetLinkContent or SetFileHash, it would describe an entry
    // without them.
    entry->CalcInfoHash(key);
    return entry;
}

// Other tests pick rows by index (0, 2, 3, 4 and 7), so a new row belongs at the end. One put in
// the middle would silently hand those tests a different kind. The deleted file keeps a size,
// which checks that deletion does not drop the size, pieces and hash.
const Kind kKinds[] = {
    {"file", kEntryFile, 1, 100000, false, false},
    {"file with acl and etag", kEntryFile, 1, 10, true, true},
    {"empty file", kEntryEmptyFile, 1, 0, false, false},
    {"folder", kEntryFolder, 1, 0, true, false},
    {"link", kEntrySymlink, 1, 0, false, false},
    {"deleted file", kEntryFile, 2, 10, false, false},
    {"deleted folder", kEntryFolder, 2, 0, false, false},
    {"stream", kEntryStream, 1, 42, false, false},
};

class PeerFormTest : public testing::Test {
protected:
    static void SetUpTestSuite() { StartTestLog(); }
    // Reading the new lines also consumes them, so a test that looks at the log does not see what
    // an earlier test left there.
    void SetUp() override { entrytest::NewLogLines(); }
};

// Each entry goes through signing, writing and parsing and is then written again. Equal bytes show
// that nothing was lost or added, and the field checks after that show which field is at fault
// when something was. A failed ASSERT leaves the whole test, so the remaining kinds and secrets
// are then not tried.
TEST_F(PeerFormTest, EveryKindReadsBackToTheSameFieldsAndBytes) {
    // The three secrets cover different ways through the code: A gives SHA-1 info hashes, G gives
    // SHA-256 ones, and D gives a key that encrypts, so PeerBytes writes the encrypted form for
    // it.
    const std::string secrets[] = {SyncSecret::GenerateA(), SyncSecret::GenerateG(),
                                   SyncSecret::GenerateD()};
    for (const std::string& secret : secrets) {
        std::shared_ptr<FolderKey> key = KeyOf(secret);
        ASSERT_TRUE(key);
        for (const Kind& kind : kKinds) {
            SCOPED_TRACE(Cat({secret.substr(0, 1), " ", kind.name}));
            std::unique_ptr<SyncFileEntry> sent = MakeEntry(*key, kind);
            // The signature is part of the written dictionary, so signing must come before
            // PeerBytes. Otherwise the parsed entry would have nothing to verify.
            ASSERT_TRUE(key->SignFile(*sent, false));
            const std::string wire = PeerBytes(*sent, *key);
            std::unique_ptr<SyncFileEntry> got = Parse(*key, Dict(wire));
            // A refused dictionary gives state 0, which would make every check below fail for the
            // same reason, so the test stops here.
            ASSERT_EQ(got->GetState(), kind.state);
            EXPECT_EQ(PeerBytes(*got, *key), wire);
            EXPECT_EQ(got->GetType(), sent->GetType());
            EXPECT_EQ(got->GetPath(), sent->GetPath());
            EXPECT_EQ(got->GetTime(), 1700000000);
            EXPECT_EQ(got->GetSize(), kind.size);
            EXPECT_EQ(got->GetTotalPieces(), kind.size ? 3u : 0u);
            EXPECT_EQ(got->GetFileHash(), sent->GetFileHash());
            EXPECT_EQ(got->GetOTime(), 77);
            // MakeEntry never sets an owner, so this shows that the entry names the peer of the
            // sending key by itself.
            EXPECT_EQ(got->GetOwner(), key->GetPeerId());
            EXPECT_EQ(got->GetOwnerWriteTimes(), 2u);
            EXPECT_EQ(got->GetHaveCount(), 2u);
            EXPECT_EQ(got->GetLinkContent(), sent->GetLinkContent());
            EXPECT_EQ(got->GetETag(), sent->GetETag());
            EXPECT_EQ(got->GetAcls().size(), sent->GetAcls().size());
            EXPECT_EQ(got->GetInfoHash(), sent->GetInfoHash());
            EXPECT_TRUE(key->VerifyFileSignature(*got));
            // The other kinds do not send mtime. A folder that arrives without one gets the clock
            // of the receiver, so it has no fixed value to compare.
            if (kind.type == kEntryFile || kind.type == kEntryEmptyFile) {
                EXPECT_EQ(got->GetMTime(), 1690000000);
            }
            // A stream's dictionary has no ctime, so the value set in MakeEntry does not travel.
            if (kind.type != kEntryStream) {
                EXPECT_EQ(got->GetCTime(), 1680000000);
            }
            // Links and streams send no perm in the plain form, and an encrypted link shows a
            // fixed 0644 in place of its own 0640.
            if (kind.type == kEntryFile || kind.type == kEntryFolder) {
                EXPECT_EQ(got->GetPerm(), 0640);
            }
        }
    }
}

// Pins the exact set of keys for each kind, so a field that starts to leak into another kind's
// dictionary fails here even if the parser would accept it. The lists are in byte order because
// bencoded dictionaries are sorted by key and the comparison includes the order.
TEST_F(PeerFormTest, PlainMainHoldsTheFieldsOfItsKindOnly) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    const struct {
        Kind kind;
        std::vector<const char*> keys;
    } cases[] = {
        {kKinds[0],
         {"ctime", "hash", "mtime", "npieces", "otime", "owner", "path", "perm", "size", "state",
          "time", "type", "write_times"}},
        // An empty file goes out as a file of size 0 with no content digest.
        {kKinds[2],
         {"ctime", "mtime", "otime", "owner", "path", "perm", "size", "state", "time", "type",
          "write_times"}},
        {kKinds[3],
         {"acl", "ctime", "otime", "owner", "path", "perm", "state", "time", "type",
          "write_times"}},
        {kKinds[4],
         {"ctime", "link", "otime", "owner", "path", "state", "time", "type", "write_times"}},
        {kKinds[7],
         {"hash", "npieces", "otime", "owner", "path", "size", "state", "time", "type",
          "write_times"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.name);
        BencodedDict dict;
        // Passing false asks for the plain form whatever the key can do. The entry is a temporary
        // that is gone after this statement, so the dictionary read below has to hold its own
        // copies of the values.
        MakeEntry(*key, c.kind)->ToPeerDict(dict, false, *key);
        const BencodedDict* main = dict.GetDict("main");
        ASSERT_TRUE(main);
        std::vector<std::string> keys;
        for (const auto& [name, value] : *main) keys.push_back(name);
        EXPECT_EQ(keys, std::vector<std::string>(c.keys.begin(), c.keys.end()));
        // On the wire an empty file has type 1, the same as any file, and the receiver turns it
        // back into kEntryEmptyFile. The other kinds send their own number.
        EXPECT_EQ(main->GetInt64("type", -1), c.kind.type == kEntryEmptyFile ? 1 : c.kind.type);
        EXPECT_EQ(dict.GetInt64("have", 0), 2);
        // MakeEntry does not sign, and an unsigned entry leaves "sig" out instead of sending an
        // empty one.
        EXPECT_EQ(dict.GetString("sig"), nullptr);
    }
}

TEST_F(PeerFormTest, HandWrittenDictionaryComesBackByteForByteWithItsUnknownKey) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    const std::string owner(20, '\x21');
    const std::string user(32, '\x33');
    const std::string sig(64, '\x44');
    // Keys must stay in byte order, or the rewritten dictionary would differ from this text even
    // with equal content. The perm of 420 is octal 0644. The unknown key "x" holds a dictionary,
    // so keeping only numbers or strings would not be enough.
    const std::string main = Cat({"d",        B("ctime"), I(5),       B("hash"),
                                  B(kHash20), B("mtime"), I(9),       B("npieces"),
                                  I(1),       B("otime"), I(12),      B("owner"),
                                  B(owner),   B("path"),  "l",        B("a"),
                                  B("b.txt"), "e",        B("perm"),  I(420),
                                  B("size"),  I(10),      B("state"), I(1),
                                  B("time"),  I(100),     B("type"),  I(1),
                                  B("user"),  B(user),    B("x"),     Cat({"d", B("y"), I(1), "e"}),
                                  "e"});
    const std::string wire = Cat({"d", B("have"), I(1), B("main"), main, B("sig"), B(sig), "e"});
    // A key this version does not know is kept, and reported as a soft assertion.
    ExpectSoftAssert unknown_key("sync/fs/sync_file_entry_peer.cc");
    std::unique_ptr<SyncFileEntry> entry = Parse(*key, Dict(wire));
    EXPECT_EQ(unknown_key.count(), 1);
    ASSERT_EQ(entry->GetState(), 1u);
    EXPECT_EQ(entry->GetType(), kEntryFile);
    EXPECT_EQ(entry->GetPath(), "a/b.txt");
    // GetUser and GetSig return raw bytes without a length, so the fixed lengths, 32 for a user
    // and 64 for a signature, are given here.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->GetUser()), 32), user);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->GetSig()), 64), sig);
    // The extra keys hold what was unknown and nothing else. A known key that ended up here as
    // well could be written twice or override its own field.
    EXPECT_EQ(Text(entry->GetPeerExtraKeys()), Cat({"d", B("x"), "d", B("y"), I(1), "ee"}));
    EXPECT_EQ(PeerBytes(*entry, *key), wire);
    // Keeping a newer peer's keys is reported as well.
    bool reported = false;
    for (const std::string& line : entrytest::NewLogLines())
        reported = reported || line.find("assert failed") != std::string::npos;
    EXPECT_TRUE(reported);
}

// Keys that share a first byte, a beginning or all but an ending with a
// known key are someone else's: kept whole, and the known ones still read.
TEST_F(PeerFormTest, KeysThatNearlyMatchKnownOnesAreKept) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    const std::string main =
        Cat({"d",  B("hash"), B(kHash20), B("mtime"), I(9),   B("npieces"), I(1),  B("path"),
             "l",  B("a"),    "e",        B("perm"),  I(420), B("size"),    I(10), B("state"),
             I(1), B("time"), I(100),     B("type"),  I(1),   "e"});
    // Only the known keys are present at first. The near misses are added through the dictionary
    // class, which puts each in its sorted place among them.
    BencodedDict dict = Dict(Cat({"d", B("main"), main, "e"}));
    ASSERT_TRUE(dict.GetDict("main"));
    BencodedDict nearMisses;
    // The list has beginnings of known keys ("pa", "tim"), known keys with a letter added
    // ("paths", "write_timess") and keys that differ only at the end ("typ", "write_time"). The
    // bytes 0x01 and 0xff sort before and after all letters, so a lookup that treats char as
    // signed would put 0xff in the wrong place.
    const char* const names[] = {
        "p",   "pa",    "pat", "paths", "pe",         "perms",        "s",    "sizes", "stat", "t",
        "tim", "timex", "typ", "w",     "write_time", "write_timess", "\x01", "\xff"};
    int64_t value = 1;
    for (const char* name : names) {
        // Both dictionaries get the same number for a name, since only the second call advances
        // it: "p" gets 1 and "\xff" gets 18. Distinct values reveal a key that was kept with its
        // neighbour's value.
        dict.GetDict("main")->SetInt64(name, value);
        nearMisses.SetInt64(name, value++);
    }
    const std::string wire = Bytes(dict);

    ExpectSoftAssert unknown_key("sync/fs/sync_file_entry_peer.cc");
    std::unique_ptr<SyncFileEntry> entry = Parse(*key, Dict(wire));
    // Eighteen unknown keys in one dictionary still count as a single report.
    EXPECT_EQ(unknown_key.count(), 1);
    ASSERT_EQ(entry->GetState(), 1u);
    EXPECT_EQ(entry->GetType(), kEntryFile);
    EXPECT_EQ(entry->GetPath(), "a");
    EXPECT_EQ(entry->GetSize(), 10);
    EXPECT_EQ(entry->GetPerm(), 420);
    EXPECT_EQ(entry->GetTime(), 100);
    EXPECT_EQ(Text(entry->GetPeerExtraKeys()), Bytes(nearMisses));
    EXPECT_EQ(PeerBytes(*entry, *key), wire);
}

// Neither flaw makes the entry invalid. A hash of twenty zero bytes counts as absent, yet it is
// written back so that main keeps its bytes. A signature of 63 bytes, one short of 64, is dropped
// and not written again.
TEST_F(PeerFormTest, ZeroHashAndShortSignatureAreReadAsNone) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    const std::string zero(20, '\0');
    const std::string main =
        Cat({"d",  B("hash"), B(zero), B("mtime"), I(9), B("npieces"), I(1),  B("path"),
             "l",  B("f"),    "e",     B("perm"),  I(0), B("size"),    I(10), B("state"),
             I(1), B("time"), I(100),  B("type"),  I(1), "e"});
    const std::string wire = Cat({"d", B("main"), main, B("sig"), B(std::string(63, 'S')), "e"});
    std::unique_ptr<SyncFileEntry> entry = Parse(*key, Dict(wire));
    ASSERT_EQ(entry->GetState(), 1u);
    EXPECT_TRUE(entry->GetFileHash().IsEmpty());
    EXPECT_FALSE(entry->IsSigned());
    // Sent back as it came, without the signature that was never taken.
    EXPECT_EQ(PeerBytes(*entry, *key), Cat({"d", B("main"), main, "e"}));
}

TEST_F(PeerFormTest, FolderGetsTheClockAndZeroOTimeGivesNoOwner) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    // The parser's time is compared with readings of the same cached clock taken before and after,
    // so the range holds however long the test takes. A different clock could disagree with the
    // cached one by a second.
    const int64_t before = GetCachedWallSeconds();
    std::unique_ptr<SyncFileEntry> entry =
        Parse(*key, Dict(Cat({"d", B("main"), "d", B("path"), "l", B("d"), "e", B("state"), I(1),
                              B("time"), I(100), B("type"), I(2), "ee"})));
    ASSERT_EQ(entry->GetState(), 1u);
    EXPECT_GE(entry->GetMTime(), before);
    EXPECT_LE(entry->GetMTime(), GetCachedWallSeconds());
    // Without an otime the parser asks for no owner. With a non-zero one a missing owner is an
    // error, as the refusal cases show.
    EXPECT_FALSE(entry->GetOwner().IsSet());
    // -1 is the value for a creation time that was not sent.
    EXPECT_EQ(entry->GetCTime(), -1);
}

// A folder whose separator is the backslash cannot spell one in a name.
TEST_F(PeerFormTest, BackslashInTheLastNameIsSpelledAsUnderscoreOnDisk) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    const std::string wire =
        Cat({"d", B("main"), "d", B("path"), "l", B("x\\y"), B("a\\b"), "e", B("perm"), I(0),
             B("state"), I(1), B("time"), I(100), B("type"), I(2), "ee"});
    // The last argument is the folder's separator. It changes only the name used on disk: the
    // entry's own name and path components keep the backslash, which is why the same bytes can be
    // sent back.
    SyncFileEntry entry(*key, kRoot, Dict(wire), 1, '\\');
    ASSERT_EQ(entry.GetState(), 1u);
    EXPECT_EQ(entry.GetName(), "a\\b");
    EXPECT_EQ(entry.GetNameOnDisk(), "a_b");
    EXPECT_EQ(entry.GetPathVector().GetComponents()[0], "x\\y");
    EXPECT_EQ(PeerBytes(entry, *key), wire);
    // With '/' as the separator a backslash is an ordinary character, so the disk name equals the
    // sent name.
    SyncFileEntry slash(*key, kRoot, Dict(wire), 1, '/');
    EXPECT_EQ(slash.GetNameOnDisk(), "a\\b");
}

// Each case spoils one thing, and the exact log text shows which check refused it. State 0 alone
// would not tell a bad owner from a bad time.
TEST_F(PeerFormTest, RejectedDictionariesLogTheirReasonAndStayInvalid) {
    std::shared_ptr<FolderKey> plain = KeyOf(SyncSecret::GenerateA());
    std::shared_ptr<FolderKey> crypt = KeyOf(SyncSecret::GenerateD());
    // One good encrypted path component for the decryption cases.
    ByteVector iv;
    // This name has to decrypt properly, or the 9-byte case would already stop at the path and
    // never reach the encrypted part. The empty iv makes it a first component.
    const std::string encryptedName = SyncFileEntry::EncryptName("f", *crypt->GetSecret(), iv);
    // Wraps the fields as a complete message whose only key is "main". The fields must be passed
    // in byte order of their keys.
    auto file = [](const std::string& fields) { return Cat({"d", B("main"), "d", fields, "ee"}); };
    const std::string path = Cat({B("path"), "l", B("f"), "e"});
    // Lengths are chosen one off the limit: an owner of 19 bytes for 20, a user of 31 for 32, a
    // hash of 21 for 20. An encrypted part of 8 bytes has room for the IV prefix alone, and one of
    // 9 bytes leaves a single byte, which is no whole AES block. A missing time or mtime shows as
    // -1 in the message.
    const struct {
        const char* name;
        const FolderKey* key;
        std::string wire;
        std::string message;
    } cases[] = {
        {"no main", plain.get(), Cat({"d", B("main"), "l", "e", "e"}),
         "SyncFileEntry: got dictionary without main part"},
        {"no path", plain.get(), file(Cat({B("path"), B("f")})),
         "SyncFileEntry: got dictionary without path list"},
        {"encrypted part of 8 bytes", plain.get(),
         file(Cat({B("epart"), B(std::string(8, 'e')), path})),
         "SyncFileEntry: got dictionary with bad encrypted part"},
        {"dot dot", plain.get(), file(Cat({B("path"), "l", B("a"), B(".."), "e"})),
         "SyncFileEntry: Got file with bad path component: .."},
        {"empty component", plain.get(), file(Cat({B("path"), "l", B(""), B("a"), "e"})),
         "SyncFileEntry: Got file with bad path component: "},
        {"slash inside", plain.get(), file(Cat({B("path"), "l", B("a/b"), "e"})),
         "SyncFileEntry: Got file with bad path component: a/b"},
        {"undecryptable name", crypt.get(),
         file(Cat({B("epart"), B(std::string(40, 'e')), B("path"), "l", B("AAAA"), "e"})),
         "SyncFileEntry: Got file with bad path component: "},
        {"encrypted part of 9 bytes", crypt.get(),
         file(Cat({B("epart"), B(std::string(9, 'e')), B("path"), "l", B(encryptedName), "e",
                   B("time"), I(100)})),
         "SyncFileEntry: failed to decrypt encrypted entry"},
        {"type above 5", plain.get(),
         file(Cat({B("mtime"), I(5), path, B("time"), I(100), B("type"), I(6)})),
         "SyncFileEntry: got dictionary with bad type 6"},
        {"otime without owner", plain.get(),
         file(Cat({B("otime"), I(5), path, B("time"), I(100), B("type"), I(2)})),
         "SyncFileEntry: got dictionary without file owner"},
        {"short owner", plain.get(),
         file(Cat({B("otime"), I(5), B("owner"), B(std::string(19, 'o')), path, B("time"), I(100),
                   B("type"), I(2)})),
         "SyncFileEntry: got dictionary with bad file owner"},
        {"file without mtime", plain.get(), file(Cat({path, B("time"), I(100), B("type"), I(1)})),
         "SyncFileEntry: got dictionary with bad time 100 -1"},
        {"without time", plain.get(), file(Cat({B("mtime"), I(50), path, B("type"), I(1)})),
         "SyncFileEntry: got dictionary with bad time -1 50"},
        {"short user", plain.get(),
         file(Cat({path, B("time"), I(100), B("type"), I(2), B("user"), B(std::string(31, 'u'))})),
         "SyncFileEntry: got dictionary with bad user"},
        {"size without pieces", plain.get(),
         file(Cat({B("hash"), B(kHash20), B("mtime"), I(5), path, B("size"), I(10), B("time"),
                   I(100), B("type"), I(1)})),
         "SyncFileEntry: failed to parse size=10 and npieces=0"},
        {"pieces without size", plain.get(),
         file(
             Cat({B("mtime"), I(5), B("npieces"), I(2), path, B("time"), I(100), B("type"), I(5)})),
         "SyncFileEntry: failed to parse size=0 and npieces=2"},
        {"hash of 21 bytes", plain.get(),
         file(Cat({B("hash"), B(std::string(21, 'h')), B("mtime"), I(5), B("npieces"), I(1), path,
                   B("size"), I(10), B("time"), I(100), B("type"), I(1)})),
         "SyncFileEntry: got dictionary with bad hash value"},
        {"acl without names", plain.get(),
         file(Cat({B("acl"), "l", "d", B("gid"), I(1), B("perm"), I(420), B("type"), I(0), B("uid"),
                   I(1), "e", "e", path, B("time"), I(100), B("type"), I(2)})),
         "SyncFileEntry: failed to parse acl dict: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines of the previous case, so the last line read below can only come from
        // this parse.
        entrytest::NewLogLines();
        std::unique_ptr<SyncFileEntry> entry = Parse(*c.key, Dict(c.wire), 2);
        EXPECT_EQ(entry->GetState(), 0u);
        const std::vector<std::string> lines = entrytest::NewLogLines();
        ASSERT_FALSE(lines.empty());
        // The acl text is the element's own; the others are whole lines.
        if (c.message.back() == ' ' && c.message.find("acl") != std::string::npos)
            EXPECT_EQ(lines.back().rfind(c.message, 0), 0u) << lines.back();
        else
            EXPECT_EQ(lines.back(), c.message);
    }
}

// The input of the digest is the folder id, the path components with a zero byte between them, and
// a tail that depends on the type. Changing any of these changes the info hash of an entry, so
// peers would no longer agree on it.
TEST_F(PeerFormTest, InfoHashIsTheDigestOfFolderPathAndContent) {
    std::shared_ptr<FolderKey> sha1Key = KeyOf(SyncSecret::GenerateA());
    std::shared_ptr<FolderKey> sha256Key = KeyOf(SyncSecret::GenerateG());
    // Built with a length because the literal "\0" would be taken as an empty C string and the
    // separator would vanish.
    const std::string zero(1, '\0');
    const std::string hash(32, '\x17');
    const struct {
        const FolderKey* key;
        int32_t type;
        std::string fileHash;
        std::string link;
        // A file ends with its content hash and gets no type byte. A folder ends with 0x02, an
        // empty file with 0x04, and a link with its target followed by 0x03.
        std::string tail;  // what follows the path
    } cases[] = {
        {sha1Key.get(), kEntryFolder, "", "", std::string(1, '\x02')},
        {sha1Key.get(), kEntryEmptyFile, "", "", std::string(1, '\x04')},
        {sha1Key.get(), kEntrySymlink, "", "to/there", Cat({"to/there", std::string(1, '\x03')})},
        {sha1Key.get(), kEntryFile, kHash20, "", kHash20},
        {sha256Key.get(), kEntryFile, hash, "", hash},
        {sha256Key.get(), kEntryFolder, "", "", std::string(1, '\x02')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // This constructor computes the info hash itself from the hash and type it is given. A
        // case with a hash gets one piece and size 10, the others zero for both.
        auto entry = std::make_unique<SyncFileEntry>(
            *c.key, PathVector(std::vector<std::string>{"a", "b"}, '/'), kRoot,
            ByteVector(c.fileHash.data(), c.fileHash.size()), c.fileHash.empty() ? 0 : 1,
            c.fileHash.empty() ? 0 : 10, c.type);
        // The link target is not a constructor argument, so the info hash computed there lacks it
        // and has to be computed again.
        if (!c.link.empty()) {
            entry->SetLinkContent(c.link);
            entry->CalcInfoHash(*c.key);
        }
        // For the path a/b this gives id, 'a', 0x00, 'b' and the tail, with no zero byte between
        // the path and the tail.
        const std::string data = Cat({Text(c.key->GetId()), "a", zero, "b", c.tail});
        const ByteVector expected =
            c.key == sha1Key.get() ? entrytest::Sha1(data) : entrytest::Sha256(data);
        EXPECT_EQ(entry->GetInfoHash().ToByteVector(), expected);
    }
}

// The encrypted path texts and "epart" decrypted here with OpenSSL.
TEST_F(PeerFormTest, EncryptedFormHidesContentAndIsTheSameEveryTime) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateD());
    ASSERT_TRUE(key && key->CanEncrypt());
    const ByteVector aesKey = key->GetSecret()->GetEncryptionKey();
    ASSERT_EQ(aesKey.size(), 16u);
    const Kind link = kKinds[4];
    std::unique_ptr<SyncFileEntry> first = MakeEntry(*key, link);
    std::unique_ptr<SyncFileEntry> second = MakeEntry(*key, link);
    const std::string wire = PeerBytes(*first, *key);
    // Two entries built separately give equal bytes because the IVs are derived from the content
    // and the key, not drawn at random. With random IVs an unchanged entry would look different
    // each time it was sent.
    EXPECT_EQ(PeerBytes(*second, *key), wire);

    BencodedDict dict = Dict(wire);
    const BencodedDict* main = dict.GetDict("main");
    ASSERT_TRUE(main);
    // A link shows as a file of size 0 with the fixed permission bits.
    EXPECT_EQ(main->GetInt64("type", -1), 1);
    EXPECT_EQ(main->GetInt64("size", -1), 0);
    EXPECT_EQ(main->GetInt64("perm", -1), 0644);
    EXPECT_EQ(main->GetString("link"), nullptr);
    EXPECT_EQ(main->GetString("mtime"), nullptr);
    // Searches the whole message and not just "link", so the target may not appear under another
    // key either.
    EXPECT_EQ(wire.find("../target"), std::string::npos);

    // Names: the first component carries its IV prefix; the next is chained.
    const BencodedList* path = main->GetList("path");
    ASSERT_TRUE(path && path->GetCount() == 2);
    const ByteVector c0 = entrytest::FromBase32(path->GetTextAt(0));
    const ByteVector c1 = entrytest::FromBase32(path->GetTextAt(1));
    // "docs" is padded to one AES block of 16 bytes, and the 8-byte IV prefix stands before it,
    // giving 24 bytes.
    ASSERT_EQ(c0.size(), 8u + 16u);
    // The prefix is the first 8 bytes of SHA-1 over the plain name followed by the AES key.
    ByteVector prefix = entrytest::Sha1(Cat({"docs", Text(aesKey)}));
    prefix.resize(8);
    EXPECT_EQ(ByteVector(c0.data(), 8), prefix);
    const ByteVector block0(c0.begin() + 8, c0.end());
    EXPECT_EQ(Text(entrytest::Aes128Cbc(false, aesKey, entrytest::IvOf(c0), block0)), "docs");
    // The second component has no prefix of its own. Its IV is the cipher block of the component
    // before it, so it can be decrypted only together with its parent.
    EXPECT_EQ(Text(entrytest::Aes128Cbc(false, aesKey, block0, c1)), "a.txt");

    uint64_t length = 0;
    const char* epart = main->GetString("epart", &length);
    ASSERT_TRUE(epart && length > 8);
    const ByteVector sealed(epart, epart + length);
    const ByteVector secretBytes = entrytest::Aes128Cbc(
        false, aesKey, entrytest::IvOf(sealed), ByteVector(sealed.begin() + 8, sealed.end()));
    // This is what a device without the key cannot see. The keys are in byte order, which matters
    // because the IV prefix below is a digest of exactly these bytes.
    const std::string expected = Cat({"d", B("ctime"), I(1680000000), B("link"), B("../target"),
                                      B("type"), I(3), B("write_times"), I(2), "e"});
    EXPECT_EQ(Text(secretBytes), expected);
    // The IV prefix comes from the content, the time's low 32 bits and the key.
    const uint32_t time = 1700000000u;
    // The bytes go from lowest to highest: 1700000000 is 0x6553f100, so they are 00 f1 53 65. The
    // brace list keeps the leading zero byte, which a C string would not.
    const std::string timeBytes = {
        static_cast<char>(time & 0xff), static_cast<char>((time >> 8) & 0xff),
        static_cast<char>((time >> 16) & 0xff), static_cast<char>(time >> 24)};
    ByteVector partPrefix = entrytest::Sha1(Cat({expected, timeBytes, Text(aesKey)}));
    partPrefix.resize(8);
    EXPECT_EQ(ByteVector(sealed.data(), 8), partPrefix);
}

// "b" under "a" and "b" under "d" differ because each name is encrypted with its parent's cipher
// text as IV. The shared first component "a" has no parent and comes out equal in both paths.
TEST_F(PeerFormTest, NamesShareTheirEncryptionWhereTheirPathsAgree) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateD());
    std::shared_ptr<SyncSecret> secret = key->GetSecret();
    // Returns a copy of the components, since the entry they belong to ends with the call.
    auto encrypted = [&](std::vector<std::string> names) {
        SyncFileEntry entry(*key, PathVector(names, '/'), kRoot, kEntryFolder);
        return entry.GetEncryptedPathVector(*secret).GetComponents();
    };
    const std::vector<std::string> ab = encrypted({"a", "b"});
    const std::vector<std::string> ac = encrypted({"a", "c"});
    const std::vector<std::string> db = encrypted({"d", "b"});
    EXPECT_EQ(ab[0], ac[0]);
    EXPECT_NE(ab[1], ac[1]);
    EXPECT_NE(ab[1], db[1]);
    EXPECT_EQ(encrypted({"a", "b"}), ab);
}

// The owner encrypts, a storage device with a weaker secret keeps and forwards the entry, and a
// read-only device decrypts it. All three must produce the same bytes, or the owner's signature
// and entry would not survive the detour.
TEST_F(PeerFormTest, StorageOnlyDeviceKeepsWhatItCannotReadAndSendsItBackUnchanged) {
    const std::string secret = SyncSecret::GenerateD();
    std::shared_ptr<FolderKey> owner = KeyOf(secret);
    std::shared_ptr<FolderKey> storage =
        KeyOf(SyncSecret::Create(secret)->GetEncryptedSecretText());
    std::shared_ptr<FolderKey> reader = KeyOf(SyncSecret::Create(secret)->GetReadOnlySecretText());
    ASSERT_TRUE(storage && reader);
    // PeerBytes thus asks the storage key for the form without encryption, so the encrypted part
    // it writes can only be the one kept from the parse.
    ASSERT_FALSE(storage->CanEncrypt());
    ASSERT_TRUE(reader->CanEncrypt());
    const ByteVector pub = owner->GetSecret()->GetPubKey();
    // The signatures checked below are the owner's, so both derived secrets are given the owner's
    // public key.
    ASSERT_TRUE(storage->GetSecret()->SetPubKey(pub));
    ASSERT_TRUE(reader->GetSecret()->SetPubKey(pub));

    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<SyncFileEntry> sent = MakeEntry(*owner, kind);
        ASSERT_TRUE(owner->SignFile(*sent, false));
        const std::string wire = PeerBytes(*sent, *owner);

        std::unique_ptr<SyncFileEntry> kept = Parse(*storage, Dict(wire));
        ASSERT_NE(kept->GetState(), 0u);
        EXPECT_TRUE(kept->HasStoredEPart());
        // A link shows as an empty file to a device that cannot read it.
        if (kind.type != kEntrySymlink) {
            // The storage device knows only encrypted names, so equal hashes mean that both sides
            // hash the path in a form that device has.
            EXPECT_EQ(kept->GetInfoHash(), sent->GetInfoHash());
        }
        EXPECT_TRUE(storage->VerifyFileSignature(*kept));
        EXPECT_EQ(PeerBytes(*kept, *storage), wire);
        // Passed on again by a device that can read it, it reads the same.
        std::unique_ptr<SyncFileEntry> read = Parse(*reader, Dict(PeerBytes(*kept, *storage)));
        ASSERT_EQ(read->GetState(), kind.state);
        EXPECT_EQ(read->GetPath(), sent->GetPath());
        EXPECT_EQ(read->GetLinkContent(), sent->GetLinkContent());
        EXPECT_TRUE(reader->VerifyFileSignature(*read));
        // The reader holds the decrypted fields, and its message still equals the owner's,
        // including the encrypted part and the signature.
        EXPECT_EQ(PeerBytes(*read, *reader), wire);
    }
}

}  // namespace
