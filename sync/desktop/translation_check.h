// The translator's side of the interface texts: a translation file
// (".lang.txt" beside the program: an English line, then its translation,
// pairs separated by empty lines) is checked against the texts the program
// uses, and the report (".log" beside the program) lists what is missing and
// what is not used. Also the clean-up of a text before it is looked up.
//
// Threads: any; each call stands alone.
#pragma once

#include <map>
#include <string>
#include <vector>

// Drops every "&" not followed by a blank, turns "%s" into "%@" and removes a
// trailing " *", then a trailing blank, then a leading blank.
std::string RemoveSpecials(const std::string& text);

// The pairs of a translation file's text, "\r" and "\n" unescaped.
std::map<std::string, std::string> ParseTranslationPairs(const std::string& text);

// The texts the program uses, from lines "<identifier>:<text>".
std::vector<std::string> ParseUsedTexts(const std::string& text);

// The report's text.
std::string TranslationReport(const std::vector<std::string>& used,
                              const std::map<std::string, std::string>& translations);

// Reads `program_path` + ".lang.txt"; false, and nothing written, without
// it. Otherwise writes the report to `program_path` + ".log" and hands the
// pairs out.
bool CheckForTranslationFile(const std::string& program_path, const std::string& used_texts_file,
                             std::map<std::string, std::string>* pairs);
