/*
 * Fills a language table from a zip archive of texts and an optional override file on disk.
 * LoadModuleLanguage gathers the module's resource, the user's language and the paths beside the
 * executable, and hands them to LoadLanguageArchive, which opens the zip, reads the override and
 * calls the table's LoadFrom once. Archive entries and the override both pass through
 * LanguageFileText, so one encoding rule covers them. A missing archive or override reaches the
 * table as a null pointer, not as an error.
 */
#ifdef _WIN32

#include "sync/shell/win_language.h"

#include <vector>

#include "sync/lang/language_text.h"
#include "sync/shell/win_text.h"
#include "sync/shell/win_zip_archive.h"

namespace shell {

namespace {

// The archive's entries, each read as text the table takes.
class ResourceLanguageArchive : public LanguageArchive {
public:
    // Keeps only a reference, so the ZipArchive must outlive this object.
    explicit ResourceLanguageArchive(ZipArchive& archive) : archive_(archive) {}

    std::vector<std::string> EntryNames() const override {
        std::vector<std::string> names;
        for (const std::wstring& name : archive_.GetEntryNames()) names.push_back(WideToUtf8(name));
        return names;
    }

    // Leaves `out` untouched on failure. The size limit applies to the extracted bytes, before any
    // decoding.
    bool ReadEntry(const std::string& name, std::string* out) override {
        std::vector<uint8_t> bytes;
        if (!archive_.ReadFile(Utf8ToWide(name), bytes)) return false;
        if (bytes.size() > LanguageTable::kMaxEntrySize) return false;
        *out = LanguageFileText(bytes.data(), bytes.size());
        return true;
    }

private:
    ZipArchive& archive_;
};

// The whole file when it exists and is not above `limit` bytes.
bool ReadBoundedFile(const std::wstring& path, size_t limit, std::vector<uint8_t>* out) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    bool read = false;
    // The size is checked before the buffer grows, so a file above the limit allocates nothing.
    if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
        static_cast<uint64_t>(size.QuadPart) <= limit) {
        out->resize(static_cast<size_t>(size.QuadPart));
        DWORD done = 0;
        // An empty file counts as read without a ReadFile call. A short read is a failure but
        // leaves `out` at its full size, so callers must go by the result.
        read = out->empty() ||
               (ReadFile(file, out->data(), static_cast<DWORD>(out->size()), &done, nullptr) &&
                done == out->size());
    }
    CloseHandle(file);
    return read;
}

std::wstring ExecutablePath() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller length proves the path whole. The buffer doubles from 260 up to 33280, the
        // first size past 32768, before giving up.
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) return std::wstring(path.data(), length);
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

}  // namespace

std::string LanguageFileText(const uint8_t* bytes, size_t size) {
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        bytes += 3;
        size -= 3;
    }
    std::string text(reinterpret_cast<const char*>(bytes), size);
    // MultiByteToWideChar takes its length as an int, so text above INT_MAX is returned undecoded.
    if (IsLanguageTextUtf8(text) || text.size() > INT_MAX) return text;
    // Files saved by older editors are in the system's code page.
    const int length =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return text;
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return WideToUtf8(wide);
}

LanguageTable::Choice LocaleLanguageChoice(const wchar_t* locale) {
    wchar_t language[16] = {};
    wchar_t country[16] = {};
    // GetLocaleInfoEx takes a null name as the user's default locale, so null is caught first and
    // gives English.
    if (locale == nullptr || GetLocaleInfoEx(locale, LOCALE_SISO639LANGNAME, language, 15) == 0 ||
        language[0] == 0) {
        return LanguageTable::ChoiceFor(-1, "en", "");
    }
    if (GetLocaleInfoEx(locale, LOCALE_SISO3166CTRYNAME, country, 15) == 0) country[0] = 0;
    return LanguageTable::ChoiceFor(-1, WideToUtf8(language), WideToUtf8(country));
}

LanguageTable::Choice UserLanguageChoice() {
    const std::string language = WideToUtf8(GetPreferredUILanguageInfo(LOCALE_SISO639LANGNAME));
    const std::string country = WideToUtf8(GetPreferredUILanguageInfo(LOCALE_SISO3166CTRYNAME));
    return LanguageTable::ChoiceFor(-1, language.empty() ? std::string("en") : language, country);
}

LanguagePaths ProcessLanguagePaths() {
    const std::wstring executable = ExecutablePath();
    // Empty paths tell LoadLanguageArchive to skip the override and the report.
    if (executable.empty()) return {};
    return {executable + L".lang.txt", executable + L".log"};
}

LanguageTable::Outcome LoadLanguageArchive(LanguageTable& table, LanguageTable::Choice choice,
                                           std::shared_ptr<DataContainer> archive,
                                           const LanguagePaths& paths) {
    ZipArchive zip;
    const bool opened = archive != nullptr && archive->IsFailed() == 0 && zip.Open(archive);
    ResourceLanguageArchive entries(zip);

    std::vector<uint8_t> bytes;
    const bool has_override =
        !paths.override_file.empty() &&
        ReadBoundedFile(paths.override_file, LanguageTable::kMaxOverrideSize, &bytes);
    const std::string text = has_override ? LanguageFileText(bytes.data(), bytes.size()) : "";
    // This view points into `text`, which must stay alive until LoadFrom returns.
    const std::string_view override_text(text);
    std::string report;
    LanguageTable::Outcome outcome = table.LoadFrom(
        choice, opened ? &entries : nullptr, has_override ? &override_text : nullptr, &report);
    // The table sets `reported` when there is report text to save; from here on it is true only
    // when the file was written.
    if (outcome.reported) {
        outcome.reported = !paths.report.empty() &&
                           SaveFileAtomically(paths.report.c_str(), report.data(), report.size());
    }
    return outcome;
}

LanguageTable::Outcome LoadModuleLanguage(LanguageTable& table, HMODULE module) {
    auto archive = std::make_shared<ResourceData>(module, MAKEINTRESOURCEW(kLanguageResourceId),
                                                  kLanguageResourceType);
    return LoadLanguageArchive(table, UserLanguageChoice(), std::move(archive),
                               ProcessLanguagePaths());
}

}  // namespace shell

#endif  // _WIN32
