// main of every test program: GoogleTest's, plus two checks around each
// test: that it leaves the process as it found it (see process_state_guard.h),
// and that no soft assertion failed in it unless it said it expected one (see
// soft_assert.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sync/logging/pnlog.h"
#include "tests/support/process_state_guard.h"
#include "tests/support/soft_assert.h"

extern char** environ;

namespace {

std::vector<StateProbe>& Probes() {
    static std::vector<StateProbe>* probes = new std::vector<StateProbe>;
    return *probes;
}

void ProbeEnvironment(StateSnapshot* out) {
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        (*out)[std::string("environment variable ").append(text, 0, equals)] =
            equals == std::string::npos ? std::string() : text.substr(equals + 1);
    }
}

// Read from /proc: umask() reads only by setting, which would race threads
// that a test left creating files.
std::string ReadUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        const size_t value = line.find_first_not_of(" \t", 6);
        return value == std::string::npos ? std::string() : line.substr(value);
    }
    return "(unreadable)";
}

void ProbeFileCreation(StateSnapshot* out) {
    (*out)["umask"] = ReadUmask();
    char directory[PATH_MAX];
    (*out)["current directory"] = getcwd(directory, sizeof directory) ? directory : "(unreadable)";
}

// A network loop left running by a test goes on refreshing the cached clocks
// that later tests set by hand.
void ProbeNetworkThreads(StateSnapshot* out) {
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "vudi-network") ++count;
    }
    (*out)["running network threads"] = std::to_string(count);
}

StateSnapshot TakeSnapshot() {
    StateSnapshot snapshot;
    ProbeEnvironment(&snapshot);
    ProbeFileCreation(&snapshot);
    ProbeNetworkThreads(&snapshot);
    for (const StateProbe& probe : Probes()) probe(&snapshot);
    return snapshot;
}

class ProcessStateGuard : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { before_ = TakeSnapshot(); }

    void OnTestEnd(const testing::TestInfo&) override {
        StateSnapshot after = TakeSnapshot();
        // The kernel lets a joined thread go a little after its join
        // returned: the state gets a moment to settle before a difference
        // counts.
        for (int tries = 0; tries < 100 && after != before_; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            after = TakeSnapshot();
        }
        auto a = before_.begin();
        auto b = after.begin();
        while (a != before_.end() || b != after.end()) {
            if (b == after.end() || (a != before_.end() && a->first < b->first)) {
                ADD_FAILURE() << "The test removed " << a->first << " (was \"" << a->second
                              << "\") and did not restore it";
                ++a;
            } else if (a == before_.end() || b->first < a->first) {
                ADD_FAILURE() << "The test left " << b->first << " set (\"" << b->second << "\")";
                ++b;
            } else {
                if (a->second != b->second) {
                    ADD_FAILURE() << "The test changed " << a->first << " from \"" << a->second
                                  << "\" to \"" << b->second << "\" and did not restore it";
                }
                ++a;
                ++b;
            }
        }
        before_.clear();
    }

private:
    StateSnapshot before_;
};

}  // namespace

bool RegisterStateProbe(StateProbe probe) {
    Probes().push_back(std::move(probe));
    return true;
}

// ---- soft assertions ----

struct SoftAssertRecorder {
    struct Fired {
        std::string path;
        int line;
        bool other_thread;
        bool outside_test;
    };

    std::mutex mutex;
    std::thread::id test_thread = std::this_thread::get_id();
    bool test_running = false;
    std::vector<ExpectSoftAssert*> guards;  // innermost last
    std::vector<Fired> unexpected;

    // Never destroyed: threads that outlive main may still fail an assertion.
    static SoftAssertRecorder& Get() {
        static SoftAssertRecorder* recorder = new SoftAssertRecorder;
        return *recorder;
    }

    // The soft assertion hook: runs on the failing thread, so it only records.
    static void OnSoftAssert(const char* path, int line) {
        SoftAssertRecorder& recorder = Get();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        for (auto it = recorder.guards.rbegin(); it != recorder.guards.rend(); ++it) {
            if ((*it)->Matches(path)) {
                ++(*it)->count_;
                (*it)->last_line_ = line;
                return;
            }
        }
        recorder.unexpected.push_back({path != nullptr ? path : "(unknown file)", line,
                                       std::this_thread::get_id() != recorder.test_thread,
                                       !recorder.test_running});
    }

    std::vector<Fired> TakeUnexpected() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(unexpected, {});
    }
};

ExpectSoftAssert::ExpectSoftAssert(std::string path_suffix, bool when, const char* file, int line)
    : path_suffix_(std::move(path_suffix)), file_(file), line_(line), active_(when) {
    if (!active_) return;
    SoftAssertRecorder& recorder = SoftAssertRecorder::Get();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.guards.push_back(this);
}

ExpectSoftAssert::~ExpectSoftAssert() {
    if (!active_) return;
    SoftAssertRecorder& recorder = SoftAssertRecorder::Get();
    int fired = 0;
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        auto& guards = recorder.guards;
        guards.erase(std::remove(guards.begin(), guards.end(), this), guards.end());
        fired = count_;
    }
    if (fired == 0) {
        std::string what = path_suffix_.empty()
                               ? std::string("a soft assertion")
                               : std::string("a soft assertion in ").append(path_suffix_);
        ADD_FAILURE_AT(file_, line_) << "expected " << what << " to fail, none did";
    }
}

int ExpectSoftAssert::count() const {
    std::lock_guard<std::mutex> lock(SoftAssertRecorder::Get().mutex);
    return count_;
}

int ExpectSoftAssert::last_line() const {
    std::lock_guard<std::mutex> lock(SoftAssertRecorder::Get().mutex);
    return last_line_;
}

bool ExpectSoftAssert::Matches(const char* path) const {
    if (path_suffix_.empty()) return true;
    if (path == nullptr) return false;
    std::string_view text(path);
    return text.size() >= path_suffix_.size() &&
           text.compare(text.size() - path_suffix_.size(), path_suffix_.size(), path_suffix_) == 0;
}

namespace {

std::string Describe(const SoftAssertRecorder::Fired& fired, const char* when) {
    std::string text("soft assertion failed");
    if (fired.other_thread) text.append(" on another thread");
    if (when != nullptr) text.append(" ").append(when);
    return text;
}

// Reports, on the test's own thread and still inside the test, every soft
// assertion that failed unexpected since the previous test ended.
class SoftAssertListener : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { SetRunning(true); }

    // Runs after the fixture is torn down (threads it stopped have counted) and
    // before the result is printed.
    void OnTestEnd(const testing::TestInfo&) override {
        ReportUnexpectedSoftAsserts();
        SetRunning(false);
    }

private:
    static void SetRunning(bool running) {
        SoftAssertRecorder& recorder = SoftAssertRecorder::Get();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.test_running = running;
    }
};

}  // namespace

void ReportUnexpectedSoftAsserts() {
    for (const SoftAssertRecorder::Fired& fired : SoftAssertRecorder::Get().TakeUnexpected()) {
        ADD_FAILURE_AT(fired.path.c_str(), fired.line)
            << Describe(fired, fired.outside_test ? "before this test started" : nullptr);
    }
}

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    SoftAssertRecorder::Get();  // the thread that runs the tests
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    listeners.Append(new ProcessStateGuard);
    listeners.Append(new SoftAssertListener);
    SetSoftAssertHook(&SoftAssertRecorder::OnSoftAssert);
    int result = RUN_ALL_TESTS();
    SetSoftAssertHook(nullptr);
    // After the last test there is no test left to fail: the program does.
    for (const SoftAssertRecorder::Fired& fired : SoftAssertRecorder::Get().TakeUnexpected()) {
        fprintf(stderr, "%s:%d: %s\n", fired.path.c_str(), fired.line,
                Describe(fired, "after the last test").c_str());
        result = 1;
    }
    return result;
}
