// The web UI's files as the web server gets them from a folder (what is on
// disk now, whatever was served before, and nothing outside the folder), the
// in-memory replacements, and unpacking the archive into the folder.
#include "sync/gui/html_ui_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/settings/global_settings.h"
#include "sync/util/byte_vector.h"
#include "tests/support/temp_folder.h"

namespace {

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(HtmlUIStorageTest, AFolderFileIsServedAsItIsNowAfterEveryChange) {
    TempFolder folder("html_ui");
    const std::string dir = folder.path();
    Write(dir + "/index.html", "first version");
    HtmlUIStorage storage;
    storage.SetPath(dir);
    std::string bytes;
    ASSERT_EQ(storage.GetFile("index.html", &bytes), 0);
    EXPECT_EQ(bytes, "first version");
    // Changed at once, with the same length: never the bytes read before.
    Write(dir + "/index.html", "other version");
    ASSERT_EQ(storage.GetFile("index.html", &bytes), 0);
    EXPECT_EQ(bytes, "other version");

    // Once the file has settled it is kept in memory between requests; a
    // change of the same length, a shorter one and a removal still show.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(storage.GetFile("index.html", &bytes), 0);
        EXPECT_EQ(bytes, "other version");
    }
    Write(dir + "/index.html", "third version");
    ASSERT_EQ(storage.GetFile("index.html", &bytes), 0);
    EXPECT_EQ(bytes, "third version");
    Write(dir + "/index.html", "short");
    ASSERT_EQ(storage.GetFile("index.html", &bytes), 0);
    EXPECT_EQ(bytes, "short");
    ASSERT_EQ(std::remove((dir + "/index.html").c_str()), 0);
    EXPECT_EQ(storage.GetFile("index.html", &bytes), 2);
    EXPECT_TRUE(bytes.empty());
}

}  // namespace

namespace {

// An archive with the entries given, written by Python's zipfile (which
// writes any entry name, as a hostile archive would).
bool MakeZip(const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string script =
        "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
    for (const auto& entry : entries)
        script += "z.writestr(" + std::string("'") + entry.first + "', '" + entry.second + "')\n";
    script += "z.close()\n";
    const std::string script_path = path + ".py";
    Write(script_path, script);
    return system(("python3 '" + script_path + "' '" + path + "'").c_str()) == 0;
}

class ExtractUITest : public testing::Test {
protected:
    // The general settings of the core that asks.
    GeneralSettings general_;
};

TEST_F(ExtractUITest, UnpacksOnceAndRefusesEntriesThatLeaveTheFolder) {
    TempFolder folder("html_ui_extract");
    const std::string dir = folder.path();
    HtmlUIStorage storage;
    storage.SetPath(dir + "/ui");
    ASSERT_TRUE(MakeZip(dir + "/good.zip", {{"index.html", "page"}, {"css/app.css", "body{}"}}));
    ASSERT_TRUE(storage.ExtractUI(dir + "/good.zip", 1234, general_));
    std::string bytes;
    ASSERT_EQ(storage.GetFile("css/app.css", &bytes), 0);
    EXPECT_EQ(bytes, "body{}");
    EXPECT_EQ(general_.ui_version.load(), 1234);
    // The same version with the folder in place: nothing is unpacked again.
    Write(dir + "/ui/index.html", "changed here");
    ASSERT_TRUE(storage.ExtractUI(dir + "/good.zip", 1234, general_));
    ASSERT_EQ(storage.GetFile("index.html", &bytes), 0);
    EXPECT_EQ(bytes, "changed here");
    // A core whose record holds no version unpacks it again.
    GeneralSettings other;
    ASSERT_TRUE(storage.ExtractUI(dir + "/good.zip", 1234, other));
    ASSERT_EQ(storage.GetFile("index.html", &bytes), 0);
    EXPECT_EQ(bytes, "page");
    EXPECT_EQ(other.ui_version.load(), 1234);

    for (const char* name : {"../evil.txt", "a/../../evil.txt", "/etc/evil.txt"}) {
        ASSERT_TRUE(MakeZip(dir + "/bad.zip", {{"index.html", "page"}, {name, "evil"}})) << name;
        EXPECT_FALSE(storage.ExtractUI(dir + "/bad.zip", 99, general_)) << name;
        EXPECT_EQ(general_.ui_version.load(), 1234) << name;
        struct stat info {};
        EXPECT_NE(stat((dir + "/evil.txt").c_str(), &info), 0) << name;
    }
    EXPECT_FALSE(storage.ExtractUI(dir + "/missing.zip", 5, general_));
}

TEST(HtmlUIStorageTest, ReplacementsComeFirstUnderTheirLeadingSlash) {
    TempFolder folder("html_ui_set");
    HtmlUIStorage storage;
    storage.SetPath(folder.path());
    Write(folder.path() + "/page.html", "on disk");
    ByteVector bytes;
    ASSERT_EQ(storage.ReadFile("page.html", bytes), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "on disk");
    const std::string text = "in memory";
    storage.SetFile("page.html", ByteVector(text.begin(), text.end()));
    ASSERT_EQ(storage.ReadFile("/page.html", bytes), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "in memory");
    ASSERT_EQ(storage.ReadFile("page.html", bytes), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "on disk");
    EXPECT_EQ(storage.ReadFile("nothing.html", bytes), 2);
    // Outside the folder, by ".." or by a link: no such file.
    Write(folder.path() + "/../html_ui_outside.txt", "outside");
    EXPECT_EQ(storage.ReadFile("../html_ui_outside.txt", bytes), 2);
    ASSERT_EQ(symlink((folder.path() + "/../html_ui_outside.txt").c_str(),
                      (folder.path() + "/link.txt").c_str()),
              0);
    EXPECT_EQ(storage.ReadFile("link.txt", bytes), 2);
    std::remove((folder.path() + "/../html_ui_outside.txt").c_str());
}

}  // namespace
