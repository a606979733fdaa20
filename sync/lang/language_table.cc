/*
 * Reads the bytes a language load needs, passes them to LoadFrom, and keeps the one table the
 * process takes its texts from. Load reads the archive and the override file under their size
 * limits, lets LoadFrom set the texts, then writes the report that came back. InstallLanguageTable
 * stores a table and its file paths together under one lock. LanguageText and LoadLanguage copy
 * the shared pointer under that lock and use the table after releasing it.
 */
#include "sync/lang/language_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "sync/logging/pnlog.h"
#include "sync/util/data_container.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/replace_contents.h"
#include "sync/util/zip/zip_archive.h"

namespace {

std::mutex g_installed_mutex;
std::shared_ptr<LanguageTable> g_installed;
LanguageFiles g_installed_files;

// Pointer and paths are copied under the same lock, so a caller gets the files that were installed
// with that table. The returned reference keeps the table alive for the call even if another is
// installed meanwhile.
std::shared_ptr<LanguageTable> Installed(LanguageFiles* files) {
    std::lock_guard<std::mutex> lock(g_installed_mutex);
    if (files != nullptr) *files = g_installed_files;
    return g_installed;
}

}  // namespace

std::string LanguageReportPath(const std::string& executable, const std::string& storage) {
    const size_t slash = executable.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : executable.substr(0, slash);
    // "/opt/vudi/vudi" gives "/opt/vudi/vudi.log" when that folder is writable; otherwise, with
    // storage "/data", "/data/vudi.log".
    if (!executable.empty() && access(folder.c_str(), W_OK) == 0) return executable + ".log";
    const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
    return storage + "/" + (name.empty() ? std::string("vudi") : name) + ".log";
}

namespace {

// The program's archive: a zip file read whole.
class ZipLanguageArchive : public LanguageArchive {
public:
    explicit ZipLanguageArchive(ZipArchive& archive) : archive_(archive) {}
    std::vector<std::string> EntryNames() const override { return archive_.GetEntryNames(); }
    bool ReadEntry(const std::string& name, std::string* out) override {
        ByteVector bytes;
        if (!archive_.ReadFile(name, bytes, LanguageTable::kMaxEntrySize)) return false;
        out->assign(bytes.begin(), bytes.end());
        return true;
    }

private:
    ZipArchive& archive_;
};

}  // namespace

LanguageTable::Outcome LanguageTable::Load(int32_t id, const LanguageFiles& files) {
    const Choice choice = ChoiceFor(id, "en", "us");
    auto archive = std::make_unique<ZipArchive>();
    struct stat info {};
    bool opened = false;
    // Only a regular file is read; reading a pipe, for one, could block the load.
    if (!files.archive.empty() && stat(files.archive.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
        size_t size = 0;
        // The limit holds even when the file grew since it was looked at.
        if (char* bytes = ReadWholeFile(files.archive.c_str(), &size, kMaxArchiveSize)) {
            ByteVector data(bytes, size);
            free(bytes);
            opened = archive->Open(std::make_shared<FileData>(std::move(data)));
        }
    }
    ZipLanguageArchive entries(*archive);

    size_t size = 0;
    char* text = files.override_file.empty()
                     ? nullptr
                     : ReadWholeFile(files.override_file.c_str(), &size, kMaxOverrideSize);
    // This view points into `text`, so the buffer may be freed only after LoadFrom returns.
    const std::string_view override_text =
        text == nullptr ? std::string_view() : std::string_view(text, size);
    std::string report;
    Outcome outcome = LoadFrom(choice, opened ? &entries : nullptr,
                               text == nullptr ? nullptr : &override_text, &report);
    free(text);
    if (outcome.reported) {
        // Until here `reported` means there is something to report; from here it means the report
        // reached the disk.
        outcome.reported = ReplaceFileContents(files.report, report);
        if (outcome.reported) LogAlways("%s", Text(kTextLanguageFileErrors));
    }
    return outcome;
}

void InstallLanguageTable(std::shared_ptr<LanguageTable> table, const LanguageFiles& files) {
    std::lock_guard<std::mutex> lock(g_installed_mutex);
    // This drops the reference to the previous table. Once its last holder lets go, the texts read
    // from it are gone too.
    g_installed = std::move(table);
    g_installed_files = files;
}

const char* LanguageText(int number) {
    // The local reference ends with the return, so the pointer handed out relies on the table
    // staying installed or held elsewhere.
    if (std::shared_ptr<LanguageTable> table = Installed(nullptr)) return table->Text(number);
    if (number < 0 || number >= kBuiltinTextCount) return "";
    return EnglishTextWithNames(number).c_str();
}

bool LoadLanguage(int32_t id) {
    LanguageFiles files;
    std::shared_ptr<LanguageTable> table = Installed(&files);
    if (table == nullptr) return false;
    // The load runs outside g_installed_mutex, so LanguageText is not held up by file reading. The
    // outcome is dropped: true means a table was installed, not that a translation was found.
    table->Load(id, files);
    return true;
}
