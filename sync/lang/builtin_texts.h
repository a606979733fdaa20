// The core's built-in English texts, each with a fixed number that code reads
// the text by; the language archive's "english.txt" holds the same texts.
// Texts may carry the placeholders "%APPNAME%" and "%APPSHORTNAME%", and may
// hold NUL bytes (the file dialog's filter).
//
// Constant data: safe on any thread.
#pragma once

#include <string_view>

constexpr int kBuiltinTextCount = 306;

// The numbers code reads.
enum BuiltinTextNumber : int {
    kTextSizeBytes = 0,
    kTextAllFilesFilter = 10,
    kTextLanguageCode = 71,
    kTextTorrentNotBencoded = 168,
    kTextTorrentNoPieceHashes = 169,
    kTextTorrentBadPieceSize = 170,
    kTextLanguageFileErrors = 207,
    kTextCancelReceiving = 257,
    kTextEtaDaysHours = 267,
    kTextEtaHoursMinutes = 268,
    kTextEtaMinutesSeconds = 269,
    kTextEtaSeconds = 270,
    kTextEtaWeeksDays = 271,
    kTextEtaYearsWeeks = 272,
};

// The English text of a number (empty for one out of range or reserved).
std::string_view BuiltinText(int number);
