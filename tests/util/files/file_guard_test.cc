/*
 * Checks that bencoded state files are saved with a SHA-1 guard at the front and that damaged,
 * leftover or refused ones are handled without losing the current version. Expected bytes come
 * from a local helper instead of the saver, so a mistake shared by writer and reader would still
 * show. The fixture supplies one path in a temporary folder, with ".new" beside it as the file
 * being written and ".old" as the version it replaced. Capture plays the content callback for
 * loads and saves, recording the bytes and returning a chosen verdict. Background saves finish on
 * another thread, so their tests wait for a visible effect.
 */
#include "sync/util/files/file_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "sync/util/benc_entity.h"
#include "tests/fs/log_lines.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace {

// Hashes the whole string in one call and prints each byte as two digits, so 20 digest bytes
// become 40 characters. The letter case is selectable because the reader has to take both.
std::string Sha1Hex(const std::string& data, bool upper) {
    uint8_t digest[20];
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha1(), nullptr);
    std::string hex;
    char buf[3];
    for (uint8_t b : digest) {
        snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", b);
        hex += buf;
    }
    return hex;
}

// A guarded file written by hand, independent of the writer under test.
std::string Guarded(const std::string& content, const char* key = ".fileguard", bool upper = true) {
    // The content's leading 'd' moves to the front and the guard becomes the first dictionary
    // entry. For "de" this gives d10:.fileguard40:, the 40 digits, then e. The digest covers the
    // content with its own 'd', not the guarded bytes. The key must be 10 characters long to agree
    // with the "d10:" prefix, and the content must not be empty, since substr(1) would throw.
    return std::string("d10:") + key + "40:" + Sha1Hex(content, upper) + content.substr(1);
}

// Set accept before the call it should affect. When one object serves several calls, content holds
// just the latest bytes while calls keeps adding up.
struct Captured {
    std::string content;
    int calls = 0;
    bool accept = true;
};

// Copies the bytes, so a test can compare them after the load or save has returned.
bool Capture(const uint8_t* data, size_t len, void* context) {
    auto* c = static_cast<Captured*>(context);
    c->content.assign(reinterpret_cast<const char*>(data), len);
    ++c->calls;
    return c->accept;
}

class FileGuardTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = dir_ + "/state.dat";
    }
    bool Save(const std::string& content, GuardedContentCheck check = nullptr,
              void* context = nullptr) {
        return SaveGuardedFile(path_.c_str(), reinterpret_cast<const uint8_t*>(content.data()),
                               content.size(), check, context);
    }

    std::string path_;
};

}  // namespace

TEST_F(FileGuardTest, SavedFileCarriesTheDigestOfItsContent) {
    const std::string content = "d1:ai1e1:b3:xyze";
    ASSERT_TRUE(Save(content));
    std::string file = Get(path_);
    // The guard adds 57 bytes (4 + 10 + 3 + 40), but the content's first 'd' is shared with it,
    // which leaves 56.
    EXPECT_EQ(file.size(), content.size() + 56);
    EXPECT_EQ(file, Guarded(content));
    EXPECT_EQ(file.compare(0, 17, "d10:.fileguard40:"), 0);

    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // State files are readable by their owner alone; the mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Captured seen;
    // The round trip has to give back the exact original, with the guard gone and the leading 'd'
    // in place.
    EXPECT_EQ(LoadGuardedFile(path_.c_str(), Capture, &seen), GUARDED_LOAD_OK);
    EXPECT_EQ(seen.content, content);
}

TEST_F(FileGuardTest, ReaderAcceptsTheGuardForms) {
    // Each row pairs the bytes on disk with what the reader must return. The lone "d" shows that
    // the reader checks the guard without parsing the content, and the nested row that it strips
    // just the outermost guard.
    struct Case {
        std::string file;
        std::string content;
    } cases[] = {
        {Guarded("d1:ai1ee", ".fileguard", false), "d1:ai1ee"},  // lower-case digest
        {Guarded("d1:ai1ee", "file_guard"), "d1:ai1ee"},         // older key
        {Guarded("d"), "d"},                                     // 57 bytes
        {"li1ee", "li1ee"},                                      // unguarded
        {"de", "de"},
        {Guarded(Guarded("de")), Guarded("de")},  // guard inside content
    };
    for (const Case& c : cases) {
        Put(path_, c.file);
        size_t len = 0;
        // Starts at a nonzero value so that the later check proves success writes 0 here.
        int error = -1;
        uint8_t* data = ReadGuardedFile(path_.c_str(), &len, &error, 0);
        ASSERT_NE(data, nullptr) << c.file;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), c.content);
        // A zero byte follows the content but is not counted in len. The buffer belongs to the
        // caller, who releases it with free.
        EXPECT_EQ(data[len], 0);
        EXPECT_EQ(error, 0);
        free(data);
    }
}

TEST_F(FileGuardTest, DamagedFilesAreRefused) {
    std::string good = Guarded("d1:ai1e1:b3:xyze");
    std::string changed_byte = good;
    // The digest ends at byte 56, so byte 60 is content: 'i' becomes 'h' and the stored digest no
    // longer matches.
    changed_byte[60] ^= 1;
    std::string bad_hex = good;
    // Byte 20 is the fourth digit of the digest, which starts at byte 17.
    bad_hex[20] = 'G';
    for (const std::string& file : {changed_byte, bad_hex}) {
        Put(path_, file);
        int error = 0;
        EXPECT_EQ(ReadGuardedFile(path_.c_str(), nullptr, &error, 0), nullptr);
        EXPECT_EQ(error, kGuardedFileBadGuard);
        Captured seen;
        EXPECT_EQ(LoadGuardedFile(path_.c_str(), Capture, &seen), GUARDED_LOAD_DAMAGED);
        // Damage is found before the callback runs, so a caller never sees unverified bytes.
        EXPECT_EQ(seen.calls, 0);
    }
}

TEST_F(FileGuardTest, LoaderPrefersAValidLeftoverNewFile) {
    const std::string current = "d1:vi1ee";
    const std::string newer = "d1:vi2ee";
    Put(path_ + ".new", Guarded(newer));
    Put(path_, "d10:.fileguard40:0000000000000000000000000000000000000000" + current.substr(1));
    Captured seen;
    EXPECT_EQ(LoadGuardedFile(path_.c_str(), Capture, &seen), GUARDED_LOAD_OK);
    EXPECT_EQ(seen.content, newer);
    EXPECT_TRUE(std::filesystem::exists(path_ + ".new"));

    // A damaged leftover falls back to the current file.
    std::string damaged = Guarded(newer);
    // Replacing the final 'e' keeps the length and the guard's form, so the digest comparison
    // alone can catch it.
    damaged.back() = 'x';
    Put(path_ + ".new", damaged);
    Put(path_, Guarded(current));
    EXPECT_EQ(LoadGuardedFile(path_.c_str(), Capture, &seen), GUARDED_LOAD_OK);
    EXPECT_EQ(seen.content, current);

    // The direct loader never looks at the leftover.
    Put(path_ + ".new", Guarded(newer));
    EXPECT_EQ(LoadGuardedFileDirect(path_.c_str(), Capture, &seen), GUARDED_LOAD_OK);
    EXPECT_EQ(seen.content, current);
}

TEST_F(FileGuardTest, LoaderResultCodes) {
    Captured seen;
    EXPECT_EQ(LoadGuardedFile(path_.c_str(), Capture, &seen), GUARDED_LOAD_MISSING);
    // A directory at the path counts as a missing file, not a damaged one.
    std::filesystem::create_directory(path_);
    EXPECT_EQ(LoadGuardedFile(path_.c_str(), Capture, &seen), GUARDED_LOAD_MISSING);
    std::filesystem::remove(path_);
    Put(path_, Guarded("de"));
    // The guard is valid here; the callback's verdict alone turns the result into a refusal.
    seen.accept = false;
    EXPECT_EQ(LoadGuardedFile(path_.c_str(), Capture, &seen), GUARDED_LOAD_REFUSED);
}

TEST_F(FileGuardTest, SaveKeepsThePreviousVersion) {
    ASSERT_TRUE(Save("d1:vi1ee"));
    ASSERT_TRUE(Save("d1:vi2ee"));
    EXPECT_EQ(Get(path_), Guarded("d1:vi2ee"));
    EXPECT_EQ(Get(path_ + ".old"), Guarded("d1:vi1ee"));
    EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
}

TEST_F(FileGuardTest, FailedWriteLeavesTheCurrentFileIntact) {
    ASSERT_TRUE(Save("d1:vi1ee"));
    const std::string before = Get(path_);
    // A directory where "<path>.new" must go makes every write fail, even as root.
    std::filesystem::create_directory(path_ + ".new");
    EXPECT_FALSE(Save("d1:vi2ee"));
    EXPECT_EQ(Get(path_), before);
    // The current file may move to ".old" only once the new one has been written; otherwise a
    // failed write would leave nothing at the path.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".old"));
}

TEST_F(FileGuardTest, RefusedContentLeavesTheCurrentFileIntact) {
    ASSERT_TRUE(Save("d1:vi1ee"));
    const std::string before = Get(path_);
    Captured refuse;
    refuse.accept = false;
    EXPECT_FALSE(Save("d1:vi2ee", Capture, &refuse));
    // The check receives the content as the caller passed it, without the guard.
    EXPECT_EQ(refuse.content, "d1:vi2ee");
    EXPECT_EQ(Get(path_), before);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".old"));
}

TEST_F(FileGuardTest, WriteReplacesALinkInsteadOfFollowingIt) {
    std::string target = dir_ + "/target";
    Put(target, "keep");
    // The link sits where the save creates its new file. Writing through it would overwrite the
    // target.
    ASSERT_EQ(symlink(target.c_str(), (path_ + ".new").c_str()), 0);
    ASSERT_TRUE(Save("d1:vi1ee"));
    EXPECT_EQ(Get(target), "keep");
    EXPECT_EQ(Get(path_), Guarded("d1:vi1ee"));
}

TEST_F(FileGuardTest, ParseFileWantsExactlyOneContainer) {
    // "lexyz" is a complete empty list followed by stray bytes, and "i42e" is a whole value but no
    // container; both give 4. The last row's 'x' is added after the digest was computed, so that
    // file no longer agrees with its guard and gives 5 instead.
    struct Case {
        std::string file;
        int code;
    } cases[] = {
        {Guarded("d1:ai1ee"), 0},
        {"lexyz", 4},
        {"i42e", 4},
        {Guarded("d1:ai1ee") + "x", 5},
    };
    for (const Case& c : cases) {
        Put(path_, c.file);
        BencEntity e;
        EXPECT_EQ(BencEntity::ParseFile(&e, path_.c_str()), c.code) << c.file;
        EXPECT_EQ(e.IsDict(), c.code == 0) << c.file;
    }
    // With no file at the path the code is 2, distinct from those for bad content.
    std::filesystem::remove(path_);
    BencEntity e;
    EXPECT_EQ(BencEntity::ParseFile(&e, path_.c_str()), 2);
}

TEST_F(FileGuardTest, BackgroundSaveWritesAGuardedFile) {
    const std::string content = "d1:vi9ee";
    SaveGuardedFileAsync(path_.c_str(), ByteVector(content.data(), content.size()));
    // The save runs on its own thread; wait for the rename to land.
    EXPECT_TRUE(gates::WaitUntil([&] { return std::filesystem::exists(path_); }));
    Captured seen;
    EXPECT_EQ(LoadGuardedFileDirect(path_.c_str(), Capture, &seen), GUARDED_LOAD_OK);
    EXPECT_EQ(seen.content, content);
}

TEST_F(FileGuardTest, BadGuardsLoadAsDamagedAndTouchNothing) {
    const std::string content = "d1:ai1ee";
    const std::string good = Guarded(content);
    // The cuts follow the layout: 40 bytes leave 23 digits, 17 leave none, and 56 leave 39, one
    // short. The last row joins a well-formed guard to content it was not computed from.
    struct Case {
        const char* label;
        std::string file;
    } cases[] = {
        {"digest cut short", good.substr(0, 40)},
        {"key alone", good.substr(0, 17)},
        {"older key, digest cut short", Guarded(content, "file_guard").substr(0, 56)},
        {"not hexadecimal", good.substr(0, 17) + std::string(40, 'Z') + content.substr(1)},
        {"digest of other content", Guarded("d1:bi2ee").substr(0, 57) + content.substr(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Put(path_, c.file);
        // A marker that is no guarded file at all: if loading rotated or repaired anything, these
        // bytes would change.
        Put(path_ + ".old", "old version");
        Captured seen;
        EXPECT_EQ(LoadGuardedFile(path_.c_str(), Capture, &seen), GUARDED_LOAD_DAMAGED);
        EXPECT_EQ(seen.calls, 0);
        EXPECT_EQ(Get(path_), c.file);
        EXPECT_EQ(Get(path_ + ".old"), "old version");
        EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
    }
}

TEST_F(FileGuardTest, FailedSaveKeepsTheFileAndItsPreviousVersion) {
    ASSERT_TRUE(Save("d1:vi1ee"));
    ASSERT_TRUE(Save("d1:vi2ee"));
    const std::string current = Get(path_), previous = Get(path_ + ".old");
    Captured refuse;
    refuse.accept = false;
    // Two failures at different stages follow, first a refusal by the check and then a write that
    // cannot start. Neither may shift the versions, or the good ".old" would be lost.
    EXPECT_FALSE(Save("d1:vi3ee", Capture, &refuse));
    // Clears whatever the refused save may have left, so the directory can take that name; remove
    // does not mind a missing file.
    std::filesystem::remove(path_ + ".new");
    std::filesystem::create_directory(path_ + ".new");
    EXPECT_FALSE(Save("d1:vi4ee"));
    EXPECT_EQ(Get(path_), current);
    EXPECT_EQ(Get(path_ + ".old"), previous);
    EXPECT_EQ(previous, Guarded("d1:vi1ee"));
}

TEST_F(FileGuardTest, BackgroundSaveRefusesAPathOverItsBound) {
    const std::string content = "d1:vi9ee";
    // The file name alone is as long as the bound, so the full path exceeds it whatever the
    // temporary folder is called.
    const std::string long_path = dir_ + "/" + std::string(kMaxAsyncPathLength, 'p');
    EXPECT_FALSE(
        SaveGuardedFileAsync(long_path.c_str(), ByteVector(content.data(), content.size())));
    EXPECT_TRUE(SaveGuardedFileAsync(path_.c_str(), ByteVector(content.data(), content.size())));
    EXPECT_TRUE(gates::WaitUntil([&] { return std::filesystem::exists(path_); }));
    EXPECT_EQ(Get(path_), Guarded(content));
}

TEST_F(FileGuardTest, BackgroundSaveChecksTheContentParses) {
    // Not one bencoded value: the save is refused and nothing replaces the file.
    ASSERT_TRUE(Save("d1:vi1ee"));
    const std::string bad = "d1:vi2eex";
    StartTestLog();
    const std::string refused = "Can't save file " + path_ + ".new: content refused";
    // The log may already hold such lines, so the wait below looks for an increase over this
    // count.
    const int refusals = LogLineCount(refused);
    // True means the save was accepted for the background; the content is judged later, on the
    // other thread.
    ASSERT_TRUE(SaveGuardedFileAsync(path_.c_str(), ByteVector(bad.data(), bad.size())));
    // A refused save changes nothing at the path, so the log line is the sign that it has
    // finished. Comparing the file earlier would pass without testing anything.
    EXPECT_TRUE(gates::WaitUntil([&] { return LogLineCount(refused) > refusals; }));
    EXPECT_EQ(Get(path_), Guarded("d1:vi1ee"));
}
