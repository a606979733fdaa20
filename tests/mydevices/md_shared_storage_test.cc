// The shared storages of the device folder: JSON in, one file per entry out,
// and back again as other devices change the files.
#include "sync/mydevices/md_shared_storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sync/mydevices/md_files.h"
#include "sync/util/files/path_queries.h"
#include "tests/support/temp_folder.h"

namespace {

// Counts what the storage tells its device folder.
class DirtyProbe : public MdDirtySink {
public:
    void OnRecordKindDirty(MdRecordKind kind) override { last = kind; }
    MdRecordKind last = MdRecordKind::None;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SharedStorageTest : public TempFolderTest {
protected:
    std::string Dir() const { return dir_ + "/localstorage/"; }
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_TRUE(MdEnsureDirectory(dir_ + "/localstorage"));
    }

    DirtyProbe probe;
    MdSharedStorage storage{MdRecordKind::LocalStorage, &probe};
};

TEST_F(SharedStorageTest, JsonMembersSetRemoveOrStopAtTheFirstValueOfAnotherType) {
    ASSERT_FALSE(storage.SetFromJson(R"({"a":"1","b":"2","k":"3"})"));
    EXPECT_EQ(probe.last, MdRecordKind::LocalStorage);
    storage.Save(Dir(), nullptr);
    ASSERT_FALSE(storage.Find("a")->IsDirty());

    // A string sets, null and a fraction remove; the removed keep their
    // value until the save.
    EXPECT_FALSE(storage.SetFromJson(R"({"a":"one","b":null,"k":1.5})"));
    EXPECT_TRUE(storage.Find("a")->IsDirty());
    EXPECT_TRUE(storage.Find("b")->IsRemoved());
    EXPECT_TRUE(storage.Find("k")->IsRemoved());
    EXPECT_EQ(storage.ToJson(), R"({"a":"one","b":"2","k":"3"})");
    // Setting a removed key again keeps the removal.
    EXPECT_FALSE(storage.SetFromJson(R"({"b":"again"})"));
    storage.Save(Dir(), nullptr);
    EXPECT_EQ(storage.ToJson(), R"({"a":"one"})");
    EXPECT_FALSE(FileExists(Dir() + "b"));
    EXPECT_FALSE(FileExists(Dir() + "k"));
    EXPECT_EQ(ReadFile(Dir() + "a"), "d4:data3:onee");

    struct Case {
        const char* json;
        const char* after;
    } refused[] = {
        {"", R"({"a":"one"})"},
        {"{not json", R"({"a":"one"})"},
        {R"({"m":"x","n":5,"z":"y"})", R"({"a":"one","m":"x"})"},
        {R"({"o":{"p":"q"}})", R"({"a":"one","m":"x"})"},
        {R"({"t":true})", R"({"a":"one","m":"x"})"},
        {R"(["a"])", R"({"a":"one","m":"x"})"},
    };
    for (const Case& c : refused) {
        EXPECT_TRUE(storage.SetFromJson(c.json)) << c.json;
        EXPECT_EQ(storage.ToJson(), c.after) << c.json;
    }
}

TEST_F(SharedStorageTest, KeysThatAreNoPlainVisibleFileNameAreRefused) {
    for (const char* json : {R"({"../escape":"x"})", R"({"a/b":"x"})", R"({"..":"x"})",
                             R"({".hidden":"x"})", R"({"":"x"})"}) {
        EXPECT_TRUE(storage.SetFromJson(json)) << json;
    }
    storage.Save(Dir(), nullptr);
    EXPECT_EQ(storage.ToJson(), "{}");
    EXPECT_FALSE(FileExists(dir_ + "/escape"));
}

TEST_F(SharedStorageTest, LoadFollowsTheFilesOtherDevicesWroteAndRemoved) {
    ASSERT_FALSE(storage.SetFromJson(R"({"gone":"1","kept":"2"})"));
    storage.Save(Dir(), nullptr);
    std::ofstream(Dir() + "new", std::ios::binary) << "d4:data5:theree";
    std::ofstream(Dir() + "nodata", std::ios::binary) << "d5:otheri1ee";
    std::ofstream(Dir() + "damaged", std::ios::binary) << "d4:data";
    std::ofstream(Dir() + "kept", std::ios::binary) << "d4:data7:changede";
    ASSERT_EQ(std::remove((Dir() + "gone").c_str()), 0);

    MdSharedStorage restarted(MdRecordKind::LocalStorage);
    restarted.Load(Dir());
    // A file without a value, or that does not read, gives an empty value.
    EXPECT_EQ(restarted.ToJson(), R"({"damaged":"","kept":"changed","new":"there","nodata":""})");
    storage.Load(Dir());
    EXPECT_EQ(storage.ToJson(), restarted.ToJson());
}

TEST_F(SharedStorageTest, AReloadBeforeTheSaveKeepsWhatWasSetAndTheSaveWritesIt) {
    ASSERT_FALSE(storage.SetFromJson(R"({"kept":"old"})"));
    storage.Save(Dir(), nullptr);
    // Set but not saved: one key new, one newer than its file.
    ASSERT_FALSE(storage.SetFromJson(R"({"c1":"rescan","kept":"new"})"));
    storage.Load(Dir());
    EXPECT_EQ(storage.ToJson(), R"({"c1":"rescan","kept":"new"})");
    storage.Save(Dir(), nullptr);
    EXPECT_EQ(ReadFile(Dir() + "c1"), "d4:data6:rescane");
    EXPECT_EQ(ReadFile(Dir() + "kept"), "d4:data3:newe");

    // Once saved, a file removed by another device removes the key.
    ASSERT_EQ(std::remove((Dir() + "c1").c_str()), 0);
    storage.Load(Dir());
    EXPECT_EQ(storage.ToJson(), R"({"kept":"new"})");
}

}  // namespace
