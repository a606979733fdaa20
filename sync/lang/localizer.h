// The user interface's translations by English text: one language's file of
// the program's language archive, read once when the localizer is made, and
// a cache of the lookups that found no translation, so that every text comes
// back with the product names put in and from the same storage each time.
//
// The archive: "english.txt" and one "<name>!<code>.txt" per language (code
// of at most four ASCII characters); line i of a language's file translates
// line i of the English file, and a file of another line count is not used.
// Lines split at LF once CR LF became LF; "\n", "\r" and "\t" inside a line
// stand for LF, CR and tab.
//
// Threads: any. One lock guards the dictionary and its growth; a pointer
// handed out stays valid for the localizer's life.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Localizer {
public:
    // Lookups that found nothing are kept up to this count; past it a text
    // without a translation comes back as given.
    static constexpr size_t kMaxCachedMisses = 8192;

    // Reads the archive at `archive_path` (missing or damaged: no
    // translations) for `language_id` (-1: the system's language, given as
    // `system_language` in the form "pt-BR" or "ptBR").
    Localizer(const std::string& archive_path, int32_t language_id,
              const std::string& system_language);
    // The same from the archive's bytes.
    static std::unique_ptr<Localizer> FromBytes(std::string_view archive, int32_t language_id,
                                                const std::string& system_language);
    Localizer(const Localizer&) = delete;
    Localizer& operator=(const Localizer&) = delete;

    // The translation of an English UTF-8 text, names put in; the argument
    // itself for null, for text that is not UTF-8, or once the miss cache is
    // full. Never null for a non-null argument.
    const char* LocalizeUtf8(const char* text);
    std::string Localize(const std::string& text);

    // The code whose translation is loaded ("en" when none is).
    std::string LangCode() const;
    // The chosen language's name; empty when none was found.
    std::string CurrentLanguage() const;
    // Language name to code, as the archive lists them ({"English": "en"}
    // without an archive).
    std::map<std::string, std::string> LanguageCodes() const;

    // "%APPSHORTNAME%" becomes "Vudi", then "%APPNAME%" "Vantrel Vudi".
    static std::string ReplaceSpecialNames(std::string text);
    // The code wanted for a language id, or for the system language when the
    // id is -1.
    static std::string WantedCode(int32_t language_id, const std::string& system_language);

private:
    Localizer() = default;
    void Build(std::string_view archive, int32_t language_id, const std::string& system_language);

    mutable std::mutex mutex_;
    // English text to its translation; node-held, so pointers stay put.
    std::unordered_map<std::string, std::unique_ptr<const std::string>> dictionary_;
    size_t misses_ = 0;
    std::string lang_code_ = "en";
    std::string current_language_ = "English";
    std::map<std::string, std::string> language_codes_{{"English", "en"}};
};

// The program's localizer, which LocalizeString asks; none: texts stand for
// themselves.
void InstallLocalizer(std::shared_ptr<Localizer> localizer);
std::shared_ptr<Localizer> InstalledLocalizer();
