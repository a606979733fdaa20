// What the system knows about file kinds and textual paths: placeholder
// extensions (".vtls" and its one-letter variants chosen by document type),
// MIME types served by the web server, path normalisation, joining and
// containment tests, child folder creation, the remaining-time text, the
// time-stamped console line and the one-at-a-time alert record.
//
// The tables are built once on first use and read-only afterwards, so every
// function here is safe from any thread (PendingAlert: see its comment).
// Path functions are purely textual: they never follow links or touch disk,
// except CreateChildFolder.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PlatformServices;

// ---- placeholders and kinds ----

// ".vtls", ".vtlsc", ".vtlsd", ... (11 entries, in a fixed order).
const std::vector<std::string>& GetPlaceholderExtensions();

struct StrcmpLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
// Lower-case file extension -> placeholder extension.
const std::map<std::string, std::string, StrcmpLess>& GetDocumentTypeMap();

// True when the name ends in ".vtls" or in ".vtls" and one more character.
bool HasPlaceholderExtension(const std::string& name);
// The name up to that ".vtls"; the whole name when there is none.
std::string StripPlaceholderExtension(const std::string& name);
// ".vtlsc" when the flag is set, else by the document type of the path's
// extension, ".vtls" when none applies.
std::string GetPlaceholderExtension(const char* path, bool flag);
// The type for the text after the last '.', or null.
const char* GetMimeType(const char* file_name);

// ---- paths (char* results are malloc'd, freed by the caller) ----

// Absolute form with ".", ".." and repeated '/' removed; a trailing '/' stays.
// Null for a null path or when the current directory is unknown.
char* MakeAbsolutePath(const char* path);
// base + '/' + name; an absolute name is returned alone.
char* PathJoin(const char* base, const char* name);
// As PathJoin, but an absolute name is appended like any other.
char* PathConcat(const char* base, const char* name);
// Splits at the last '/'; a path without '/' gives "" and the path. A null or
// empty path sets nothing.
void SplitPath(const char* path, std::string* directory, std::string* name);
char* JoinWithDot(const char* base, const char* suffix);
// The path after the base and one '/'.
std::string GetRelativePath(const std::string& path, const std::string& base);
// True when the path lies strictly below the parent.
bool IsPathInside(const std::string& parent, const std::string& path);
// Both paths made absolute and lexically clean (no links followed): true when
// the parent's components are a proper leading part of the path's. An empty
// parent is an ancestor of every non-empty path.
bool IsAncestorPath(const char* parent, const char* path);
bool IsSameOrAncestorPath(const char* parent, const char* path);
// True when both resolve (links followed where they exist) to the same path.
bool IsSameCanonicalPath(const char* a, const char* b);
// The rest of the path after a case-insensitive prefix and any '/' after it,
// when the prefix ends at a component boundary; else null.
const char* SkipPathPrefixNoCase(const char* path, const char* prefix);
// For "http://", "https://" and "udp://" URLs (any case): the host, cut in
// place at its first '/' and then its first ':'. Other texts come back as they
// are; null gives null.
char* GetUrlHost(char* url);
// EEXIST (17) when parent/name already is a directory; otherwise creates the
// parent's missing folders and then parent/name, returning errno (0: created).
int CreateChildFolder(const std::string& parent, const std::string& name);

// ---- texts ----

// The remaining-time text for a transfer ("59s", "1m 1s", "1h 1m", ...).
void FormatEta(char* buffer, size_t size, int64_t seconds);
// "[hh:mm:ss]  message" in local time; malloc'd.
char* FormatTimestampedLine(time_t time, const char* message);

// One alert at a time for the desktop logic, shown through the platform
// services it is given: a second alert is refused while one is shown. Safe to
// call from the desktop logic's thread and the front end.
class PendingAlert {
public:
    explicit PendingAlert(std::shared_ptr<PlatformServices> platform)
        : platform_(std::move(platform)) {
        Init();
    }
    // Waits for an alert still being shown on its thread.
    ~PendingAlert();
    PendingAlert(const PendingAlert&) = delete;
    PendingAlert& operator=(const PendingAlert&) = delete;

    void Init();
    // Shows the alert on a detached thread; false when a text is empty or an
    // alert is already busy.
    bool ShowOnThread(const std::string& title, const std::string& text);
    // Shows the stored alert on this thread, then empties the record.
    void ShowNow();
    bool IsBusy() const;

private:
    static void* ThreadMain(void* self);

    const std::shared_ptr<PlatformServices> platform_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool busy_ = false;
    std::string title_;
    std::string text_;
};
