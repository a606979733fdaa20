// The core's active texts: the built-in English table, replaced text by text
// from a language archive ("english.txt" and one "<name>!<code>.txt" per
// language, matched line by line) and from an override file of English and
// translated line pairs. Loading with an override file writes a report of
// the lines it could not place and of the texts left untranslated.
//
// Language ids pack a code's characters, the first in the lowest byte: "de"
// is 0x6564. 0 is English, -1 the default.
//
// Threads: Load and the accessors may run on any thread; loads are
// serialised by the table's lock. Text() takes no lock: every text a table
// ever held stays alive with the table, so a pointer handed out stays valid
// while another language loads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sync/lang/builtin_texts.h"

// The packed id of a code (up to its end or first '.'); -1 for an empty one.
int32_t LanguageCodeToId(std::string_view code);
// "en" for 0, empty for a negative id, else the id's bytes from the lowest,
// each cut to 7 bits, up to the first one at most 255 (that one included).
std::string LanguageIdToCode(int32_t id);
// "%APPNAME%" becomes "Vantrel Vudi", then "%APPSHORTNAME%" "Vudi".
std::string ReplaceAppNames(std::string text);
// Built-in English text `number` with the names put in; "" out of range.
const std::string& EnglishTextWithNames(int number);

struct LanguageRecord {
    std::string name;  // at most 31 bytes
    int32_t id = -1;
    std::string file;  // archive entry; empty for English
};

// Where a load reads and writes.
struct LanguageFiles {
    std::string archive;        // the language archive
    std::string override_file;  // English and translated line pairs; may be absent
    std::string report;         // replaced when the override step reports anything
};

// A language archive as a load reads it. Each build opens its archive its
// own way (a file read whole, a module's resource) and hands over the names
// of its entries and an entry's bytes.
class LanguageArchive {
public:
    virtual ~LanguageArchive() = default;
    virtual std::vector<std::string> EntryNames() const = 0;
    // False when the entry is missing or cannot be read whole.
    virtual bool ReadEntry(const std::string& name, std::string* out) = 0;
};

// The place of the report: beside the executable when its folder may be
// written, else in the storage folder under the executable's name.
std::string LanguageReportPath(const std::string& executable, const std::string& storage);

class LanguageTable {
public:
    // Bounds on what a load reads: the archive file, one entry, the override.
    static constexpr uint64_t kMaxArchiveSize = 64u << 20;
    static constexpr uint64_t kMaxEntrySize = 16u << 20;
    static constexpr size_t kMaxOverrideSize = 16u << 20;

    struct Outcome {
        bool translated = false;  // a language file was applied
        bool reported = false;    // the report was written
    };

    // English, names put in.
    LanguageTable();
    LanguageTable(const LanguageTable&) = delete;
    LanguageTable& operator=(const LanguageTable&) = delete;

    // The ids a load looks for, the full one first: `id` twice, or for a
    // negative id the default language's first two characters with the
    // country's first two above them ("en" and "us" give "enus", then "en").
    struct Choice {
        int32_t full_id = -1;
        int32_t short_id = -1;
    };
    static Choice ChoiceFor(int32_t id, std::string_view language, std::string_view country);

    // Loads language `id` (negative: the default, "en" then "enus").
    Outcome Load(int32_t id, const LanguageFiles& files);
    // Load's steps over what was read: the list from `archive` (null when
    // there is none), the chosen language applied or English, then the
    // override step when `override_text` is given. *report receives what
    // that step reports and `reported` says it is not empty; writing it is
    // the caller's.
    Outcome LoadFrom(Choice choice, LanguageArchive* archive, const std::string_view* override_text,
                     std::string* report);
    // Every text back to English.
    void ResetToEnglish();

    // The active text as a C string (up to a first NUL); "" out of range.
    const char* Text(int number) const;
    // The whole active text, NUL bytes included.
    std::string TextBytes(int number) const;
    // English first, then the archive's languages, sorted by name.
    std::vector<LanguageRecord> Languages() const;

    // The steps of Load, exposed for the fuzz target and tests: apply one
    // translation file against an English file, and the override step.
    void ApplyLanguageFile(std::string_view english, std::string_view translation);
    bool ApplyOverride(std::string_view override_text, std::string* report);

private:
    void SetActiveLocked(int number, std::string text);
    void ResetLocked();

    mutable std::mutex mutex_;
    std::unordered_set<std::string> pool_;  // guarded by mutex_; nodes never move
    std::array<std::atomic<const std::string*>, kBuiltinTextCount> active_{};
    std::vector<LanguageRecord> languages_;  // guarded by mutex_
};

// The process's table, installed by the core at its start with the files a
// later LoadLanguage uses; until then (and after removal with null) the texts
// are the built-in English ones. The table stays alive while it is installed:
// a text read from it stays valid for the process's core.
void InstallLanguageTable(std::shared_ptr<LanguageTable> table, const LanguageFiles& files);
// Active text `number` of the installed table, or English.
const char* LanguageText(int number);
// Loads into the installed table; false when none is installed.
bool LoadLanguage(int32_t id);
