/*
 * Checks the choice of folder and progress icons, and the queue that hands them to the system.
 * FolderIcons turns folder records and file progress into calls on an IconSetter, but through
 * Schedule, so nothing is drawn until the test calls Run. The recording setter keeps the calls as
 * texts, in order, for comparison. A separate path sends progress to a file manager extension when
 * one is enabled.
 */
#include "sync/desktop/folder_icons.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

class RecordingSetter : public IconSetter {
public:
    bool SetFolderIcon(const std::string& path, bool rw) override {
        calls.push_back((rw ? "RW " : "RO ") + path);
        return true;
    }
    bool SetProgressIcon(const std::string& path, const std::string& ext, uint32_t p) override {
        calls.push_back("progress " + path + " " + ext + " " + std::to_string(p));
        return true;
    }
    bool RemoveIcon(const std::string& path) override {
        calls.push_back("remove " + path);
        return true;
    }
    void Schedule(std::function<void()> work) override { queue.push_back(std::move(work)); }
    // Each piece of work leaves the queue before it runs, because it may schedule more and so move
    // the vector's storage. The loop goes on until nothing is left.
    void Run() {
        while (!queue.empty()) {
            auto work = std::move(queue.front());
            queue.erase(queue.begin());
            work();
        }
    }
    std::vector<std::string> calls;
    std::vector<std::function<void()>> queue;
};

TEST(FolderIconsTest, TheProgressArcGrowsClockwiseFromTheTop) {
    struct Case {
        uint32_t percent;
        uint32_t start;
    };
    // The start is 90 degrees less 3.6 per percent, wrapped into 0 to 359: at 50 percent 90 - 180
    // = -90 becomes 270. Zero and 100 percent both give 90, equal to the end.
    for (const Case& c : std::vector<Case>{{0, 90}, {25, 0}, {50, 270}, {75, 180}, {100, 90}}) {
        EXPECT_EQ(ProgressArcFor(c.percent).start, c.start) << c.percent;
        EXPECT_EQ(ProgressArcFor(c.percent).end, 90u);
    }
}

TEST(FolderIconsTest, ExtensionsAreLowerCaseLettersAndDigitsOnly) {
    EXPECT_EQ(IconExtensionOf("/a/b.PDF"), "pdf");
    EXPECT_EQ(IconExtensionOf("/a/b"), "");
    EXPECT_EQ(IconExtensionOf("/a/.hidden"), "");
    // The dot has to be in the last path component, so b.x does not count here.
    EXPECT_EQ(IconExtensionOf("/a/b.x/../y"), "");
    // One character outside letters and digits voids the extension; it is not trimmed to what
    // fits.
    EXPECT_EQ(IconExtensionOf("/a/b.p_f"), "");
}

TEST(FolderIconsTest, FoldersGetTheIconOfTheirRightUnlessPendingOrInvited) {
    RecordingSetter setter;
    FolderIcons icons(setter);
    // The last flag picks RW or RO. Either of the two before it suppresses the icon.
    icons.UpdateIconForFolder({"/s/rw", false, false, true});
    icons.UpdateIconForFolder({"/s/ro", false, false, false});
    icons.UpdateIconForFolder({"/s/gone", true, false, true});
    icons.UpdateIconForFolder({"/s/invited", false, true, true});
    icons.RemoveIconForPath("/s/rw");
    setter.Run();
    EXPECT_EQ(setter.calls, (std::vector<std::string>{"RW /s/rw", "RO /s/ro", "remove /s/rw"}));
}

TEST(FolderIconsTest, PendingProgressIsBoundedAndTheEndWinsOverALateRing) {
    RecordingSetter setter;
    FolderIcons icons(setter);
    // Eleven files report, but ten at most may wait.
    for (int i = 0; i < 11; ++i) icons.SetProgressForFile("/s/f" + std::to_string(i) + ".doc", 5);
    EXPECT_EQ(icons.pending_count(), 10u);
    // One worker runs them all.
    EXPECT_EQ(setter.queue.size(), 1u);
    // The end replaces the waiting ring of f3, so nine rings and one removal run. Were both kept,
    // a late ring could be drawn over a finished file.
    icons.SetProgressForFile("/s/f3.doc", 100);
    setter.Run();
    EXPECT_EQ(setter.calls.size(), 10u);
    EXPECT_EQ(setter.calls.back(), "remove /s/f3.doc");
    for (const std::string& call : setter.calls)
        EXPECT_EQ(call.find("progress /s/f3.doc"), std::string::npos);
    EXPECT_EQ(setter.calls.front(), "progress /s/f0.doc doc 5");
    EXPECT_EQ(icons.pending_count(), 0u);
}

TEST(FolderIconsTest, WithTheExtensionEnabledProgressGoesToIt) {
    RecordingSetter setter;
    FolderIcons icons(setter);
    std::vector<std::string> sent;
    auto enabled = [] { return true; };
    auto to_extension = [&](const std::string& path, int32_t p) {
        sent.push_back(path + " " + std::to_string(p));
    };
    icons.SetProgressForFile("/s/a.doc", 40, enabled, to_extension);
    icons.SetProgressForFile("/s/a.doc", 100, enabled, to_extension);
    setter.Run();
    EXPECT_EQ(sent, (std::vector<std::string>{"/s/a.doc 40", "/s/a.doc 100"}));
    // No ring is drawn at 40, since the extension shows it. At 100 the icon is still removed,
    // which clears a ring drawn before the extension was enabled.
    EXPECT_EQ(setter.calls, (std::vector<std::string>{"remove /s/a.doc"}));
}

}  // namespace
