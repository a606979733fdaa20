// Change detection at scale, one core.
//
// Matching: a folder's ignore list (the internal names, the built-in junk
// names and 200 user patterns of every shape: names, "*.ext", "prefix*",
// rooted and multi-component paths, "**" paths, negations) asked about
// 1,000,000 varied relative paths of 1 to 8 components. The same patterns
// and paths go through `git check-ignore --stdin --no-index`, the standard
// tool that does this work, in the same run; the ratio is ours over git's
// paths per second.
//
// Watching: a tree of 100,000 folders (100 top folders of 10 of 100) handed
// to the change watcher as one root, then the watcher torn down: wall time,
// heap memory held while it watched, and the inotify watches used. For
// scale, `find -type d` walks the same tree in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/fs/notifier/sync_folder_notify.h"
#include "sync/fs/patterns/sync_ignore_list.h"

namespace {

constexpr size_t kPaths = 1000000;

// Heap bytes in use: the resident size would hide what the watcher takes
// from memory the matching benchmark freed.
size_t HeapBytes() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::string Word(std::mt19937& rng, size_t min, size_t max) {
    static const char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    std::uniform_int_distribution<size_t> length(min, max);
    std::uniform_int_distribution<size_t> letter(0, sizeof(kLetters) - 2);
    std::string word(length(rng), 'a');
    for (char& c : word) c = kLetters[letter(rng)];
    return word;
}

std::vector<std::string> UserPatterns(std::mt19937& rng) {
    std::vector<std::string> patterns;
    for (int i = 0; i < 200; ++i) {
        switch (i % 8) {
            case 0:
                patterns.push_back(Word(rng, 4, 12));
                break;
            case 1:
                patterns.push_back("*." + Word(rng, 2, 4));
                break;
            case 2:
                patterns.push_back(Word(rng, 3, 8) + "*");
                break;
            case 3:
                patterns.push_back("/" + Word(rng, 4, 10));
                break;
            case 4:
                patterns.push_back(Word(rng, 3, 8) + "/" + Word(rng, 3, 8));
                break;
            case 5:
                patterns.push_back("**/" + Word(rng, 3, 8) + "/*." + Word(rng, 2, 3));
                break;
            case 6:
                patterns.push_back("!" + Word(rng, 4, 10));
                break;
            default:
                patterns.push_back(Word(rng, 2, 4) + "*" + Word(rng, 2, 4));
                break;
        }
    }
    return patterns;
}

// Paths of 1 to 8 components; a few hit a pattern on purpose.
std::vector<std::string> Paths(std::mt19937& rng, const std::vector<std::string>& patterns) {
    static const char* const kExtensions[] = {".jpg", ".txt", ".tmp", ".docx", ".mov", ".swp", ""};
    std::vector<std::string> folders;
    for (int i = 0; i < 2000; ++i) folders.push_back(Word(rng, 3, 16));
    std::uniform_int_distribution<size_t> depth(0, 7);
    std::uniform_int_distribution<size_t> folder(0, folders.size() - 1);
    std::uniform_int_distribution<size_t> extension(0, 6);
    std::uniform_int_distribution<size_t> name(0, patterns.size() / 8 - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::vector<std::string> paths;
    paths.reserve(kPaths);
    for (size_t i = 0; i < kPaths; ++i) {
        std::string path;
        for (size_t d = depth(rng); d > 0; --d) path += folders[folder(rng)] + "/";
        int roll = percent(rng);
        if (roll == 0) {
            path += "Thumbs.db";
        } else if (roll == 1) {
            path += patterns[name(rng) * 8];  // one of the plain user names
        } else {
            path += Word(rng, 3, 20) + kExtensions[extension(rng)];
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

// `git check-ignore` over the paths file; exits 1 when nothing is ignored.
void RunGitCheckIgnore(const std::string& repo, const std::string& paths_file) {
    std::vector<std::string> args = {"git", "-C", repo, "check-ignore", "--stdin", "--no-index"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, paths_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) std::abort();
}

void BM_IgnoreListMatch(benchmark::State& state) {
    std::mt19937 rng(42);
    std::vector<std::string> user = UserPatterns(rng);
    std::vector<std::string> paths = Paths(rng, user);
    bench::TempDir dir;
    std::string list_text;
    for (const std::string& p : user) list_text += p + "\n";
    bench::WriteWholeFile(dir.Path() + "/IgnoreList", list_text.data(), list_text.size());

    std::string git_text = list_text;
    for (const std::string& p : GetDefaultIgnorePatterns()) git_text += p + "\n";
    for (const std::string& p : GetInternalIgnorePatterns()) git_text += p + "\n";
    std::string repo = dir.Path() + "/repo";
    bench::RunTool({"git", "init", "-q", repo});
    bench::WriteWholeFile(repo + "/.gitignore", git_text.data(), git_text.size());
    std::string all_paths;
    for (const std::string& p : paths) all_paths += p + "\n";
    bench::WriteWholeFile(dir.Path() + "/paths", all_paths.data(), all_paths.size());

    double ours = 0;
    double git = 0;
    size_t ignored = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            SyncIgnoreList list;
            list.ResetDefaults();
            list.AddFeed(
                std::make_unique<SyncIgnoreList::IgnoreListFeed>(dir.Path() + "/IgnoreList"));
            ignored = 0;
            for (const std::string& path : paths) ignored += list.IsIgnored(path) ? 1 : 0;
        }
        ours += bench::SecondsSince(start);
        start = std::chrono::steady_clock::now();
        RunGitCheckIgnore(repo, dir.Path() + "/paths");
        git += bench::SecondsSince(start);
    }
    double iterations = static_cast<double>(state.iterations());
    state.counters["paths_per_s"] = kPaths * iterations / ours;
    state.counters["git_paths_per_s"] = kPaths * iterations / git;
    state.counters["ratio_vs_git"] = git / ours;
    state.counters["ignored"] = static_cast<double>(ignored);
}
BENCHMARK(BM_IgnoreListMatch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

class NullCallback : public SyncFolderNotifyCallback {
public:
    void OnNotifyFileChange(const std::string&) override {}
    void OnNotifyAttrChange(const std::string&) override {}
    void OnNotifyFileRename(const std::string&, const std::string&) override {}
    void OnNotifyRescan(const std::string&) override { ++rescans; }
    void Lock() override {}
    void Unlock() override {}
    int rescans = 0;
};

void BM_WatchTree(benchmark::State& state) {
    bench::TempDir dir;
    std::string root = dir.Path() + "/tree";
    mkdir(root.c_str(), 0700);
    size_t folders = 1;
    for (int a = 0; a < 100; ++a) {
        std::string top = root + "/top" + std::to_string(a);
        mkdir(top.c_str(), 0700);
        ++folders;
        for (int b = 0; b < 10; ++b) {
            std::string mid = top + "/mid" + std::to_string(b);
            mkdir(mid.c_str(), 0700);
            ++folders;
            for (int c = 0; c < 99; ++c) {
                mkdir((mid + "/leaf_folder_" + std::to_string(c)).c_str(), 0700);
                ++folders;
            }
        }
    }
    double ours = 0;
    double find = 0;
    size_t watches = 0;
    size_t memory = 0;
    int rescans = 0;
    for (auto _ : state) {
        NullCallback callback;
        size_t before = HeapBytes();
        auto start = std::chrono::steady_clock::now();
        {
            SyncFolderNotify notify(&callback, true);
            notify.AddPath(root);
            watches = notify.GetWatchCount();
            memory = std::max(memory, HeapBytes() - before);
        }
        ours += bench::SecondsSince(start);
        rescans = callback.rescans;
        start = std::chrono::steady_clock::now();
        bench::RunTool({"find", root, "-type", "d"});
        find += bench::SecondsSince(start);
    }
    double iterations = static_cast<double>(state.iterations());
    state.counters["folders"] = static_cast<double>(folders);
    state.counters["seconds"] = ours / iterations;
    state.counters["watches"] = static_cast<double>(watches);
    state.counters["memory_MB"] = static_cast<double>(memory) / (1 << 20);
    state.counters["find_seconds"] = find / iterations;
    state.counters["ratio_vs_find"] = ours / find;
    state.counters["lost_rescans"] = rescans;
}
BENCHMARK(BM_WatchTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
