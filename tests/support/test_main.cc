// main of every test program: GoogleTest's, plus a check that each test
// leaves the process as it found it (see process_state_guard.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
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
        (*out)["environment variable " + text.substr(0, equals)] =
            equals == std::string::npos ? std::string() : text.substr(equals + 1);
    }
}

void ProbeFileCreation(StateSnapshot* out) {
    // umask can only be read by setting it; set it straight back.
    const mode_t mask = umask(022);
    umask(mask);
    char octal[8];
    snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
    (*out)["umask"] = octal;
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
