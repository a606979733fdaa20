/*
 * Feeds lists of paths to the two entry points for paths that come from the desktop and compares
 * which actions they call. The paths are real files and folders in a temporary directory, because
 * the outcome depends on what exists there and of what kind it is. A log object supplies the
 * actions and turns each call into one line of text, so a case is a list of paths beside a list of
 * lines.
 */
#include "sync/desktop/desktop_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

// What the actions were asked, in order, as one line each.
struct HandedPathsLog {
    std::vector<std::string> lines;
    // The actions keep a pointer to this log, so it must stay alive and in place while they are in
    // use.
    DesktopPathActions Actions() {
        DesktopPathActions actions;
        actions.share_folder = [this](const std::string& path) {
            lines.push_back("folder " + path);
        };
        actions.share_files = [this](const std::vector<std::string>& paths) {
            std::string line = "files";
            // The paths are joined in the order given, so a case also checks that order.
            for (const std::string& path : paths) line += " " + path;
            lines.push_back(line);
        };
        actions.select_placeholder = [this](const std::string& path, bool open) {
            lines.push_back(std::string(open ? "open " : "select ") + path);
            return 0;
        };
        actions.show_route = [this](int32_t code) { lines.push_back(std::to_string(code)); };
        return actions;
    }
};

void WriteHandedFile(const std::string& path) {
    std::ofstream(path) << "x";
}

TEST(DesktopPathsTest, SharingAsTheDesktopsShareCommandDoes) {
    TempFolder temp("desktop_paths");
    ASSERT_TRUE(temp.ok());
    const std::string dir = temp.Path("photos");
    const std::string file = temp.Path("a.txt");
    const std::string other = temp.Path("b.txt");
    // This path is never created, which makes it the missing one in the cases.
    const std::string missing = temp.Path("gone");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    WriteHandedFile(file);
    WriteHandedFile(other);
    struct Case {
        const char* label;
        std::vector<std::string> paths;
        std::vector<std::string> expected;
    };
    // An empty list does nothing at all, while a list in which no path exists shows route 412. A
    // missing path beside existing ones is dropped without a route.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"one folder is shared as a folder", {dir}, {"folder " + dir}},
        {"a folder and a file are files", {dir, file}, {"files " + dir + " " + file}},
        {"only what exists, in order", {other, missing, file}, {"files " + other + " " + file}},
        {"nothing that exists shows 412", {missing}, {"412"}},
        {"one file", {file}, {"files " + file}},
    };
    for (const Case& c : cases) {
        // A fresh log for each case keeps the lines of one out of the next.
        HandedPathsLog log;
        SharePaths(c.paths, log.Actions());
        EXPECT_EQ(log.lines, c.expected) << c.label;
    }
}

TEST(DesktopPathsTest, HandedOverPlaceholdersAreOpenedAndOneFolderIsShared) {
    TempFolder temp("desktop_handed");
    ASSERT_TRUE(temp.ok());
    const std::string dir = temp.Path("docs");
    const std::string placeholder = temp.Path("report.pdf.vtls");
    const std::string plain = temp.Path("report.pdf");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    WriteHandedFile(placeholder);
    WriteHandedFile(plain);
    // A directory named like a placeholder is no placeholder file.
    const std::string dir_placeholder = temp.Path("box.vtls");
    ASSERT_EQ(mkdir(dir_placeholder.c_str(), 0700), 0);
    struct Case {
        const char* label;
        std::vector<std::string> paths;
        bool handled;
        std::vector<std::string> expected;
    };
    // The result tells whether the desktop took the paths over. One placeholder in a mixed list is
    // enough for true, and then the plain file and the directory beside it lead to no action. In
    // the cases that answer false no action is called.
    const Case cases[] = {
        {"a placeholder is downloaded and opened", {placeholder}, true, {"open " + placeholder}},
        {"plain files are not the desktop's", {plain}, false, {}},
        {"one folder is shared", {dir}, true, {"folder " + dir}},
        {"a missing placeholder is nothing", {temp.Path("x.vtls")}, false, {}},
        {"placeholders among others",
         {plain, placeholder, dir_placeholder},
         true,
         {"open " + placeholder}},
        {"nothing", {}, false, {}},
    };
    for (const Case& c : cases) {
        HandedPathsLog log;
        EXPECT_EQ(HandOverPaths(c.paths, log.Actions()), c.handled) << c.label;
        EXPECT_EQ(log.lines, c.expected) << c.label;
    }
}

}  // namespace
