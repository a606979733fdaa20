// The language table's steps that need nothing of the platform: ids, the
// language list, applying a translation and the override step over texts
// already read. The program and the Windows context-menu library both build
// this file; each reads its archive and files its own way.
#include <algorithm>

#include "sync/lang/language_table.h"
#include "sync/lang/language_text.h"
#include "sync/util/string/text_replace.h"

namespace {

// Holds no '!', so LoadFrom does not list it as a language; it is read only as the key side of a
// translation.
constexpr char kEnglishEntry[] = "english.txt";
// Counted in UTF-8 bytes, not characters: a name made of two-byte letters keeps at most 15 of
// them.
constexpr size_t kMaxNameBytes = 31;
constexpr char kUnknownHeader[] =
    "*******\r\nList of unknown strings in the language file:\r\n*******\r\n";
constexpr char kNotFoundHeader[] =
    "*******\r\nList of strings not found in the language file:\r\n*******\r\n";

// Names that would leave the archive if taken as paths are not languages.
bool IsPlainEntryName(const std::string& name) {
    // LoadFrom applies this before it lists an entry, and the chosen file name it later reads
    // comes from that list, so the test covers the read as well. Two dots are refused anywhere in
    // the name, not just as a path component.
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
}

// At most `limit` bytes, cut before a character that would not fit whole.
std::string CutUtf8(std::string text, size_t limit) {
    // Beyond this point the text is longer than the limit, so text[limit] in the loop below is a
    // valid index.
    if (text.size() <= limit) return text;
    // Looks at the first byte that would be cut off. While that is a continuation byte (10xxxxxx)
    // the character began earlier, so the cut moves back to its lead byte. For a 32-byte name
    // ending in a two-byte letter, byte 31 is a continuation and byte 30 the lead, so 30 bytes are
    // kept.
    size_t end = limit;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// Splits an entry at its first '!': "Deutsch!de.txt" gives the name "Deutsch" and the id of "de".
// The caller has already made sure that there is a '!'.
LanguageRecord RecordOfEntry(const std::string& entry) {
    const size_t bang = entry.find('!');
    LanguageRecord record;
    record.name = CutUtf8(entry.substr(0, bang), kMaxNameBytes);
    const std::string rest = entry.substr(bang + 1);
    // Nothing after the '!' gives -1; a code that is empty before its dot, as in "Name!.txt",
    // gives 0, the id the built-in English record also has.
    record.id = rest.empty() ? -1 : LanguageCodeToId(rest);
    if (!rest.empty() && rest[0] == '.') record.id = 0;
    // The whole entry name is kept because the display name may have been cut and could not be
    // used to find the entry again.
    record.file = entry;
    return record;
}

// Built once, on first use; C++ makes the initialisation of a local static safe between threads.
// The copy through std::string(view) keeps embedded NUL bytes, and the vector is not changed
// afterwards, so references into it stay good.
const std::vector<std::string>& EnglishTexts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> all;
        for (int i = 0; i < kBuiltinTextCount; ++i)
            all.push_back(ReplaceAppNames(std::string(BuiltinText(i))));
        return all;
    }();
    return texts;
}

}  // namespace

const std::string& EnglishTextWithNames(int number) {
    // A static empty string, so that an out-of-range number can also be answered with a reference
    // that outlives the call.
    static const std::string none;
    if (number < 0 || number >= kBuiltinTextCount) return none;
    return EnglishTexts()[number];
}

// Packs the characters up to the first dot into an integer, the first one in the lowest byte:
// "de.txt" gives 0x64 + 0x6500 = 0x6564, or 25956. The shift wraps after four characters, so a
// fifth is added onto the lowest byte, and only codes of up to four characters map to distinct
// ids. The sum is unsigned so that a carry out of the top is well defined.
int32_t LanguageCodeToId(std::string_view code) {
    if (code.empty()) return -1;
    uint32_t id = 0;
    for (size_t i = 0; i < code.size() && code[i] != '.'; ++i)
        id += static_cast<uint32_t>(static_cast<uint8_t>(code[i])) << ((8 * i) % 32);
    return static_cast<int32_t>(id);
}

// Undoes LanguageCodeToId for codes of one to four ASCII characters by taking bytes from the low
// end: 25956 gives 'd', then 'e', and stops because nothing is left above that byte. Zero is
// answered first, as it stands for the built-in English, and a negative id has no code.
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

// Neither placeholder occurs inside the other, so the order of the two replacements does not
// matter.
std::string ReplaceAppNames(std::string text) {
    ReplaceAll(&text, "%APPNAME%", "Vantrel Vudi");
    ReplaceAll(&text, "%APPSHORTNAME%", "Vudi");
    return text;
}

// Fills every slot before the table can be used, because Text() and TextBytes() follow the slot's
// pointer without a null test. The list holds just the built-in English until LoadFrom replaces
// it; an empty file name marks that record as having no archive entry.
LanguageTable::LanguageTable() {
    std::lock_guard<std::mutex> lock(mutex_);
    ResetLocked();
    languages_.push_back({"English", 0, std::string()});
}

// The caller holds mutex_ and passes a number in range. The text goes into pool_, or an equal one
// already there is reused, and the slot gets its address. Nothing in this file erases from the
// pool, and the pool must keep its elements in place: readers take no lock and may still hold a
// pointer from before a language change. The release store pairs with the readers' acquire load,
// so a reader that sees the new pointer also sees the finished string.
void LanguageTable::SetActiveLocked(int number, std::string text) {
    auto [it, inserted] = pool_.insert(std::move(text));
    (void)inserted;
    active_[number].store(&*it, std::memory_order_release);
}

// Called with mutex_ held, since it writes the slots through SetActiveLocked; ResetToEnglish is
// the variant that takes the lock itself.
void LanguageTable::ResetLocked() {
    for (int i = 0; i < kBuiltinTextCount; ++i) SetActiveLocked(i, EnglishTexts()[i]);
}

// Changes the texts only; the list of languages stays as it is.
void LanguageTable::ResetToEnglish() {
    std::lock_guard<std::mutex> lock(mutex_);
    ResetLocked();
}

// Takes no lock. The pointer leads into the pooled string, so it is not tied to the language now
// active and the caller does not free it. Read as a C string, a text with embedded NUL bytes ends
// at the first one; TextBytes gives all of it.
const char* LanguageTable::Text(int number) const {
    if (number < 0 || number >= kBuiltinTextCount) return "";
    return active_[number].load(std::memory_order_acquire)->c_str();
}

std::string LanguageTable::TextBytes(int number) const {
    if (number < 0 || number >= kBuiltinTextCount) return std::string();
    return *active_[number].load(std::memory_order_acquire);
}

// Returns a copy made under the lock, because LoadFrom may replace the vector from another thread.
std::vector<LanguageRecord> LanguageTable::Languages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return languages_;
}

// The two files are matched by line position: line n of `translation` translates line n of
// `english`, and the English line is then looked up among the built-in texts to find the number. A
// line missing from one file only would shift all later pairs.
void LanguageTable::ApplyLanguageFile(std::string_view english, std::string_view translation) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<std::string_view> english_lines = SplitLanguageLines(english);
    const std::vector<std::string_view> translated_lines = SplitLanguageLines(translation);
    std::array<bool, kBuiltinTextCount> found{};
    // Lines beyond the end of the shorter file have no partner and are ignored.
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
        // A pair refused here does not mark its number as found, so a later line with the same
        // English text can still supply the translation.
        if (FormatSignature(ReplaceAppNames(key)) != FormatSignature(value)) continue;
        for (int i = 0; i < kBuiltinTextCount; ++i) {
            // The key is compared with its placeholders still in it, as BuiltinText returns it.
            // The first accepted pair for a number wins; later ones skip it.
            if (found[i] || BuiltinText(i) != key) continue;
            found[i] = true;
            SetActiveLocked(i, value);
        }
    }
}

// Reads one text in which an English line and its translation alternate, and lays the result over
// whatever is active. `report` must not be null; it is overwritten with what did not match, and
// the return value tells whether it holds anything.
bool LanguageTable::ApplyOverride(std::string_view override_text, std::string* report) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::array<bool, kBuiltinTextCount> found{};
    std::string unknown;
    bool english_line = true;
    // The number the last English line matched, carried over to the translation line that follows;
    // -1 when it matched none.
    int remembered = -1;
    for (std::string_view raw : SplitLanguageLines(override_text)) {
        const std::string line = DecodeLanguageLine(raw);
        if (english_line) {
            remembered = -1;
            for (int i = 0; i < kBuiltinTextCount && remembered < 0; ++i) {
                if (!found[i] && BuiltinText(i) == line) remembered = i;
            }
            if (remembered >= 0) {
                // Marked on the English line, whether or not its translation is accepted below. A
                // second copy of the same line thus finds its number taken and is reported as
                // unknown.
                found[remembered] = true;
            } else {
                // The translation that follows is still consumed, with remembered at -1, so the
                // alternation of lines stays in step.
                unknown += EscapeLanguageLine(line) + "\r\n";
            }
        } else if (remembered >= 0 && line != "?" && IsLanguageTextUtf8(line) &&
                   FormatSignature(line) == FormatSignature(EnglishTexts()[remembered])) {
            // A lone "?" as translation leaves the active text alone, as does one that is not
            // UTF-8 or whose format signature differs from the English text's.
            SetActiveLocked(remembered, line);
        }
        english_line = !english_line;
    }
    std::string missing;
    for (int i = 0; i < kBuiltinTextCount; ++i) {
        // Reserved numbers hold no text to translate.
        if (BuiltinText(i).empty()) continue;
        // Judged by what is active now, so a text that the language file has already translated is
        // not listed merely because the override lacks it. A relaxed load is enough, since the
        // slots are written under the mutex held here.
        if (*active_[i].load(std::memory_order_relaxed) == BuiltinText(i))
            missing += EscapeLanguageLine(BuiltinText(i)) + "\r\n";
    }
    report->clear();
    if (!unknown.empty()) *report += kUnknownHeader + unknown;
    if (!missing.empty()) {
        // The blank lines separate the two sections and are left out when there is only one.
        if (!report->empty()) *report += "\r\n\r\n";
        *report += kNotFoundHeader + missing;
    }
    return !report->empty();
}

// Gives LoadFrom an exact id and a fallback. An id of zero or more is an explicit choice and
// serves as both; a negative one means the choice follows the language and country passed in.
LanguageTable::Choice LanguageTable::ChoiceFor(int32_t id, std::string_view language,
                                               std::string_view country) {
    if (id >= 0) return {id, id};
    const int32_t short_id = LanguageCodeToId(language.substr(0, 2));
    if (country.empty()) return {short_id, short_id};
    // The country goes into the upper two bytes, which gives the same id as a four-letter code in
    // an entry name: "pt" is 0x7470, "BR" is 0x5242, and together they make 0x52427470, the id of
    // "ptBR". If the list has no such record, 0x7470 still finds a plain "pt".
    return {
        static_cast<int32_t>(static_cast<uint32_t>(short_id) |
                             static_cast<uint32_t>(LanguageCodeToId(country.substr(0, 2))) << 16),
        short_id};
}

// Lists the languages, picks one, applies it, then lays the override on top; in that order, so
// that the override's texts win over the language file's. `archive` and `override_text` may be
// null, `report` may not.
LanguageTable::Outcome LanguageTable::LoadFrom(Choice choice, LanguageArchive* archive,
                                               const std::string_view* override_text,
                                               std::string* report) {
    Outcome outcome;
    std::vector<LanguageRecord> list{{"English", 0, std::string()}};
    if (archive != nullptr) {
        for (const std::string& entry : archive->EntryNames()) {
            if (entry.find('!') != std::string::npos && IsPlainEntryName(entry))
                list.push_back(RecordOfEntry(entry));
        }
    }
    // Sorted before a record is chosen, because `chosen` points into this vector and sorting would
    // put another record under it.
    std::sort(list.begin(), list.end(),
              [](const LanguageRecord& a, const LanguageRecord& b) { return a.name < b.name; });
    const LanguageRecord* chosen = nullptr;
    // A full pass for the exact id comes first, so that a record matching only the short id cannot
    // win by sorting earlier. Within a pass the first match by name is taken.
    for (const LanguageRecord& record : list) {
        if (record.id == choice.full_id) chosen = chosen ? chosen : &record;
    }
    for (const LanguageRecord& record : list) {
        if (chosen == nullptr && record.id == choice.short_id) chosen = &record;
    }
    std::string english;
    std::string translation;
    // A non-empty file name occurs only in records made from the archive, so `archive` is not null
    // when it is read here. If either read fails, neither branch runs: the active texts stay as
    // they were and outcome.translated is not set.
    if (chosen != nullptr && !chosen->file.empty() &&
        archive->ReadEntry(chosen->file, &translation) &&
        archive->ReadEntry(kEnglishEntry, &english)) {
        ApplyLanguageFile(english, translation);
        outcome.translated = true;
    } else if (chosen == nullptr || chosen->file.empty()) {
        // Reached when no record matches or the built-in English is picked, so texts from an
        // earlier language are put back.
        ResetToEnglish();
    }
    {
        // The braces end this lock before ApplyOverride, which locks the same mutex; std::mutex is
        // not recursive. `chosen` is not used after the list has been moved away.
        std::lock_guard<std::mutex> lock(mutex_);
        languages_ = std::move(list);
    }
    // Cleared here as well, so that without an override the caller does not see a report from an
    // earlier load.
    report->clear();
    if (override_text == nullptr) return outcome;
    outcome.reported = ApplyOverride(*override_text, report);
    return outcome;
}
