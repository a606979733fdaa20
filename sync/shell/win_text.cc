/*
 * Converts text between UTF-16 and UTF-8, forms times, saves files through a temporary sibling and
 * asks Windows for the user's name and language. The string converters measure with one system
 * call, fill with a second and hand back empty text on failure. GetUnixTime goes through
 * TimeToSecondsSince1970, which runs ResolveSystemFunctions whenever its slot of the shared
 * address table is empty. The logging hooks at the end have empty bodies, while the hard assertion
 * aborts.
 */
#ifdef _WIN32

#include "sync/shell/win_text.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/shell/win_format.h"

namespace shell {
namespace {

// Library name, its function names, an empty name; an empty library name
// ends the table.
constexpr char kSystemFunctionTable[] = "ntdll.dll\0RtlTimeToSecondsSince1970\0\0\0";
// Must match the number of function names in the table: ResolveSystemFunctions looks up surplus
// names but drops their addresses.
constexpr size_t kSystemFunctionCount = 1;
std::atomic<FARPROC> system_functions[kSystemFunctionCount];

using RtlTimeToSecondsSince1970Fn = BOOLEAN(WINAPI*)(const LARGE_INTEGER*, ULONG*);

constexpr size_t kShortPathBuffer = 260;
constexpr size_t kLongPathBuffer = 32767;

bool IsFileNotFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::string WideToUtf8(const wchar_t* text) {
    if (text == nullptr || *text == 0) return {};
    // Length -1 makes the count include the terminator, so 1 means no characters and 0 a failure.
    // For a single "é" it is 3, and two bytes are left after the final resize.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr) != size)
        return {};
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

std::string WideToUtf8(const std::wstring& text) {
    return WideToUtf8(text.c_str());
}

std::wstring Utf8ToWide(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1) return {};
    std::wstring out(static_cast<size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size) != size) return {};
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

wchar_t* DecodeToWide(unsigned code_page, const char* bytes, int length, int* out_length) {
    if (out_length != nullptr) *out_length = 0;
    if (bytes == nullptr) return nullptr;
    if (length < 0) length = static_cast<int>(strnlen(bytes, INT_MAX));
    unsigned page = code_page == 0 ? CP_UTF8 : code_page;
    // The system call rejects a zero length, so empty input skips it and comes out as an allocated
    // empty text.
    int count = length == 0 ? 0 : MultiByteToWideChar(page, 0, bytes, length, nullptr, 0);
    // Only code page 0 gets the second try; a caller that names a page gets an empty text when
    // nothing converts.
    if (count == 0 && code_page == 0 && length > 0) {
        page = CP_ACP;
        count = MultiByteToWideChar(page, 0, bytes, length, nullptr, 0);
    }
    auto* out = static_cast<wchar_t*>(calloc(static_cast<size_t>(count) + 1, sizeof(wchar_t)));
    if (out == nullptr) return nullptr;
    if (count > 0) count = MultiByteToWideChar(page, 0, bytes, length, out, count);
    out[count] = 0;
    if (out_length != nullptr) *out_length = count;
    return out;
}

std::wstring DecodeBytesToWide(const char* bytes, size_t length) {
    // A length above INT_MAX could turn negative in the cast, which DecodeToWide takes as a
    // request to search for the terminator.
    if (bytes == nullptr || length == 0 || length > INT_MAX) return {};
    int count = 0;
    wchar_t* text = DecodeToWide(0, bytes, static_cast<int>(length), &count);
    if (text == nullptr) return {};
    std::wstring out(text, static_cast<size_t>(count));
    free(text);
    return out;
}

bool ResolveSystemFunctions() {
    bool all = true;
    size_t slot = 0;
    for (const char* library = kSystemFunctionTable; *library != 0;) {
        HMODULE module = LoadLibraryA(library);
        if (module == nullptr) return false;
        const char* name = library + strlen(library) + 1;
        for (; *name != 0; name += strlen(name) + 1) {
            FARPROC address = GetProcAddress(module, name);
            // A missing function still takes its slot, so later indexes stay in step with the
            // table. The module is not freed here, which keeps the stored addresses valid.
            if (address == nullptr) all = false;
            if (slot < kSystemFunctionCount) system_functions[slot++].store(address);
        }
        // At this point name stands on the empty name that closes the library's list; one past it
        // is the next library name, or the zero that ends the loop.
        library = name + 1;
    }
    return all;
}

bool TimeToSecondsSince1970(const LARGE_INTEGER& time, uint32_t* seconds) {
    *seconds = 0;
    if (system_functions[0].load() == nullptr) ResolveSystemFunctions();
    auto convert = reinterpret_cast<RtlTimeToSecondsSince1970Fn>(
        reinterpret_cast<void*>(system_functions[0].load()));
    if (convert == nullptr) return false;
    ULONG value = 0;
    if (!convert(&time, &value)) return false;
    *seconds = value;
    return true;
}

uint32_t GetUnixTime() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    FILETIME file_time{};
    if (!SystemTimeToFileTime(&now, &file_time)) return 0;
    LARGE_INTEGER value{};
    value.LowPart = file_time.dwLowDateTime;
    value.HighPart = static_cast<LONG>(file_time.dwHighDateTime);
    uint32_t seconds = 0;
    return TimeToSecondsSince1970(value, &seconds) ? seconds : 0;
}

std::string FormatTimestamp(const SYSTEMTIME& time) {
    wchar_t text[100] = {};
    int length =
        GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &time, L"yyyy'-'MM'-'dd", text, 48, nullptr);
    // The count includes the terminator.
    size_t used = length > 0 ? static_cast<size_t>(length - 1) : 0;
    // For 2024-03-05 the date call returns 11, so used is 10 and, after the blank, 11, where the
    // time begins. If the date fails, the time starts at 0.
    if (used > 0) text[used++] = L' ';
    length = GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &time, L"HH':'mm':'ss'", text + used, 48);
    if (length > 0) used += static_cast<size_t>(length - 1);
    text[used] = 0;
    return FormatToString("%s.%.3d", WideToUtf8(text).c_str(),
                          static_cast<int>(time.wMilliseconds));
}

bool SaveFileAtomically(const wchar_t* path, const void* data, size_t size) {
    if (path == nullptr || size > MAXDWORD) return false;
    const std::wstring target_path(path);
    // Every name is formed whole: a long path keeps its ".new" and backup
    // suffixes instead of being cut to a fixed buffer.
    const size_t room = target_path.rfind(L"\\\\?\\", 0) == 0 ? kLongPathBuffer : kShortPathBuffer;
    const bool exists = IsFileNotFolder(target_path);
    const std::wstring target = exists ? target_path + L".new" : target_path;
    // Room must remain for the terminator: with 260, a name of 259 characters passes and one of
    // 260 fails.
    if (target.size() >= room) return false;
    HANDLE file = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    DWORD write_error = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr)) {
        write_error = ::GetLastError();
    } else if (written != size) {
        write_error = ERROR_DISK_FULL;
    }
    CloseHandle(file);
    if (!exists) return write_error == 0;
    // Up to here the existing file has not been touched, so dropping the ".new" file is enough.
    if (write_error != 0) {
        DeleteFileW(target.c_str());
        return false;
    }
    // The backup only has to differ from the path and its ".new" file.
    srand(0);
    const std::wstring backup =
        FormatToWide(L"%s.%u.tmp", target_path.c_str(), static_cast<unsigned>(rand()));
    bool swapped = false;
    // ReplaceFileW moves the old contents to the backup name, which is deleted once the swap has
    // worked.
    if (backup.size() < room && ReplaceFileW(target_path.c_str(), target.c_str(), backup.c_str(),
                                             REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        DeleteFileW(backup.c_str());
        swapped = true;
    } else {
        // Reached when the backup name is too long or the replacement fails: the new bytes are
        // copied over the path, and the ".new" file goes whether or not that works.
        swapped = CopyFileW(target.c_str(), target_path.c_str(), FALSE) != 0;
        DeleteFileW(target.c_str());
    }
    return swapped;
}

std::wstring GetCurrentUserName() {
    wchar_t name[257] = {};
    DWORD size = 256;
    if (!GetUserNameW(name, &size)) return {};
    return name;
}

std::wstring GetPreferredUILanguageInfo(LCTYPE kind) {
    ULONG count = 0;
    ULONG size = 0;
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0)
        return {};
    // The list is a run of zero-terminated names, so passing its start as a string uses the first
    // one: of de-DE and en-US, de-DE.
    std::vector<wchar_t> names(size + 1, 0);
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &size)) return {};
    if (names[0] == 0) return {};
    wchar_t value[32] = {};
    if (GetLocaleInfoEx(names.data(), kind, value, 31) == 0) return {};
    return value;
}

}  // namespace shell

// ---- The foundation's log and assertion calls, as these libraries build them:
// the messages are formed by the callers and nothing is written.

namespace pnlog_internal {
void LogMessageImpl(uint32_t, const char*, ...) {}
void DebugLogImpl(uint32_t, const char*, ...) {}
}  // namespace pnlog_internal

void LogAssertFailed(const char*, int) {}

// Unlike the hooks above, this one writes to stderr and does not return; the flush comes first
// because abort need not flush streams.
void LogHardAssertFailed(const char* path, int line) {
    fprintf(stderr, "\nassert failed %s:%d (%d)\n", path, line, 0);
    fflush(stderr);
    abort();
}

#endif  // _WIN32
