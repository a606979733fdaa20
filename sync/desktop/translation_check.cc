/*
 * Pairs up the lines of a translation file, compares them with a list of used texts and writes the
 * differences to a log. CheckForTranslationFile drives this: it parses both files and hands the
 * results to TranslationReport. Both parsers take their lines from TranslationLines, so line ends
 * are treated alike. RemoveSpecials stands apart from that path.
 */
#include "sync/desktop/translation_check.h"

#include <fstream>
#include <set>
#include <sstream>

#include "sync/logging/pnlog.h"

namespace {

constexpr size_t kMaxFileBytes = 16u << 20;

// The size is checked once the whole file is in memory; exactly 16,777,216 bytes still pass. An
// empty file counts as read, and `out` is left alone on failure.
bool ReadText(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().size() > kMaxFileBytes) return false;
    *out = text.str();
    return true;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
            out += text[i + 1] == 'n' ? '\n' : '\r';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::vector<std::string> TranslationLines(const std::string& text) {
    std::string normal;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a "\r" directly before "\n" goes, so "a\r\r\n" still gives the line "a\r".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normal += text[i];
    }
    std::vector<std::string> lines;
    std::istringstream in(normal);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace

std::string RemoveSpecials(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && (i + 1 >= text.size() || text[i + 1] != ' ')) continue;
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            out += "%@";
            ++i;
            continue;
        }
        out += text[i];
    }
    // The order matters, as one cut can expose the next: "Save && Exit  *" leaves the loop as
    // "Save & Exit  *", loses " *", then the blank before it. At most one blank goes at each end.
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, " *") == 0) out.resize(out.size() - 2);
    if (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
}

std::map<std::string, std::string> ParseTranslationPairs(const std::string& text) {
    std::map<std::string, std::string> pairs;
    const std::vector<std::string> lines = TranslationLines(text);
    size_t i = 0;
    // Skips empty lines wherever they stand, even between an English line and its translation, so
    // pairing rests on line order alone.
    auto next = [&](std::string* out) {
        while (i < lines.size() && (lines[i].empty() || lines[i] == "\r")) ++i;
        if (i >= lines.size()) return false;
        *out = Unescape(lines[i++]);
        return true;
    };
    // A last English line without a translation is dropped; of equal English lines the last pair
    // wins.
    std::string english;
    std::string translated;
    while (next(&english) && next(&translated)) pairs[english] = translated;
    return pairs;
}

std::vector<std::string> ParseUsedTexts(const std::string& text) {
    std::vector<std::string> used;
    for (const std::string& line : TranslationLines(text)) {
        if (line.size() <= 1) continue;
        // Only the first colon splits: "id:Time: %s" gives "Time: %s".
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        used.push_back(line.substr(colon + 1));
    }
    return used;
}

std::string TranslationReport(const std::vector<std::string>& used,
                              const std::map<std::string, std::string>& translations) {
    std::string report =
        "*******\r\nList of strings not found in the language file:\r\n*******\r\n";
    std::set<std::string> used_set(used.begin(), used.end());
    // Keeps a missing text from being listed twice. With used texts B, A, B and pairs for A and C,
    // the first list holds B and the second C.
    std::set<std::string> listed;
    for (const std::string& text : used)
        if (translations.count(text) == 0 && listed.insert(text).second)
            report += Escape(text) + "\n";
    report += "\r\n*******\r\nList of unknown strings in the language file:\r\n*******\r\n";
    for (const auto& [english, unused] : translations) {
        (void)unused;
        if (used_set.count(english) == 0) report += Escape(english) + "\n";
    }
    return report;
}

bool CheckForTranslationFile(const std::string& program_path, const std::string& used_texts_file,
                             std::map<std::string, std::string>* pairs) {
    std::string text;
    if (!ReadText(program_path + ".lang.txt", &text)) return false;
    *pairs = ParseTranslationPairs(text);
    std::string used_text;
    // The result is not looked at: without this file no text counts as used, and every pair is
    // reported as unknown.
    ReadText(used_texts_file, &used_text);
    const std::string report = TranslationReport(ParseUsedTexts(used_text), *pairs);
    const std::string log_path = program_path + ".log";
    std::ofstream out(log_path, std::ios::binary | std::ios::trunc);
    out << report;
    if (!out.good()) LogAlways("Failed to write translation log file: %s", log_path.c_str());
    return true;
}
