// Where the web UI's files come from: a folder (the "uipath" option, for
// development) or the application's archive "webui.zip", which on this
// platform lies beside the executable; in-memory replacements of single files
// come first; the archive can be unpacked into the folder. The program's run
// owns it (see ProgramUi): the files belong to the program (its archive or
// the "uipath" option), which the desktop window and the core's web server
// both serve.
//
// A name never leaves the folder: ".." parts are refused and the file found
// must lie inside the folder once links are resolved. Unpacking refuses an
// entry whose name would leave the target.
//
// Threads: the mode is chosen on the start-up thread; readers on any thread
// afterwards (guarded by a mutex).
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "sync/http/web_hooks.h"
#include "sync/util/zip/zip_archive.h"

struct GeneralSettings;

class HtmlUIStorage {
public:
    HtmlUIStorage() = default;
    HtmlUIStorage(const HtmlUIStorage&) = delete;
    HtmlUIStorage& operator=(const HtmlUIStorage&) = delete;

    // Folder mode, the folder kept with a trailing '/'.
    void SetPath(const std::string& path);
    // Archive mode; the folder set before (if any) is left as it was.
    void OpenZip();
    // The folder path followed by the name once a folder was set, otherwise
    // the name under the archive's address "pnsyncui://sync/".
    std::string GetPath(const std::string& name) const;

    bool IsArchiveMode() const;
    // One file of the web UI by its relative name: 0 found (bytes in `out`),
    // 2 no such file (also for a name that would leave the folder), 1 any
    // other error.
    int GetFile(const std::string& name, std::string* out);
    // The archive OpenZip chose; empty before.
    std::string GetArchivePath() const;

    // The desktop windows' reads: 0 read, 1 failure, 2 no such file. A
    // replacement stored under exactly this name comes first.
    int ReadFile(const std::string& name, ByteVector& out);
    bool GetFile(const std::string& name, ByteVector& out) { return ReadFile(name, out) == 0; }
    // Stores a replacement under "/" + name (a name with its own leading '/'
    // as it is); nothing for an empty name or empty contents.
    void SetFile(const std::string& name, const ByteVector& contents);
    // Unpacks the archive at `archive_path`, whose modification time is
    // `version`, into the folder unless the setting "ui_version" of `general`
    // (the general settings of the core that asks) already holds that
    // version and the folder exists. False (logged) on the first failure,
    // "ui_version" then unchanged.
    bool ExtractUI(const std::string& archive_path, int64_t version, GeneralSettings& general);

private:
    mutable std::mutex mutex_;
    bool archive_mode_ = false;
    std::string folder_path_;
    std::string archive_path_;
    std::unique_ptr<ZipArchive> archive_;
    std::map<std::string, ByteVector> replacements_;

    // Folder mode: files as last read, served again while the folder's entry
    // is unchanged (same inode, size, modification and change times).
    struct CachedFile {
        struct stat info;
        std::string bytes;
    };
    std::map<std::string, CachedFile> cache_;
    size_t cached_bytes_ = 0;
};

// The web server's view of the files; keeps them while it serves pages.
class HtmlUIFiles : public WebuiFiles {
public:
    explicit HtmlUIFiles(std::shared_ptr<HtmlUIStorage> storage) : storage_(std::move(storage)) {}
    int GetFile(const std::string& path, std::string* out) override {
        return storage_->GetFile(path, out);
    }

private:
    std::shared_ptr<HtmlUIStorage> storage_;
};
