// main of every test program: GoogleTest's, plus a check that each test
// leaves the process as it found it (see process_state_guard.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process_state_guard.h"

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

StateSnapshot TakeSnapshot() {
    StateSnapshot snapshot;
    ProbeEnvironment(&snapshot);
    ProbeFileCreation(&snapshot);
    for (const StateProbe& probe : Probes()) probe(&snapshot);
    return snapshot;
}

class ProcessStateGuard : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { before_ = TakeSnapshot(); }

    void OnTestEnd(const testing::TestInfo&) override {
        const StateSnapshot after = TakeSnapshot();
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

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateGuard);
    return RUN_ALL_TESTS();
}
