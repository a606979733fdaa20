#include "sync/lang/language_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "sync/lang/language_text.h"
#include "sync/logging/pnlog.h"
#include "sync/util/data_container.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/replace_contents.h"
#include "sync/util/string/text_replace.h"
#include "sync/util/zip/zip_archive.h"

namespace {

constexpr char kEnglishEntry[] = "english.txt";
constexpr size_t kMaxNameBytes = 31;
constexpr char kUnknownHeader[] =
    "*******\r\nList of unknown strings in the language file:\r\n*******\r\n";
constexpr char kNotFoundHeader[] =
    "*******\r\nList of strings not found in the language file:\r\n*******\r\n";

// Names that would leave the archive if taken as paths are not languages.
bool IsPlainEntryName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
}

// At most `limit` bytes, cut before a character that would not fit whole.
std::string CutUtf8(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

LanguageRecord RecordOfEntry(const std::string& entry) {
    const size_t bang = entry.find('!');
    LanguageRecord record;
    record.name = CutUtf8(entry.substr(0, bang), kMaxNameBytes);
    const std::string rest = entry.substr(bang + 1);
    record.id = rest.empty() ? -1 : LanguageCodeToId(rest);
    if (!rest.empty() && rest[0] == '.') record.id = 0;
    record.file = entry;
    return record;
}

bool ReadEntry(ZipArchive& archive, const std::string& name, std::string* out) {
    ByteVector bytes;
    if (!archive.ReadFile(name, bytes, LanguageTable::kMaxEntrySize)) return false;
    out->assign(bytes.begin(), bytes.end());
    return true;
}

const std::vector<std::string>& EnglishTexts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> all;
        for (int i = 0; i < kBuiltinTextCount; ++i)
            all.push_back(ReplaceAppNames(std::string(BuiltinText(i))));
        return all;
    }();
    return texts;
}

std::mutex g_installed_mutex;
std::shared_ptr<LanguageTable> g_installed;
LanguageFiles g_installed_files;

std::shared_ptr<LanguageTable> Installed(LanguageFiles* files) {
    std::lock_guard<std::mutex> lock(g_installed_mutex);
    if (files != nullptr) *files = g_installed_files;
    return g_installed;
}

}  // namespace

int32_t LanguageCodeToId(std::string_view code) {
    if (code.empty()) return -1;
    uint32_t id = 0;
    for (size_t i = 0; i < code.size() && code[i] != '.'; ++i)
        id += static_cast<uint32_t>(static_cast<uint8_t>(code[i])) << ((8 * i) % 32);
    return static_cast<int32_t>(id);
}

std::string LanguageIdToCode(int32_t id) {
    if (id == 0) return "en";
    if (id < 0) return std::string();
    std::string code;
    for (uint32_t left = static_cast<uint32_t>(id);; left >>= 8) {
        code += static_cast<char>(left & 0x7F);
        if (left <= 255) break;
    }
    return code;
}

std::string ReplaceAppNames(std::string text) {
    ReplaceAll(&text, "%APPNAME%", "Vantrel Vudi");
    ReplaceAll(&text, "%APPSHORTNAME%", "Vudi");
    return text;
}

std::string LanguageReportPath(const std::string& executable, const std::string& storage) {
    const size_t slash = executable.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : executable.substr(0, slash);
    if (!executable.empty() && access(folder.c_str(), W_OK) == 0) return executable + ".log";
    const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
    return storage + "/" + (name.empty() ? std::string("vudi") : name) + ".log";
}

LanguageTable::LanguageTable() {
    std::lock_guard<std::mutex> lock(mutex_);
    ResetLocked();
    languages_.push_back({"English", 0, std::string()});
}

void LanguageTable::SetActiveLocked(int number, std::string text) {
    auto [it, inserted] = pool_.insert(std::move(text));
    (void)inserted;
    active_[number].store(&*it, std::memory_order_release);
}

void LanguageTable::ResetLocked() {
    for (int i = 0; i < kBuiltinTextCount; ++i) SetActiveLocked(i, EnglishTexts()[i]);
}

void LanguageTable::ResetToEnglish() {
    std::lock_guard<std::mutex> lock(mutex_);
    ResetLocked();
}

const char* LanguageTable::Text(int number) const {
    if (number < 0 || number >= kBuiltinTextCount) return "";
    return active_[number].load(std::memory_order_acquire)->c_str();
}

std::string LanguageTable::TextBytes(int number) const {
    if (number < 0 || number >= kBuiltinTextCount) return std::string();
    return *active_[number].load(std::memory_order_acquire);
}

std::vector<LanguageRecord> LanguageTable::Languages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return languages_;
}

void LanguageTable::ApplyLanguageFile(std::string_view english, std::string_view translation) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<std::string_view> english_lines = SplitLanguageLines(english);
    const std::vector<std::string_view> translated_lines = SplitLanguageLines(translation);
    std::array<bool, kBuiltinTextCount> found{};
    const size_t pairs = std::min(english_lines.size(), translated_lines.size());
    for (size_t line = 0; line < pairs; ++line) {
        const std::string translated = DecodeLanguageLine(translated_lines[line]);
        // A line that is not UTF-8 is no translation: the text it would
        // replace keeps what it shows.
        if (!IsLanguageTextUtf8(translated)) continue;
        const std::string key = DecodeLanguageLine(english_lines[line]);
        // Compared as stored: putting the names in must not make a
        // conversion the English text lacks ("%%APPNAME%d").
        const std::string value = ReplaceAppNames(translated);
        if (FormatSignature(ReplaceAppNames(key)) != FormatSignature(value)) continue;
        for (int i = 0; i < kBuiltinTextCount; ++i) {
            if (found[i] || BuiltinText(i) != key) continue;
            found[i] = true;
            SetActiveLocked(i, value);
        }
    }
}

bool LanguageTable::ApplyOverride(std::string_view override_text, std::string* report) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::array<bool, kBuiltinTextCount> found{};
    std::string unknown;
    bool english_line = true;
    int remembered = -1;
    for (std::string_view raw : SplitLanguageLines(override_text)) {
        const std::string line = DecodeLanguageLine(raw);
        if (english_line) {
            remembered = -1;
            for (int i = 0; i < kBuiltinTextCount && remembered < 0; ++i) {
                if (!found[i] && BuiltinText(i) == line) remembered = i;
            }
            if (remembered >= 0) {
                found[remembered] = true;
            } else {
                unknown += EscapeLanguageLine(line) + "\r\n";
            }
        } else if (remembered >= 0 && line != "?" && IsLanguageTextUtf8(line) &&
                   FormatSignature(line) == FormatSignature(EnglishTexts()[remembered])) {
            SetActiveLocked(remembered, line);
        }
        english_line = !english_line;
    }
    std::string missing;
    for (int i = 0; i < kBuiltinTextCount; ++i) {
        // Reserved numbers hold no text to translate.
        if (BuiltinText(i).empty()) continue;
        if (*active_[i].load(std::memory_order_relaxed) == BuiltinText(i))
            missing += EscapeLanguageLine(BuiltinText(i)) + "\r\n";
    }
    report->clear();
    if (!unknown.empty()) *report += kUnknownHeader + unknown;
    if (!missing.empty()) {
        if (!report->empty()) *report += "\r\n\r\n";
        *report += kNotFoundHeader + missing;
    }
    return !report->empty();
}

LanguageTable::Outcome LanguageTable::Load(int32_t id, const LanguageFiles& files) {
    int32_t full_id = id;
    int32_t short_id = id;
    if (id < 0) {
        short_id = LanguageCodeToId("en");
        full_id = static_cast<int32_t>(static_cast<uint32_t>(short_id) |
                                       static_cast<uint32_t>(LanguageCodeToId("us")) << 16);
    }
    Outcome outcome;
    auto archive = std::make_unique<ZipArchive>();
    struct stat info {};
    bool opened = false;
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
    std::vector<LanguageRecord> list{{"English", 0, std::string()}};
    if (opened) {
        for (const std::string& entry : archive->GetEntryNames()) {
            if (entry.find('!') != std::string::npos && IsPlainEntryName(entry))
                list.push_back(RecordOfEntry(entry));
        }
    }
    std::sort(list.begin(), list.end(),
              [](const LanguageRecord& a, const LanguageRecord& b) { return a.name < b.name; });
    const LanguageRecord* chosen = nullptr;
    for (const LanguageRecord& record : list) {
        if (record.id == full_id) chosen = chosen ? chosen : &record;
    }
    for (const LanguageRecord& record : list) {
        if (chosen == nullptr && record.id == short_id) chosen = &record;
    }
    std::string english;
    std::string translation;
    if (chosen != nullptr && !chosen->file.empty() &&
        ReadEntry(*archive, chosen->file, &translation) &&
        ReadEntry(*archive, kEnglishEntry, &english)) {
        ApplyLanguageFile(english, translation);
        outcome.translated = true;
    } else if (chosen == nullptr || chosen->file.empty()) {
        ResetToEnglish();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        languages_ = std::move(list);
    }

    size_t size = 0;
    char* text = files.override_file.empty()
                     ? nullptr
                     : ReadWholeFile(files.override_file.c_str(), &size, kMaxOverrideSize);
    if (text == nullptr) return outcome;
    std::string report;
    const bool any = ApplyOverride(std::string_view(text, size), &report);
    free(text);
    if (any && ReplaceFileContents(files.report, report)) {
        outcome.reported = true;
        LogAlways("%s", Text(kTextLanguageFileErrors));
    }
    return outcome;
}

void InstallLanguageTable(std::shared_ptr<LanguageTable> table, const LanguageFiles& files) {
    std::lock_guard<std::mutex> lock(g_installed_mutex);
    g_installed = std::move(table);
    g_installed_files = files;
}

const char* LanguageText(int number) {
    if (std::shared_ptr<LanguageTable> table = Installed(nullptr)) return table->Text(number);
    if (number < 0 || number >= kBuiltinTextCount) return "";
    return EnglishTexts()[number].c_str();
}

bool LoadLanguage(int32_t id) {
    LanguageFiles files;
    std::shared_ptr<LanguageTable> table = Installed(&files);
    if (table == nullptr) return false;
    table->Load(id, files);
    return true;
}
