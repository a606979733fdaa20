// The web UI's files as the web server gets them from a folder: what is on
// disk now, whatever was served before.
#include "sync/gui/html_ui_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/temp_folder.h"

namespace {

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(HtmlUIStorageTest, AFolderFileIsServedAsItIsNowAfterEveryChange) {
    TempFolder folder("html_ui");
    const std::string dir = folder.path();
    Write(dir + "/index.html", "first version");
    HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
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
