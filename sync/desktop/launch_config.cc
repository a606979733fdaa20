#include "sync/desktop/launch_config.h"

#include <sys/stat.h>
#include <yajl/yajl_tree.h>

#include <cstdlib>
#include <cstring>

#include "sync/util/files/file_io.h"
#include "sync/util/files/storage_paths.h"

namespace {

// Deeper than the tree parser's clean-up, which walks recursively, should
// go; counted outside strings.
bool IsShallowEnough(const char* text, size_t size) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxLaunchConfigDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::string FindLaunchConfigPath(int argc, char** argv) {
    std::string path;
    for (int i = 0; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--config") == 0) path = argv[i + 1];
    }
    return path;
}

void ReadLaunchConfig(LaunchConfig* config, const std::string& path) {
    if (path.empty()) return;
    // A pipe or a terminal can be read once, and the core's own reader of
    // the same file must get it whole.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    size_t size = 0;
    char* text = ReadWholeFile(path.c_str(), &size, kMaxLaunchConfigSize);
    if (text == nullptr) return;
    if (size == 0 || strlen(text) != size || !IsShallowEnough(text, size)) {
        free(text);
        return;
    }
    char error[128];
    yajl_val root = yajl_tree_parse(text, error, sizeof(error));
    free(text);
    if (root == nullptr) return;
    if (YAJL_IS_OBJECT(root)) {
        for (size_t i = 0; i < root->u.object.len; ++i) {
            const char* key = root->u.object.keys[i];
            yajl_val value = root->u.object.values[i];
            if (strcmp(key, "use_gui") == 0) {
                if (YAJL_IS_FALSE(value)) config->use_gui = false;
            } else if (strcmp(key, "storage_path") == 0 && YAJL_IS_STRING(value)) {
                config->storage_path = YAJL_GET_STRING(value);
            }
        }
    }
    yajl_tree_free(root);
}

LaunchChoice ChooseLaunch(int argc, char** argv, const LaunchEnvironment& environment) {
    LaunchChoice choice;
    choice.crash_reporter = environment.crash_reporter_built;
    bool desktop_switch = false;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--no-breakpad") == 0) choice.crash_reporter = false;
        if (i > 0 && strcmp(argv[i], kDesktopSwitch) == 0) desktop_switch = true;
    }
    const bool desktop_possible =
        environment.desktop_built && environment.has_display && desktop_switch;
    // Read only when something here uses it: the headless run leaves the
    // file to the core alone, exactly as before.
    LaunchConfig config;
    if (desktop_possible || choice.crash_reporter)
        ReadLaunchConfig(&config, FindLaunchConfigPath(argc, argv));
    choice.crash_storage =
        config.storage_path.empty() ? GetDefaultStoragePath(true) : config.storage_path;
    choice.desktop = desktop_possible && config.use_gui;
    return choice;
}

bool HasDisplay() {
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

bool IsLinkArgument(const char* argument) {
    return strncmp(argument, "vtlsync:", 8) == 0 || strncmp(argument, "pnsync:", 7) == 0;
}

std::vector<char*> CoreArguments(int argc, char** argv, bool desktop) {
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && strcmp(argv[i], kDesktopSwitch) == 0) continue;
        // The desktop entry starts the program with the link it opens: the
        // desktop run takes it, the core's options know none.
        if (i > 0 && desktop && IsLinkArgument(argv[i])) continue;
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    return arguments;
}
