// Counts of the inputs that went all the way through a target's accept path
// (read, written back, read again). A target names its paths once; a run
// prints every count when it ends, so a short run shows that its seeds still
// reach the code it is meant to test, and fails when
// VUDI_FUZZ_REQUIRE_REACHED is set and some path was never reached. The
// replay tests read the same counts to check each seed on its own.
#pragma once

#include <cstdint>
#include <vector>

namespace fuzz_reach {

class Path {
public:
    explicit Path(const char* name) : name_(name) { All().push_back(this); }
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;

    void Hit() { ++count_; }
    uint64_t Count() const { return count_; }
    const char* Name() const { return name_; }
    // The run cannot reach the path here (the machine refuses what the
    // target needs): it is not counted as missed.
    void Excuse() { excused_ = true; }
    bool Excused() const { return excused_; }

    // Every path of the program, in the order they were made.
    static std::vector<Path*>& All() {
        static std::vector<Path*> paths;
        return paths;
    }

private:
    const char* name_;
    uint64_t count_ = 0;
    bool excused_ = false;
};

}  // namespace fuzz_reach
