// The plain-text form of the language files (the archive's "english.txt" and
// translations, the override file beside the executable) and the escaped form
// of the report: one text per line, UTF-8.
//
// Lines end at CR or LF, and a run of them is one separator, so blank lines
// never count. A "*" at the end of a line is dropped: it keeps trailing blanks
// visible. "\n" and "\r" are a line feed and a carriage return, a backslash
// before any other character stands for that character, and a backslash that
// ends the line stands for itself. "||" is a NUL byte; a single "|" stays.
//
// NUL bytes: a decoded text keeps every byte, NULs included; texts are stored
// and matched by their whole decoded bytes, and a reader that takes a C string
// sees the text up to its first NUL.
//
// Pure functions: safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The raw lines of a file, separators dropped (no empty line is returned).
std::vector<std::string_view> SplitLanguageLines(std::string_view file);

// One raw line decoded.
std::string DecodeLanguageLine(std::string_view line);

// A text as the report writes it: CR as "\r", LF as "\n", NUL as "||", and a
// closing "*" when the text is empty or its last byte is a
// NUL, tab or blank (no line end added).
std::string EscapeLanguageLine(std::string_view text);

// Well-formed UTF-8 (NUL bytes allowed).
bool IsLanguageTextUtf8(std::string_view text);

// The conversions of a format text in order ("%d", "%Lu", "%*s" as "d",
// "Lu", "*s"; "%%" is none; a placeholder such as "%APPNAME%" reads as one).
// Texts are compared as they are stored, names put in. A translation of a format is only
// used when its conversions are the English text's: another set would read the caller's arguments
// as what they are not.
std::string FormatSignature(std::string_view text);

// The pieces of a text between separators, empty ones included ("a,,b," is
// four pieces, the last empty).
std::vector<std::string> SplitKeepingEmpty(const std::string& text, char separator);
