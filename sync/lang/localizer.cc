/*
 * Builds a dictionary from English text to translation out of a language archive and answers
 * lookups from it. The public constructor and FromBytes pass the archive's bytes to Build, which
 * lists the languages, picks a code with WantedCode and pairs the lines of "english.txt" with
 * those of the chosen file. LocalizeUtf8 searches that dictionary and stores a missing text as its
 * own entry, up to a limit. Build takes no lock, because it runs before the object is handed to
 * anyone. The process shares one localizer through a pointer with its own mutex.
 */
#include "sync/lang/localizer.h"

#include <sys/stat.h>

#include <memory>

#include "sync/lang/language_text.h"
#include "sync/lang/localize.h"
#include "sync/util/byte_vector.h"
#include "sync/util/data_container.h"
#include "sync/util/files/file_io.h"
#include "sync/util/string/text_replace.h"
#include "sync/util/zip/zip_archive.h"

namespace {

constexpr uint64_t kMaxArchiveSize = 64u << 20;
constexpr uint64_t kMaxEntrySize = 16u << 20;
constexpr size_t kMaxCodeLength = 4;

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Unlike DecodeLanguageLine, this keeps the backslash before any character other than n, r or t.
// Two backslashes and an "n" therefore give one backslash and a line feed.
std::string Unescape(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            const char next = line[i + 1];
            if (next == 'n' || next == 'r' || next == 't') {
                out += next == 'n' ? '\n' : next == 'r' ? '\r' : '\t';
                ++i;
                continue;
            }
        }
        out += line[i];
    }
    return out;
}

// {name, code} of an entry, or false for one that is no language: no "!",
// no ".", a "." before the "!", a code that is not up to four ASCII
// characters, or a name that would leave the archive as a path.
bool LanguageOfEntry(const std::string& entry, std::string* name, std::string* code) {
    // "Deutsch!de.txt" gives the name "Deutsch" and the code "de"; "english.txt" has no "!" and so
    // is not listed as a language.
    const size_t bang = entry.find('!');
    const size_t dot = entry.find('.');
    if (bang == std::string::npos || dot == std::string::npos || dot < bang) return false;
    if (entry.find('/') != std::string::npos || entry.find('\\') != std::string::npos) return false;
    *name = entry.substr(0, bang);
    *code = entry.substr(bang + 1, dot - bang - 1);
    if (name->empty() || code->empty() || code->size() > kMaxCodeLength) return false;
    for (char c : *code) {
        if (static_cast<uint8_t>(c) < 0x21 || static_cast<uint8_t>(c) > 0x7E) return false;
    }
    return true;
}

bool ReadEntry(ZipArchive& archive, const std::string& name, std::string* out) {
    ByteVector bytes;
    if (!archive.ReadFile(name, bytes, kMaxEntrySize)) return false;
    out->assign(bytes.begin(), bytes.end());
    // An empty entry counts as unreadable, which makes Build stop before it pairs any lines.
    return !out->empty();
}

std::string ReadArchive(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > kMaxArchiveSize) {
        // Failure is reported as an empty string, which Build takes as having no archive.
        return std::string();
    }
    size_t size = 0;
    char* bytes = ReadWholeFile(path.c_str(), &size, kMaxArchiveSize);
    if (bytes == nullptr) return std::string();
    std::string out(bytes, size);
    free(bytes);
    return out;
}

std::mutex g_localizer_mutex;
std::shared_ptr<Localizer> g_localizer;

}  // namespace

Localizer::Localizer(const std::string& archive_path, int32_t language_id,
                     const std::string& system_language) {
    // Build receives a view of a temporary string, which lives until the call returns.
    Build(ReadArchive(archive_path), language_id, system_language);
}

std::unique_ptr<Localizer> Localizer::FromBytes(std::string_view archive, int32_t language_id,
                                                const std::string& system_language) {
    // The default constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Localizer> localizer(new Localizer());
    localizer->Build(archive, language_id, system_language);
    return localizer;
}

std::string Localizer::ReplaceSpecialNames(std::string text) {
    ReplaceAll(&text, "%APPSHORTNAME%", "Vudi");
    ReplaceAll(&text, "%APPNAME%", "Vantrel Vudi");
    return text;
}

std::string Localizer::WantedCode(int32_t language_id, const std::string& system_language) {
    if (language_id == -1) {
        std::string code = system_language;
        // Only a bare "pt" is mapped to "ptBR"; "pt-PT" falls through to the dash removal below
        // and becomes "ptPT". Spanish variants such as "es-MX" all become "esES".
        if (code == "pt") {
            code = "ptBR";
        } else if (StartsWith(code, "es")) {
            code = "esES";
        } else if (StartsWith(code, "zh-Hant") || StartsWith(code, "zhHant")) {
            code = "zhTW";
        } else if (StartsWith(code, "zh-Hans") || StartsWith(code, "zhHans")) {
            code = "zhCN";
        }
        std::erase(code, '-');
        return code.empty() ? std::string("en") : code;
    }
    if (language_id == 0) return "en";
    const auto id = static_cast<uint32_t>(language_id);
    // The lowest byte is the first character: 0x6564 gives "de" and 0x52427470 gives "ptBR". Zero
    // bytes are left out.
    const int length = id < 0x10000 ? 2 : 4;
    std::string code;
    for (int i = 0; i < length; ++i) {
        const char c = static_cast<char>((id >> (8 * i)) & 0x7F);
        if (c != '\0') code += c;
    }
    return code;
}

void Localizer::Build(std::string_view bytes, int32_t language_id,
                      const std::string& system_language) {
    if (bytes.empty()) return;
    ZipArchive archive;
    if (!archive.Open(std::make_shared<MemoryData>(bytes.data(), bytes.size()))) return;
    std::map<std::string, std::string> entry_of_code;
    std::map<std::string, std::string> codes;
    for (const std::string& entry : archive.GetEntryNames()) {
        std::string name, code;
        if (!LanguageOfEntry(entry, &name, &code)) continue;
        // When two entries share a code, emplace keeps the first one's file. When two share a
        // name, the assignment below keeps the last one's code.
        entry_of_code.emplace(code, entry);
        codes[name] = code;
    }
    // An archive that lists no language leaves the default English pair in place.
    if (!codes.empty()) language_codes_ = codes;
    current_language_.clear();

    const std::string wanted = WantedCode(language_id, system_language);
    // A name is looked up only for an explicit id; with -1 it stays empty even when a translation
    // is loaded below.
    if (language_id != -1) {
        for (const auto& [name, code] : language_codes_) {
            if (code == wanted) current_language_ = name;
        }
    }
    std::string used;
    // The full code is tried first, then its first two characters: "deAT" without a file of its
    // own uses "de". With neither, the dictionary stays empty and lookups give the English text.
    if (wanted != "en" && entry_of_code.count(wanted) != 0) {
        used = wanted;
    } else if (wanted.size() >= 3 && entry_of_code.count(wanted.substr(0, 2)) != 0) {
        used = wanted.substr(0, 2);
    } else {
        return;
    }
    lang_code_ = used;
    std::string english, translated;
    if (!ReadEntry(archive, "english.txt", &english) ||
        !ReadEntry(archive, entry_of_code[used], &translated)) {
        return;
    }
    ReplaceAll(&english, "\r\n", "\n");
    ReplaceAll(&translated, "\r\n", "\n");
    const std::vector<std::string> keys = SplitKeepingEmpty(english, '\n');
    const std::vector<std::string> values = SplitKeepingEmpty(translated, '\n');
    // Lines are paired by position, so one missing or extra line would shift all that follow. A
    // final LF counts as well: "a\nb\n" is three pieces, "a\nb" two.
    if (keys.size() != values.size()) return;
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string value = ReplaceSpecialNames(Unescape(values[i]));
        // A translation that is not UTF-8 would reach every text consumer
        // broken, and one with other conversions would misread a caller's
        // arguments: the English text stays instead.
        std::string key = Unescape(keys[i]);
        // Names are put into the key for this comparison because "%APPNAME%" itself would read as
        // a conversion. The stored key keeps its placeholders, since callers look texts up in that
        // form.
        if (!IsLanguageTextUtf8(value) ||
            FormatSignature(ReplaceSpecialNames(key)) != FormatSignature(value)) {
            continue;
        }
        // If an English line occurs twice, the later accepted translation replaces the earlier
        // one.
        dictionary_[std::move(key)] = std::make_unique<const std::string>(std::move(value));
    }
}

const char* Localizer::LocalizeUtf8(const char* text) {
    if (text == nullptr) return nullptr;
    const std::string_view key(text);
    if (!IsLanguageTextUtf8(key)) return text;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = dictionary_.find(std::string(key));
    // The string is held by a unique_ptr, so a rehash does not move it, and after Build no entry
    // is replaced or removed. That is why the pointer may be used after the lock is released.
    if (found != dictionary_.end()) return found->second->c_str();
    // The limit keeps texts composed at run time from growing the dictionary without end. Past it,
    // a new text comes back with its placeholders still in it.
    if (misses_ >= kMaxCachedMisses) return text;
    ++misses_;
    // The miss becomes an ordinary entry, so asking for the same text again finds it above and is
    // not counted twice.
    auto [it, inserted] = dictionary_.emplace(
        std::string(key),
        std::make_unique<const std::string>(ReplaceSpecialNames(std::string(key))));
    (void)inserted;
    return it->second->c_str();
}

std::string Localizer::Localize(const std::string& text) {
    // Only the part before a first NUL is looked up, and the caller gets a copy.
    return LocalizeUtf8(text.c_str());
}

std::string Localizer::LangCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lang_code_;
}

std::string Localizer::CurrentLanguage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_language_;
}

std::map<std::string, std::string> Localizer::LanguageCodes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return language_codes_;
}

void InstallLocalizer(std::shared_ptr<Localizer> localizer) {
    std::lock_guard<std::mutex> lock(g_localizer_mutex);
    // The previous localizer is destroyed once its last holder lets go, and the pointers it handed
    // out end with it.
    g_localizer = std::move(localizer);
}

// Returning a copy of the pointer keeps the localizer alive while the caller uses it, even if
// another is installed meanwhile.
std::shared_ptr<Localizer> InstalledLocalizer() {
    std::lock_guard<std::mutex> lock(g_localizer_mutex);
    return g_localizer;
}
