// The process log: the sink every logging call writes its line through. It
// keeps the last 512 lines in memory with their times (the "debug log" that the
// API and the web UI hand out), writes each line with a local time stamp to
// "sync.log" in the storage folder (or to standard error before that file is
// open), rotates the file past "log_size" MiB into zip archives, and expires
// archives after "log_ttl" days, keeping at most GetMaxArchives() of them.
//
// Lines bound for a log file are gathered in memory and written whole, many
// at a time: a busy folder logs thousands of lines a second, and a write and
// a flush for each cost more than the work they describe. No line is lost
// for it: the gathered lines reach the file within kFlushDelay (a flushing
// thread of the log sees to it), at once for an error (WriteError, a failed
// assertion) or when kBufferBytes are gathered, before the file is closed,
// switched or rotated, and when the process exits. Each write holds whole
// lines only, so the program's own console output sent into the same file
// never lands inside a line.
//
// Safe for concurrent use: every field is guarded by one recursive mutex, so a
// line logged while the mutex is held (from inside the log itself) still goes
// through. Rotated files are compressed on short detached threads that touch
// no field of the log. Readers hold the mutex while their callback runs: a
// callback must not log. The flushing thread takes the mutex only to write
// what was gathered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Timestamp;

// The core's debug mode: log lines are echoed to standard output.
extern std::atomic<bool> DebugModeFlag;

// Where the process log reads its limits ("log_size" in MiB, "log_ttl" in
// days): the settings hand in their values at start. Until then, or for a
// missing source, 100 MiB and 7 days.
struct LogLimitSources {
    std::function<int64_t()> max_size_mb;
    std::function<int32_t()> archive_days;
};
void SetLogLimitSources(LogLimitSources sources);

// Whether a log of size bytes is past a limit of max_mb MiB (the "log_size"
// rule); a limit of 0 or below never is, and no limit overflows.
bool IsPastMaxSize(int64_t size, int64_t max_mb);

class LogClass {
public:
    static constexpr int kRingSize = 512;
    static constexpr int64_t kDefaultMaxSizeMB = 100;
    // Lines written between two reads of the file's true size.
    static constexpr int32_t kLinesPerSizeCheck = 64;
    static constexpr int32_t kDefaultArchiveDays = 7;
    // The longest a gathered line waits for the file, and the most bytes
    // gathered before they are written.
    static constexpr std::chrono::milliseconds kFlushDelay{50};
    static constexpr size_t kBufferBytes = 65536;
    // Gets one line (a malloc'd text the callback frees) and returns true to go
    // on; a final call with null marks the end.
    using LineCallback = bool (*)(void* context, char* line);

    LogClass();
    virtual ~LogClass();
    LogClass(const LogClass&) = delete;
    LogClass& operator=(const LogClass&) = delete;

    // Days archives are kept ("log_ttl"); 0 deletes rotated files instead.
    virtual int32_t GetArchiveDays();
    // Size in MiB above which the file rotates ("log_size"); 0 never rotates.
    virtual int64_t GetMaxSizeMB();
    virtual std::string GetFileName();
    // "<folder>/<name>.<unix time>.zip" naming no archive or pending file yet.
    virtual std::string GetArchivePath();
    // Echoes the line to standard output in debug mode.
    virtual void OnLineWritten(const Timestamp& time, const char* text);
    virtual int32_t GetMaxArchives() { return 100; }

    // Stores one line in the ring and writes it to the open file; length -1
    // means strlen(text).
    void Write(const char* text, int64_t length = -1);
    // Writes the gathered lines to the file now.
    void Flush();
    // The bytes of lines gathered and not yet written.
    size_t GetPendingBytes() const;
    // "_" switches to standard error (folder and name kept), "" closes the log.
    // Otherwise opens <folder>/<name> for appending (an empty folder keeps the
    // stored one). When that fails while a file is open, the open file stays,
    // the failure is logged to it and the result is false.
    bool Open(const char* folder, const char* name);
    bool IsOpen() const;
    void Close();
    // Header lines of new files ("platform", "version") and the log folder.
    void SetHeaderInfo(const char* folder);
    // Closes, prunes old archives, archives the current file and reopens it.
    void Rotate(bool in_background);
    // Full paths of the archives, in ascending name order.
    std::vector<std::string> ListArchives();
    // Compresses ".logtozip" files an earlier run left behind.
    void ZipPendingLogs();

    // The console the program was started from, kept (and owned) once its
    // standard streams are sent into the log file; -1 lets it go.
    void SetConsole(int fd);
    // Text as it is on the kept console; false when none is kept.
    bool WriteConsole(const std::string& text);
    // A line the user must see even when the log file cannot take it (a full
    // disk): logged, and written on the kept console, or on standard error
    // while none is kept and the log goes elsewhere.
    void WriteError(const char* text);

    void ForEachLine(LineCallback callback, void* context);
    // Only the lines not handed out by an earlier call; a reader that fell
    // behind by a whole ring starts again from the oldest line.
    void ForEachNewLine(LineCallback callback, void* context);
    uint32_t GetLineCount();

private:
    void WriteToFile(const Timestamp& time, const char* text, size_t length);
    // Under the mutex: the gathered lines to the file, in one write.
    void WritePending();
    // Under the mutex: the flushing thread, started with the first gathered
    // line, is told that lines wait.
    void ScheduleFlush();
    void RunFlusher();
    void StopFlusher();
    // The line's stamp, "YYYYMMDD HH:MM:SS.mmm" in local time (or the error
    // text a failed clock gives), into `out`.
    static constexpr size_t kStampSize = 128;
    static constexpr size_t kLocalStampLength = 21;
    const char* FormatStamp(const Timestamp& time, char (&out)[kStampSize]);
    void PruneArchives();
    void ArchiveCurrent(bool in_background);
    std::string LogPath();
    char* FormatRingLine(int slot);

    mutable std::recursive_mutex mutex_;
    uint32_t line_count_ = 0;
    int32_t write_index_ = 0;
    int32_t read_mark_ = -1;
    std::string file_name_;
    std::string folder_;
    FILE* file_ = nullptr;
    // The local date and time of day of the second `stamp_second_`.
    int64_t stamp_second_ = -1;
    char stamp_prefix_[32] = {};
    // The log file's size as counted since it was last read from the system.
    int64_t file_bytes_ = 0;
    int32_t lines_uncounted_ = 0;
    int console_fd_ = -1;
    // Whole lines, stamped, waiting for the file.
    std::string pending_;
    std::thread flusher_;
    // Leaf lock of the flushing thread's wake-ups; taken after mutex_.
    std::mutex flush_mutex_;
    std::condition_variable flush_wake_;
    bool flush_due_ = false;
    bool flusher_stop_ = false;
    char* ring_texts_[kRingSize] = {};
    time_t ring_times_[kRingSize] = {};
    std::map<std::string, std::string> header_;
};

// The process log; lives until the process ends, and writes what it
// gathered when the process exits.
LogClass& GetProcessLog();

// Opens the process log on standard error.
void InitLogFile();
// Keeps a copy of standard error as the process log's console; called just
// before standard error is sent into the log file.
void LogKeepConsole();
// The process log's LogClass::WriteConsole and LogClass::WriteError.
bool LogWriteConsole(const std::string& text);
void LogConsoleError(const std::string& text);
bool LogOpenFile(const char* folder, const char* name);
std::string LogGetFileName();
uint32_t LogGetLineCount();
void LogForEachLine(LogClass::LineCallback callback, void* context);
void LogForEachNewLine(LogClass::LineCallback callback, void* context);

// Compresses one pending archive ("<archive>.logtozip") into "<archive>" with
// one DEFLATE entry named `entry_name`, then deletes the pending file. Any
// failure leaves the pending file for a later run. True when it was archived.
bool ZipLogFile(const std::string& pending_path, const std::string& entry_name);
