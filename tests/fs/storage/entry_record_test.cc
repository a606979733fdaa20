// The database record of file entries: the exact bytes of a default entry,
// older records' keys, records written and read back unchanged for every kind
// of entry, and damaged records, each read from a buffer of exactly its size
// so that AddressSanitizer sees any read past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/acl/fs_acl.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/util/base64.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/binary_serializer.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"

namespace {

using entrytest::Cat;

// ---- records written by hand -----------------------------------------------------------

std::string Header() {
    // The count and the append keep the zero byte inside the string, so a header is five bytes
    // long. Nested path records start with the same five bytes.
    return std::string("1SFE", 4).append(1, '\0');
}

// Emits the lowest byte first; the cast drops everything above eight bits, so LittleEndian(0x0102,
// 2) gives 02 01. A size above 8 would shift a 64-bit value by its full width, which C++ leaves
// undefined.
std::string LittleEndian(uint64_t value, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// An integer chunk is a type byte, a key byte and the value, with no length: the type alone fixes
// the width, here 2 for one byte, and below 4 for four and 5 for eight. The key is an int so that
// a test can pass any value up to 255.
std::string U8(int key, uint64_t value) {
    return Cat(
        {std::string(1, '\x02'), std::string(1, static_cast<char>(key)), LittleEndian(value, 1)});
}
std::string U32(int key, uint64_t value) {
    return Cat(
        {std::string(1, '\x04'), std::string(1, static_cast<char>(key)), LittleEndian(value, 4)});
}
std::string U64(int key, uint64_t value) {
    return Cat(
        {std::string(1, '\x05'), std::string(1, static_cast<char>(key)), LittleEndian(value, 8)});
}
// Type 1 carries its own length as four bytes ahead of the data, so Blob(1, "a") is 01 01 01 00 00
// 00 'a', seven bytes.
std::string Blob(int key, const std::string& bytes) {
    return Cat({std::string(1, '\x01'), std::string(1, static_cast<char>(key)),
                LittleEndian(bytes.size(), 4), bytes});
}
// A path record nested as key 32.
std::string PathChunk(const std::vector<std::string>& names) {
    // The nested record has a header of its own and one chunk of key 1 for each name, outermost
    // directory first. For the single name "a" that is 5 + 7 = 12 bytes, the length the default
    // entry's table expects after key 32.
    std::string record = Header();
    for (const std::string& name : names) record.append(Blob(1, name));
    return Blob(32, record);
}

// The record read from a heap block of exactly its size.
struct Loaded {
    // The result of Construct. The entry is set even when this is false, so a test has to look
    // here before it trusts a getter.
    bool ok = false;
    std::unique_ptr<SyncFileEntry> entry;
    ByteVector nodeHash;
    ByteVector encNodeHash;
};

// Hands the node hashes back beside the entry because Construct delivers them through output
// arguments. The tests that read ACLs written as text pass 2 for acl_mode.
Loaded Load(const std::string& record, int32_t acl_mode = 1) {
    Loaded out;
    // An empty record gets a block of one byte, so Construct still receives a real pointer along
    // with size 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[record.size() ? record.size() : 1]);
    memcpy(exact.get(), record.data(), record.size());
    out.entry = std::make_unique<SyncFileEntry>();
    out.ok =
        out.entry->Construct(exact.get(), record.size(), acl_mode, &out.nodeHash, &out.encNodeHash);
    // The block is freed on return while the entry lives on. Anything in the entry that still
    // pointed into the record would be a use after free that AddressSanitizer reports as soon as a
    // test reads it.
    return out;
}

ByteVector BytesOf(const std::string& text) {
    return ByteVector(text.data(), text.size());
}

std::string Text(const ByteVector& bytes) {
    return entrytest::Text(bytes);
}

// The node hashes are arguments of Serialize, so a round trip has to supply them here and compare
// them with the two fields of Loaded.
std::string Write(const SyncFileEntry& entry, const FileHash* node_hash = nullptr,
                  const FileHash* enc_node_hash = nullptr) {
    ByteVector out;
    entry.Serialize(out, node_hash, enc_node_hash);
    return Text(out);
}

// Matches part of a line, so the tests can name the fixed part of a message and leave out whatever
// follows it.
bool LogHas(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class EntryRecordTest : public testing::Test {
protected:
    static void SetUpTestSuite() { StartTestLog(); }
    // Dropping the lines collected so far keeps the messages of an earlier test out of this one's
    // checks, several of which require that a word is absent.
    void SetUp() override { entrytest::NewLogLines(); }
};

// ---- layout ----------------------------------------------------------------------------

TEST_F(EntryRecordTest, DefaultEntryHasTheDocumentedChunksInOrder) {
    SyncFileEntry entry;
    // A record without a path is refused on reading, so even the default entry needs one before it
    // can be loaded back.
    entry.GetOrCreateExtra().own_path = PathVector("a");
    // The time is not a constant, so the expected bytes are computed from what this entry holds.
    const int64_t t = entry.GetTime();
    // Picks byte i of the little-endian form: time(1) is bits 8 to 15. The cast to unsigned comes
    // before the shift so that the result does not depend on how a negative number is shifted.
    auto time = [t](int i) { return static_cast<uint8_t>(static_cast<uint64_t>(t) >> (8 * i)); };
    // Minus one in eight bytes is eight times FF, the value of the unset times and sizes in the
    // table.
    const uint8_t FF = 0xFF;
    // clang-format off
    const std::vector<uint8_t> expected = {
        '1', 'S', 'F', 'E', 0x00,
        0x02, 2, 0x00,                                          // state
        0x02, 4, 0x00,                                          // type
        0x05, 3, time(0), time(1), time(2), time(3), time(4), time(5), time(6), time(7),
        0x04, 10, 0x00, 0x00, 0x00, 0x00,                       // perm
        0x02, 16, 0x00,                                         // disk: type
        0x05, 17, FF, FF, FF, FF, FF, FF, FF, FF,               // disk: mtime
        0x05, 49, FF, FF, FF, FF, FF, FF, FF, FF,               // disk: ctime
        0x05, 18, FF, FF, FF, FF, FF, FF, FF, FF,               // disk: size
        0x01, 19, 0x00, 0x00, 0x00, 0x00,                       // disk: hash
        0x02, 44, 0x00,                                         // disk: etag_local
        0x01, 46, 0x00, 0x00, 0x00, 0x00,                       // disk: etag
        0x05, 21, FF, FF, FF, FF, FF, FF, FF, FF,               // mtime
        0x05, 22, FF, FF, FF, FF, FF, FF, FF, FF,               // rmtime
        0x05, 47, FF, FF, FF, FF, FF, FF, FF, FF,               // ctime
        0x05, 48, FF, FF, FF, FF, FF, FF, FF, FF,               // rctime
        0x01, 32, 12, 0x00, 0x00, 0x00,                         // path record
            '1', 'S', 'F', 'E', 0x00,
            0x01, 1, 0x01, 0x00, 0x00, 0x00, 'a',
        0x04, 38, 12, 0x00, 0x00, 0x00,                         // flags
        0x02, 43, 0x00,                                         // exists_on_disk
        0x02, 50, 0x00,                                         // owner_write_times
    };
    // clang-format on
    ByteVector written;
    entry.Serialize(written);
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), expected);

    // Loads the table written by hand, not the bytes just produced, so the reader is held to the
    // layout independently of the writer.
    Loaded back = Load(std::string(expected.begin(), expected.end()));
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.entry->GetPath(), "a");
    EXPECT_EQ(back.entry->GetTime(), t);
    EXPECT_EQ(back.entry->GetMTime(), -1);
    // Saved, so not to be written again; taken to exist until told otherwise,
    // and the stored 0 says otherwise.
    EXPECT_EQ(back.entry->GetFlags(), static_cast<uint32_t>(SyncFileEntry::kSelectedForDl));
    EXPECT_TRUE(back.nodeHash.empty());
    // The reader uses this word for keys, chunk types and sizes it does not accept, so its absence
    // shows that it knows every key the writer emits here.
    EXPECT_TRUE(LogHas(entrytest::NewLogLines(), "unexpected") == false);
}

// Walks each record with the codec itself and collects the keys, so it checks which fields are
// written without depending on their order or values.
TEST_F(EntryRecordTest, ContentKeysFollowTheEntryType) {
    struct Case {
        int32_t type;
        int64_t size;
        std::vector<int> present;
        std::vector<int> absent;
    };
    // Size counts as well as type: a file of 10 bytes writes keys 6, 7, 8 and 10, while one of 0
    // bytes writes 6 and 10 and leaves out 7 and 8. A key in neither list is not checked, such as
    // 9 for an empty file.
    const Case cases[] = {
        {kEntryFile, 10, {6, 7, 8, 10}, {9}},   {kEntryFile, 0, {6, 10}, {7, 8, 9}},
        {kEntryEmptyFile, 0, {6, 10}, {7, 8}},  {kEntryStream, 5, {6, 7, 8}, {9, 10}},
        {kEntrySymlink, 0, {9}, {6, 7, 8, 10}}, {kEntryFolder, 0, {10}, {6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        SyncFileEntry entry;
        entry.GetOrCreateExtra().own_path = PathVector("x");
        entry.SetType(c.type);
        entry.SetSize(c.size);
        ByteVector record;
        entry.Serialize(record);
        std::vector<int> keys;
        BinarySerializer reader;
        ASSERT_TRUE(reader.Init(record.data(), record.size()));
        uint8_t key;
        while (reader.ParseNext(&key)) keys.push_back(key);
        // ParseNext returns false both at the end of a record and on damage. Without this check a
        // walk that broke off early would look complete, and the absent keys would seem to be
        // confirmed.
        EXPECT_FALSE(reader.IsDamaged());
        auto has = [&keys](int k) {
            for (int x : keys)
                if (x == k) return true;
            return false;
        };
        for (int k : c.present) EXPECT_TRUE(has(k)) << "type " << c.type << " key " << k;
        for (int k : c.absent) EXPECT_FALSE(has(k)) << "type " << c.type << " key " << k;
    }
}

// ---- round trips -----------------------------------------------------------------------

struct EntryKind {
    const char* name;
    // Called on an entry that already has its path and owner, so a filler sets just what is
    // special to its kind.
    void (*fill)(SyncFileEntry& entry);
};

void FileWithContent(SyncFileEntry& e) {
    e.SetState(SyncFileEntry::kStateCreated);
    e.SetType(kEntryFile);
    e.SetSize(1 << 20);
    FileHash hash;
    // Twenty bytes here and thirty-two for the hash on disk below, so both lengths pass through
    // the record.
    hash.Assign(ByteVector(20, 0x5a));
    e.SetFileHash(hash);
    e.SetTotalPieces(4);
    e.SetHaveCount(3, 1700000000);
    // The times differ from one another, so two that were stored under each other's keys would
    // change the bytes or a getter's result.
    e.SetMTime(1600000000);
    e.SetRMTime(1600000001);
    e.SetCTime(1500000000);
    e.SetRCTime(1500000001);
    e.SetOTime(77);
    e.SetPerm(0644);
    e.SetSig(ByteVector(64, 0x11));
    // 0x07 has three bits set, in step with the three pieces held out of four.
    e.GetOrCreateExtra().piece_bitmap = ByteVector(1, 0x07);
    // The description has to be complete. Reading resets one that holds just a type and a size and
    // marks the entry as changed, which would break the comparison of both bytes and flags.
    SyncFileEntry::PVInfo pvi(kEntryFile, 1 << 20, 1600000001);
    pvi.ctime = 1500000001;
    pvi.hash.Assign(ByteVector(32, 0x33));
    pvi.etag = "disk-etag";
    pvi.etag_local = true;
    pvi.acls.emplace(0, std::make_unique<FSAclPosix>(1000, 1000, 0644, "ann", "staff", 1));
    e.SetPVInfo(pvi);
    e.SetFileId(SyncFileInfo::FileID(0x1122334455667788ull, 42));
}

// Starts from the file with content, so the entry has its own ACLs as well as those of the disk
// description. Their users differ, ann on disk and bob here, so mixing up the two sets shows.
void SharedFileWithOwner(SyncFileEntry& e) {
    FileWithContent(e);
    e.GetOrCreateExtra().epart = ByteVector(40, 0xe9);
    e.GetOrCreateExtra().peer_extra_keys = BytesOf("d3:newi1ee");
    e.GetOrCreateExtra().acls.emplace(
        0, std::make_unique<FSAclPosix>(501, 20, 0600, "bob", "users", 1));
    // The map key repeats the type inside the dictionary, here 7. It stands for a kind other than
    // the Posix one at 0, and its content has to come back as it was.
    e.GetOrCreateExtra().acls.emplace(7, FSAcl::Create(entrytest::Dict("d1:xi3e4:typei7ee"), 1));
    e.SetETag("\"0x8D\"");
    e.SetOwnerWriteTimes(1);
    e.SetFSErrorType(0x24);
    // Reading falls back to ".vtls" for an extension it does not know, so this has to be one of
    // the known ones for the comparison to hold.
    e.SetPlaceholderExtension(".vtlsd");
}

void Folder(SyncFileEntry& e) {
    e.SetState(SyncFileEntry::kStateCreated);
    e.SetType(kEntryFolder);
    e.SetPerm(0755);
    e.SetMTime(1600000000);
    e.SetFlag(SyncFileEntry::kSelectChildrenForDl, true);
}

void DeletedFile(SyncFileEntry& e) {
    e.SetState(SyncFileEntry::kStateDeleted);
    e.SetType(kEntryFile);
    e.SetSize(9);
    e.SetTotalPieces(1);
    e.SetOTime(1234);
    // A default entry has this bit set, so the cleared state has to come from the record and not
    // from what a new entry starts with.
    e.SetFlag(SyncFileEntry::kSelectedForDl, false);
    e.SetFlag(SyncFileEntry::kExistsOnDisk, false);
}

// Neither size nor hash is set: of the content keys 6 to 10, a symbolic link writes just key 9.
void Symlink(SyncFileEntry& e) {
    e.SetState(SyncFileEntry::kStateCreated);
    e.SetType(kEntrySymlink);
    e.SetLinkContent("../target/file");
    e.SetMTime(5);
}

void Stream(SyncFileEntry& e) {
    e.SetState(SyncFileEntry::kStateCreated);
    e.SetType(kEntryStream);
    e.SetSize(12);
    FileHash hash;
    hash.Assign(ByteVector(32, 0x44));
    e.SetFileHash(hash);
    e.SetTotalPieces(1);
    e.SetFlag(SyncFileEntry::kStreamAsFile, true);
}

void Placeholder(SyncFileEntry& e) {
    e.SetState(SyncFileEntry::kStateCreated);
    e.SetType(kEntryEmptyFile);
    e.SetFlag(SyncFileEntry::kPlaceholder, true);
    e.SetFlag(SyncFileEntry::kIgnored, true);
    // Differs from the last name of the path, readme.txt, in case alone. A comparison that ignores
    // case would lose it.
    e.SetNameOnDisk("Readme.TXT");
}

// No state is set, so this kind covers the default one.
void Unsynced(SyncFileEntry& e) {
    e.SetType(kEntryFile);
    e.SetSize(3);
    e.SetFlag(SyncFileEntry::kInvalidated, true);
    e.SetFlag(SyncFileEntry::kPendingDiskOperation, true);
    // A time without pieces: the time has to be recorded although the count is zero.
    e.SetHaveCount(0, 99);
}

// A field that none of these fillers sets is compared at its default value alone, so a new key
// needs a filler that gives it another one.
const EntryKind kKinds[] = {
    {"file with content and disk description", FileWithContent},
    {"file with owner's extras and ACLs", SharedFileWithOwner},
    {"folder", Folder},
    {"deleted file", DeletedFile},
    {"symbolic link", Symlink},
    {"stream", Stream},
    {"placeholder with its name on disk", Placeholder},
    {"invalidated file with a have time", Unsynced},
};

TEST_F(EntryRecordTest, RecordEntryRecordIsByteEqualForEveryKind) {
    // Twenty bytes are 160 bits, which Base32 turns into exactly 32 characters without padding,
    // after the leading "A".
    std::shared_ptr<FolderKey> key =
        entrytest::KeyOf(std::string("A").append(Base32Encode(ByteVector(20, 0x31))));
    ASSERT_TRUE(key);
    for (const EntryKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        SyncFileEntry entry;
        entry.GetOrCreateExtra().own_path = PathVector("dir/sub/readme.txt");
        entry.SetOwner(*key);
        kind.fill(entry);
        // What a save leaves behind: nothing pending, no failed download.
        entry.SetFlag(SyncFileEntry::kChangedSinceSaved, false);
        entry.SetFlag(SyncFileEntry::kForceUpdate, false);

        const std::string first = Write(entry);
        Loaded back = Load(first);
        ASSERT_TRUE(back.ok);
        // Equal bytes prove that the reader restores what the writer stored. They cannot show a
        // field that both sides leave out, so the getters below compare the copy with the original
        // entry.
        EXPECT_EQ(Write(*back.entry), first);
        EXPECT_FALSE(back.entry->HasFlag(SyncFileEntry::kChangedSinceSaved));
        // The full flag words can match because the bit for unsaved changes was cleared before
        // writing; reading does not bring it back.
        EXPECT_EQ(back.entry->GetFlags(), entry.GetFlags());
        EXPECT_EQ(back.entry->GetPath(), "dir/sub/readme.txt");
        EXPECT_EQ(back.entry->GetOwner(), entry.GetOwner());
        EXPECT_EQ(back.entry->GetHaveCount(), entry.GetHaveCount());
        EXPECT_EQ(back.entry->GetHaveTime(), entry.GetHaveTime());
        EXPECT_EQ(back.entry->GetStoredNameOnDisk(), entry.GetStoredNameOnDisk());
        EXPECT_EQ(back.entry->GetPVInfo(), entry.GetPVInfo());
        EXPECT_EQ(back.entry->GetFileId(), entry.GetFileId());
        EXPECT_EQ(back.entry->GetPlaceholderExtension(), entry.GetPlaceholderExtension());
        // The count is enough here, since the contents of the ACLs are covered by the equal bytes
        // above.
        EXPECT_EQ(back.entry->GetAcls().size(), entry.GetAcls().size());
        EXPECT_TRUE(LogHas(entrytest::NewLogLines(), "Construct") == false);
    }
}

// The entry gets no path of its own: "dir/f.txt" has to come from the names of its nodes, without
// the root's "/folder".
TEST_F(EntryRecordTest, BoundEntryRecordsItsTreePathAndNodeHashes) {
    SyncRootNode root("/folder", '/');
    SyncNode dir(&root, "dir");
    SyncNode file(&dir, "f.txt");
    SyncRootNode encRoot("/folder", '/');
    SyncNode encFile(&encRoot, "ENCNAME");
    SyncFileEntry entry;
    entry.SetNode(&file);
    entry.SetEncryptedNode(&encFile);
    FileHash nodeHash;
    nodeHash.Assign(ByteVector(20, 0xab));
    FileHash encHash;
    // Length and fill byte both differ from the plain hash, so the two cannot change places
    // unnoticed.
    encHash.Assign(ByteVector(32, 0xcd));

    Loaded back = Load(Write(entry, &nodeHash, &encHash));
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.entry->GetPath(), "dir/f.txt");
    EXPECT_EQ(back.nodeHash, ByteVector(20, 0xab));
    EXPECT_EQ(back.encNodeHash, ByteVector(32, 0xcd));

    // A bound entry whose node hash is not known records an empty one.
    Loaded unknown = Load(Write(entry));
    ASSERT_TRUE(unknown.ok);
    EXPECT_TRUE(unknown.nodeHash.empty());
    // Unbinds the entry while the nodes are still there. It is declared after them, so it would
    // otherwise be destroyed still bound.
    entry.SetNode(nullptr);
    entry.SetEncryptedNode(nullptr);
}

// The path of a bound entry comes from its chain of nodes at any depth.
TEST_F(EntryRecordTest, BoundEntryRecordsItsWholePathAtEveryDepth) {
    // One is the shortest path, 31 to 33 step across a power of two, and 100 lies far beyond it.
    for (size_t depth : {1u, 31u, 32u, 33u, 100u}) {
        SCOPED_TRACE(depth);
        SyncRootNode root("/folder", '/');
        std::vector<std::unique_ptr<SyncNode>> chain;
        std::vector<std::string> names;
        for (size_t i = 0; i < depth; ++i) {
            names.push_back(Cat({"n", std::to_string(i)}));
            // The first node hangs from the root and each later one from the node before it, so
            // depth 33 gives n0/n1 and so on down to n32.
            chain.push_back(std::make_unique<SyncNode>(
                chain.empty() ? static_cast<SyncNode*>(&root) : chain.back().get(), names.back()));
        }
        SyncFileEntry entry;
        entry.SetNode(chain.back().get());
        const std::string record = Write(entry);
        // Looks for the nested path record byte for byte. This fixes the order of the names,
        // outermost first, without relying on the reader to undo a wrong one.
        EXPECT_NE(record.find(PathChunk(names)), std::string::npos);
        Loaded back = Load(record);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.entry->GetPath(), entry.GetPath());
        // The entry has to let go of its node before the chain is taken apart.
        entry.SetNode(nullptr);
        // Deepest first: a node tells its ancestors when it goes.
        while (!chain.empty()) chain.pop_back();
    }
}

// ---- reading ---------------------------------------------------------------------------

// A record of the given chunks with a path "p".
std::string Record(const std::string& chunks) {
    // The path goes first because a record without one is rejected, whatever other chunks it
    // holds.
    return Cat({Header(), PathChunk({"p"}), chunks});
}

// Each of these keys holds one flag as a byte of its own. Chunks take effect in the order they are
// stored, so in the second half of the loop the legacy byte clears its bit after key 38 has set
// all of them.
TEST_F(EntryRecordTest, LegacyKeysSetTheirFlags) {
    struct Case {
        int key;
        uint32_t flag;
    };
    const Case cases[] = {
        {23, SyncFileEntry::kInvalidated},
        {24, SyncFileEntry::kSelectedForDl},
        {25, SyncFileEntry::kIgnored},
        {26, SyncFileEntry::kPendingDiskOperation},
        {28, SyncFileEntry::kStreamAsFile},
        {33, SyncFileEntry::kPlaceholder},
        {37, SyncFileEntry::kSelectChildrenForDl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Loaded on = Load(Record(U8(c.key, 1)));
        ASSERT_TRUE(on.ok);
        EXPECT_TRUE(on.entry->HasFlag(c.flag));
        // Zero clears the bit, even one the default flags hold.
        Loaded off = Load(Record(Cat({U32(38, 0xFFFFFFFF), U8(c.key, 0)})));
        ASSERT_TRUE(off.ok);
        EXPECT_FALSE(off.entry->HasFlag(c.flag));
    }
    // No flags word here: the bit to be cleared is one that a new entry starts with.
    Loaded defaults = Load(Record(U8(24, 0)));
    ASSERT_TRUE(defaults.ok);
    EXPECT_FALSE(defaults.entry->HasFlag(SyncFileEntry::kSelectedForDl));

    // The older modification time key, and a skipped key of any chunk type.
    Loaded older = Load(Record(Cat({U64(5, 1234), U64(27, 9), Blob(27, "zz"), U8(27, 1)})));
    ASSERT_TRUE(older.ok);
    EXPECT_EQ(older.entry->GetMTime(), 1234);
    // A key the reader does not know would be logged, so silence shows that 27 is skipped on
    // purpose, whatever its chunk type.
    EXPECT_FALSE(LogHas(entrytest::NewLogLines(), "unexpected"));
}

TEST_F(EntryRecordTest, ReadingRules) {
    // Flags: a failed download is forgotten, existence is assumed until the
    // stored value follows.
    Loaded flags = Load(Record(U32(38, 0x0001)));
    ASSERT_TRUE(flags.ok);
    EXPECT_FALSE(flags.entry->HasFlag(SyncFileEntry::kDlFailed));
    // Key 38 stored the lowest bit alone, so this flag comes from the reader's assumption and not
    // from the record.
    EXPECT_TRUE(flags.entry->HasFlag(SyncFileEntry::kExistsOnDisk));
    Loaded gone = Load(Record(Cat({U32(38, 0x0001), U8(43, 0)})));
    ASSERT_TRUE(gone.ok);
    EXPECT_FALSE(gone.entry->HasFlag(SyncFileEntry::kExistsOnDisk));

    // A file hash of zero bytes is none.
    Loaded zeroHash = Load(Record(Blob(7, std::string(20, '\0'))));
    ASSERT_TRUE(zeroHash.ok);
    EXPECT_TRUE(zeroHash.entry->GetFileHash().IsEmpty());

    // Placeholder extensions: known ones only, and never one that cannot fit.
    Loaded known = Load(Record(Blob(36, ".vtlsc")));
    ASSERT_TRUE(known.ok);
    EXPECT_EQ(known.entry->GetPlaceholderExtension(), ".vtlsc");
    for (const std::string& other : {std::string(".part"), std::string(".vtls-far-too-long")}) {
        Loaded ignored = Load(Record(Blob(36, other)));
        ASSERT_TRUE(ignored.ok);
        // Neither extension makes the load fail; the entry keeps the default one.
        EXPECT_EQ(ignored.entry->GetPlaceholderExtension(), ".vtls");
    }

    // The name on disk waits for the path, wherever it comes.
    Loaded named = Load(Cat({Header(), Blob(20, "A.TXT"), PathChunk({"d", "a.txt"})}));
    ASSERT_TRUE(named.ok);
    EXPECT_EQ(named.entry->GetPath(), "d/a.txt");
    EXPECT_EQ(named.entry->GetNameOnDisk(), "A.TXT");
    // Applying the name late must not count as a change, or loading alone would cause the entry to
    // be written again.
    EXPECT_FALSE(named.entry->HasFlag(SyncFileEntry::kChangedSinceSaved));

    // Have pieces keep the time recorded after them.
    Loaded have = Load(Record(Cat({U64(14, 0x100000003ull), U64(41, 555)})));
    ASSERT_TRUE(have.ok);
    // The count is taken from the low 32 bits: 0x100000003 is 2^32 + 3 and reads as 3.
    EXPECT_EQ(have.entry->GetHaveCount(), 3u);
    EXPECT_EQ(have.entry->GetHaveTime(), 555);

    // An incomplete disk description is reset and marked for writing back.
    Loaded cleaned = Load(Record(Cat({U8(16, kEntryFile), U64(18, 10)})));
    ASSERT_TRUE(cleaned.ok);
    // The type was stored as a file, so 0 shows that the whole description was dropped, not merely
    // its missing parts filled in.
    EXPECT_EQ(cleaned.entry->GetPVInfo().type, 0);
    EXPECT_TRUE(cleaned.entry->HasFlag(SyncFileEntry::kChangedSinceSaved));

    // ACLs: the first of a kind is kept.
    const std::string acl = "d3:gidi1e2:gn1:g4:permi420e4:typei0e3:uidi2e2:un1:ue";
    // Same type 0 as the first, with other values: uid 9 against 2, and mode 384, which is octal
    // 0600, against 420, which is 0644. Bencoded integers are decimal.
    const std::string acl2 = "d3:gidi9e2:gn1:h4:permi384e4:typei0e3:uidi9e2:un1:ve";
    Loaded acls = Load(Record(Cat({Blob(39, acl), Blob(39, acl2), Blob(40, acl)})), 2);
    ASSERT_TRUE(acls.ok);
    ASSERT_EQ(acls.entry->GetAcls().size(), 1u);
    // The uid tells which one was kept: 2 is from the first chunk, 9 would be from the second.
    EXPECT_EQ(static_cast<const FSAclPosix&>(*acls.entry->GetAcls().at(0)).GetUid(), 2u);
    // Key 40 fills the ACLs of the disk description, a separate set, so the same text there is no
    // duplicate of key 39.
    EXPECT_EQ(acls.entry->GetPVInfo().acls.size(), 1u);
}

// The keys are both ends of the byte's range and 51, the next number after the highest key in the
// default entry's record.
TEST_F(EntryRecordTest, UnknownKeysAreLoggedAndSkipped) {
    // Records of newer versions keep loading.
    for (int key : {0, 51, 255}) {
        SCOPED_TRACE(key);
        // Each key comes once as a byte and once as a blob, and the reader has to step over both
        // by their own length. The modification time behind them is read correctly only if it
        // stayed in step.
        Loaded loaded = Load(Record(Cat({U8(key, 1), Blob(key, "new"), U64(21, 8)})));
        ASSERT_TRUE(loaded.ok);
        EXPECT_EQ(loaded.entry->GetMTime(), 8);
        EXPECT_TRUE(LogHas(entrytest::NewLogLines(),
                           "SyncFileEntry::Construct() unexpected key " + std::to_string(key)));
    }
}

TEST_F(EntryRecordTest, DamagedRecordsAreRejectedWithoutReadingPastThem) {
    // A valid path goes into most cases, so that the damage is the reason for the rejection and
    // not a missing path.
    const std::string path = PathChunk({"p"});
    struct Case {
        const char* name;
        std::string record;
        const char* logged;  // null: rejected without a line
        // Set where the codec itself is expected to raise a soft assertion. Records that it can
        // parse but the entry refuses, such as an owner of 19 bytes, raise none.
        bool softAssert;
    };
    const std::string hash20(20, 'h');
    // Blob(9, "abcdef") is 6 bytes of type, key and length plus 6 of data; cut at 9, it promises
    // six bytes and holds three. The case of chunk type 0 states its length because a plain
    // literal would end at its leading zero byte.
    const Case cases[] = {
        {"cut in a length field", Cat({Header(), path, "\x01\x09\x05\x00"}),
         "BinarySerializer::ParseNext() unable to read chunk size", true},
        {"cut in an integer", Cat({Header(), path, "\x05\x15\x01\x02\x03"}),
         "BinarySerializer::ParseNext() unable to read int value", true},
        {"cut in a byte value", Cat({Header(), path, Blob(9, "abcdef").substr(0, 9)}),
         "BinarySerializer::ParseNext() unable to read int value", true},
        {"a type byte alone", Cat({Header(), path, "\x02"}),
         "BinarySerializer::ParseNext() unable to read chunk key", false},
        {"chunk type 0", Cat({Header(), path, std::string("\x00\x15\x01", 3)}),
         "BinarySerializer::ParseNext() unexpected chunk type 0 for key 21", true},
        {"chunk type 6", Cat({Header(), path, "\x06\x15\x01\x02"}),
         "unexpected chunk type 6 for key 21", true},
        {"chunk type 255", Cat({Header(), "\xff\x02", path}), "unexpected chunk type 255", true},
        {"short owner", Cat({Header(), path, Blob(11, std::string(19, 'o'))}),
         "SyncFileEntry::Construct() unexpected size 19 for key 11", false},
        {"short signature", Cat({Header(), path, Blob(13, std::string(10, 's'))}),
         "unexpected size 10 for key 13", false},
        {"short user", Cat({Header(), path, Blob(35, std::string(31, 'u'))}),
         "unexpected size 31 for key 35", false},
        {"short file id", Cat({Header(), path, Blob(34, std::string(8, 'i'))}),
         "unexpected size 8 for key 34", false},
        {"node hash of 7 bytes", Cat({Header(), path, Blob(29, "1234567")}),
         "unexpected size 7 for key 29", false},
        {"state as an 8-byte value", Cat({Header(), path, U64(2, 1)}),
         "SyncFileEntry::Construct() unexpected chunk type 5 for key 2", false},
        {"flags as bytes", Cat({Header(), path, Blob(38, "1234")}),
         "unexpected chunk type 1 for key 38", false},
        {"owner as an integer", Cat({Header(), path, U64(11, 1)}),
         "unexpected chunk type 5 for key 11", false},
        {"file hash of 16 bytes", Cat({Header(), path, Blob(7, std::string(16, 'x'))}),
         "SyncFileEntry::Construct() unexpected hash size 16", false},
        {"disk hash of 5 bytes", Cat({Header(), path, Blob(19, "12345")}),
         "SyncFileEntry::Construct() unexpected pv hash size 5", false},
        {"path component of key 2", Cat({Header(), Blob(32, Cat({Header(), Blob(2, "p")}))}),
         "SyncFileEntry::ConstructPath() unexpected key 2", false},
        {"path record without its header", Cat({Header(), Blob(32, Blob(1, "p"))}),
         "SyncFileEntry::ConstructPath() invalid path data", false},
        {"path record cut", Cat({Header(), Blob(32, Cat({Header(), "\x01\x01\x09"}))}),
         "unable to read chunk size", true},
        {"ACL that is not a dictionary", Cat({Header(), path, Blob(39, "i5e")}),
         "SyncFileEntry::Construct() invalid acl (corrupted database)", false},
        {"incomplete ACL",
         Cat({Header(), path, Blob(39, "d3:gidi1e4:permi420e4:typei0e3:uidi1ee")}),
         "SyncFileEntry::Construct() invalid acl {", false},
        {"incomplete disk ACL",
         Cat({Header(), path, Blob(40, "d3:gidi1e4:permi420e4:typei0e3:uidi1ee")}),
         "SyncFileEntry::Construct() invalid acl (pvinfo) {", false},
        {"no path", Cat({Header(), U64(21, 1)}), nullptr, false},
        {"empty path", Cat({Header(), Blob(32, Header())}),
         "SyncFileEntry::ConstructPath() invalid path data", false},
        {"wrong header", Cat({"1SFF", std::string(1, '\0'), path}), nullptr, false},
        {"header alone", Header(), nullptr, false},
        {"nothing", std::string(), nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log so that the message found below was written for this case and not for
        // the one before.
        entrytest::NewLogLines();
        // Declared ahead of Load so that it is in place when the codec meets the damage.
        ExpectSoftAssert expected("binary_serializer.cc", c.softAssert);
        Loaded loaded = Load(c.record, 2);
        EXPECT_FALSE(loaded.ok);
        const std::vector<std::string> lines = entrytest::NewLogLines();
        // Without a text to look for, the failed load is the whole check.
        if (c.logged) {
            EXPECT_TRUE(LogHas(lines, c.logged)) << c.logged;
        }
    }
}

// ---- the codec -------------------------------------------------------------------------

TEST_F(EntryRecordTest, GettersOfAnotherTypeReadNothing) {
    // One integer and one blob, so that each kind can be asked for with a getter of the other.
    const std::string record = Cat({Header(), U8(2, 7), Blob(9, "abc")});
    std::unique_ptr<uint8_t[]> exact(new uint8_t[record.size()]);
    memcpy(exact.get(), record.data(), record.size());
    BinarySerializer reader;
    ASSERT_TRUE(reader.Init(exact.get(), record.size()));
    uint8_t key = 0;
    ASSERT_TRUE(reader.ParseNext(&key));
    EXPECT_EQ(key, 2);
    {
        ExpectSoftAssert wrong("binary_serializer.cc");
        uint64_t big = 99;
        EXPECT_FALSE(reader.GetUInt64(&big));
        // The 99 shows that a getter of the wrong type leaves its output untouched as well as
        // returning false.
        EXPECT_EQ(big, 99u);
        EXPECT_EQ(reader.GetString(), "");
    }
    // The wrong getters did not use up the chunk: its value can still be read.
    EXPECT_EQ(reader.GetUInt8(), 7);
    ASSERT_TRUE(reader.ParseNext(&key));
    {
        ExpectSoftAssert wrong("binary_serializer.cc");
        uint8_t fixed[8] = {};
        // Asks for eight bytes where three are stored; it has to fail and not fill part of the
        // buffer.
        EXPECT_FALSE(reader.GetBytes(fixed, sizeof(fixed)));
        EXPECT_EQ(reader.GetUInt32(), 0u);
    }
    EXPECT_EQ(reader.GetString(), "abc");
    EXPECT_FALSE(reader.ParseNext(&key));
    // Using the wrong getter is the caller's mistake and does not mark the record as damaged,
    // which would make a good record look broken.
    EXPECT_FALSE(reader.IsDamaged());
}

TEST_F(EntryRecordTest, WriterProducesLittleEndianChunks) {
    ByteVector out;
    // The header in the expected bytes has no write call of its own: creating the writer on an
    // empty buffer puts it there.
    BinarySerializer writer(&out);
    writer.WriteUInt16(3, 0x0102);
    writer.WriteUInt32(4, 0x01020304);
    writer.WriteBytes(5, "hi");
    // Writes type, key and data with no length, so a test can produce a chunk type that the other
    // write methods do not have, here 9.
    writer.WriteRaw(9, 6, "\x01", 1);
    // The length stands ahead of the nested bytes but is known only once they are written, so
    // EndRecord needs the value returned here. In this case it is 8: five bytes of header and
    // three of the integer chunk.
    const size_t nested = writer.BeginRecord(7);
    writer.WriteUInt8(1, 0xee);
    writer.EndRecord(nested);
    EXPECT_EQ(Text(out),
              Cat({Header(), "\x03\x03\x02\x01", "\x04\x04\x04\x03\x02\x01", Blob(5, "hi"),
                   "\x09\x06\x01", Blob(7, Cat({Header(), U8(1, 0xee)}))}));
}

}  // namespace
