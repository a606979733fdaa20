// The first choice of the program: the desktop run or the headless one, read
// from the configuration file "--config" names (the last one counts; a
// "--config" with nothing after it names none) before the core starts, and
// whether the crash reporter may start ("--no-breakpad" anywhere, the program
// path included, says no). The file is read only when the desktop run or the
// crash reporter could use it; otherwise it is the core's alone.
//
// The desktop run needs a build that has it, a display, and the start-up
// switch the desktop entry passes ("--desktop"); then "use_gui" decides, and
// only a JSON false turns it off. Everything else runs headless, as before.
//
// Threads: the entry's thread, before any other exists.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct LaunchConfig {
    bool use_gui = true;
    // The storage folder handed to the crash reporter; empty: the default.
    std::string storage_path;
};

// A launch file larger than this, or nested deeper, keeps the defaults.
constexpr size_t kMaxLaunchConfigSize = 16u << 20;
constexpr int kMaxLaunchConfigDepth = 256;

constexpr char kDesktopSwitch[] = "--desktop";

// The path after the last "--config" among argv[0..argc-2]; empty when none.
std::string FindLaunchConfigPath(int argc, char** argv);
// Fills the configuration from the JSON file; a file that is missing, not a
// regular file (a pipe is the core's to read), unreadable, too large, too
// deep or not JSON leaves what was there.
void ReadLaunchConfig(LaunchConfig* config, const std::string& path);

struct LaunchChoice {
    bool desktop = false;
    bool crash_reporter = false;
    // The configuration's storage path when not empty, else the default.
    std::string crash_storage;
};

struct LaunchEnvironment {
    bool desktop_built = false;
    bool has_display = false;
    bool crash_reporter_built = false;
};

LaunchChoice ChooseLaunch(int argc, char** argv, const LaunchEnvironment& environment);
// Whether the process sees a display (WAYLAND_DISPLAY or DISPLAY set).
bool HasDisplay();
// A "vtlsync:" or "pnsync:" link given as an argument.
bool IsLinkArgument(const char* argument);
// The arguments without the desktop switch, for the core's own options; for
// the desktop run, without the links either.
std::vector<char*> CoreArguments(int argc, char** argv, bool desktop);
