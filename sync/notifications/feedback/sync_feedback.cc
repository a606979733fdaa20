/*
 * Gathers the files of a diagnostic report and queues each one as a sender through the base class.
 * One report kind picks rotated log archives by the time in their names and zips the tree records
 * of the folders; the user's report puts its own text and attachments ahead of these. Tree records
 * and text are captured in the constructors, while zipping and queuing wait for PrepareRequests,
 * so both describe the moment the report was made. Cancellation is looked at between items, and an
 * item already begun is finished.
 */
#include "sync/notifications/feedback/sync_feedback.h"

#include <sys/stat.h>

#include <climits>
#include <regex>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/notifications/feedback/feedback_archives.h"
#include "sync/util/strfmt.h"

namespace {

// The digit count is checked before the conversion because std::stoull throws on a value out of
// range, and ten digits fit 64 bits. The second check holds the value to 32 bits: 4294967295
// passes, 4294967296 has ten digits as well but is refused. On false, *seconds is left as it was.
bool ParseArchiveTime(const std::string& path, int64_t* seconds) {
    static const std::regex kArchiveName("sync.log.([0-9]+).zip$");
    std::smatch match;
    if (!std::regex_search(path, match, kArchiveName)) return false;
    const std::string digits = match[1].str();
    if (digits.empty() || digits.size() > 10) return false;
    const uint64_t value = std::stoull(digits);
    if (value > UINT32_MAX) return false;
    *seconds = static_cast<int64_t>(value);
    return true;
}

// stat follows symbolic links, so a link to a regular file counts. A folder, or a path that cannot
// be examined, gives false.
bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Without the length test the subtraction would wrap around for a text shorter than the tail, and
// compare would throw. Case matters: "a.ZIP" does not end with ".zip".
bool EndsWith(const std::string& text, const char* tail) {
    const size_t length = strlen(tail);
    return text.size() >= length && text.compare(text.size() - length, length, tail) == 0;
}

}  // namespace

AllLogsFeedback::AllLogsFeedback(std::shared_ptr<FeedbackHost> host, FeedbackManager* manager,
                                 std::string url, bool tree_reports,
                                 std::pair<int64_t, int64_t> time_range)
    : BaseFeedback(std::move(host), manager, std::move(url)), time_range_(time_range) {
    // The parameter has been moved into the base by now, so the body reaches the host through
    // GetHost().
    has_log_file_ = GetHost()->HasLogFile();
    if (!tree_reports) return;
    // Keying by path fixes the order of sending; if two reports name the same path, the later
    // one's records replace the earlier.
    for (FeedbackTreeReport& report : GetHost()->CollectTreeReports())
        reports_[report.path] = std::move(report.records);
}

// Matches the AdvanceProgress calls in CollectLogs: the log archives are one step together,
// however many are selected, and each tree report is one. With a log and three reports the count
// is 4.
uint64_t AllLogsFeedback::GetStepCount() const {
    return reports_.size() + (has_log_file_ ? 1 : 0);
}

// For the range {100, 200} and archives of times 90, 150, 230 and 210, the first is dropped, 150
// is selected, and 210 replaces 230 as the nearest after the end, giving 150 and 210. With {0, 0}
// each archive whose name holds a valid time is selected.
std::vector<std::string> AllLogsFeedback::SelectArchives(const std::vector<std::string>& archives,
                                                         std::pair<int64_t, int64_t> time_range) {
    const int64_t from = time_range.first;
    const int64_t to = time_range.second;
    std::vector<std::string> selected;
    std::string candidate;
    int64_t best = INT32_MAX;
    for (const std::string& path : archives) {
        int64_t time = 0;
        if (!ParseArchiveTime(path, &time)) continue;
        if (from != 0 && time < from) continue;
        if (to == 0 || time <= to) {
            selected.push_back(path);
            continue;
        }
        const int64_t difference = time - to;
        // Strictly less, so of two archives equally far past the end the first listed is kept.
        if (difference < best) {
            best = difference;
            candidate = path;
        }
    }
    if (!candidate.empty()) selected.push_back(candidate);
    return selected;
}

void AllLogsFeedback::CollectLogs() {
    if (!GetHost()->HasLogFile()) {
        LogMessage(LOG_CORE, "FEEDBACK: log folder is not set");
    } else {
        for (const std::string& path : SelectArchives(GetHost()->RotateAndListLogs(), time_range_))
            AddFileSender(path, false);
        AdvanceProgress();
    }
    for (const auto& [path, records] : reports_) {
        if (IsCancelled()) return;
        ByteVector content;
        size_t size = 0;
        // The sizes are summed first so that the joined records need a single allocation.
        for (const ByteVector& record : records) size += record.size();
        content.reserve(size);
        for (const ByteVector& record : records)
            content.insert(content.end(), record.begin(), record.end());
        // An archive that could not be written is still queued: its request
        // finds no file and says so.
        WriteSingleEntryZip(path, "files.bin", content.data(), content.size(), 9);
        // True goes with an archive written here for this report; files that existed before it,
        // such as the log archives, are queued with false.
        AddFileSender(path, true);
        AdvanceProgress();
    }
}

// ---------------------------------------------------------------------------

SyncFeedback::SyncFeedback(std::shared_ptr<FeedbackHost> host, FeedbackManager* manager,
                           const std::string& email, const std::string& issue,
                           const std::string& message, bool send_logs,
                           std::vector<std::string> attachments)
    : AllLogsFeedback(host, manager, host->GetUpdateServerUrl() + "/feedback2.php", true, {0, 0}),
      send_logs_(send_logs),
      attachments_(std::move(attachments)) {
    SetType(kUserReport);
    // BuildText reads send_logs_, which the initializer list has set by now.
    text_ = BuildText(email, issue, message);
}

std::string SyncFeedback::BuildText(const std::string& email, const std::string& issue,
                                    const std::string& message) {
    const FeedbackDeviceFacts facts = GetHost()->GetDeviceFacts();
    std::string text;
    text += "Email: " + email + "\r\n";
    text += Strfmt_String("Version: %d.%d.%d\r\n", facts.major, facts.minor, facts.build);
    text += "OS: " + facts.system_name + " " + facts.release + " " + facts.version + " " +
            facts.machine + "\r\n";
    text += std::string("Sendlog: ") + (send_logs_ ? "Yes" : "No") + "\r\n";
    text += std::string("Anonimous: ") + (email.empty() ? "Yes" : "No") + "\r\n";
    text += "Os Info: " + facts.os_name + " " + facts.os_version + "\r\n";
    text += "Product: sync\r\n";
    text += "UI Version: " + facts.ui_version + "\r\n";
    text += "Device: " + facts.computer_name + "\r\n";
    text += "Issue: " + issue + "\r\n";
    text += "\r\nParams:\r\n";
    if (GetHost()->SendsStatistics()) {
        // A std::map: ascending byte-wise order of the names.
        for (const auto& [name, value] : GetHost()->GetCommonParameters())
            text += name + " = " + value + "\r\n";
    } else {
        text += "\tsend_statistics = false\r\n";
    }
    // The message goes last and as typed, so its own line breaks cannot be taken for one of the
    // fields above.
    text += "\r\nFeedback:\r\n" + message;
    return text;
}

void SyncFeedback::PrepareRequests() {
    if (!text_.empty()) {
        const std::string archive = GetHost()->StorageFile(Strfmt_String("%Lu.fbc", GetReportId()));
        WriteSingleEntryZip(archive, "feedback.txt", text_.data(), text_.size(), -1);
        AddFileSender(archive, true);
    }
    for (const std::string& attachment : attachments_) {
        if (IsCancelled()) return;
        // An attachment that has gone, or is a folder, is passed over without stopping the rest.
        if (!IsRegularFile(attachment)) continue;
        if (EndsWith(attachment, ".zip")) {
            AddFileSender(attachment, false);
            continue;
        }
        const size_t slash = attachment.rfind('/');
        // Just the last path component is used: "/tmp/shot.png" is sent as
        // "feedback_shot.png.zip".
        const std::string name =
            slash == std::string::npos ? attachment : attachment.substr(slash + 1);
        AddZippedFileSender(attachment, "feedback_" + name + ".zip");
    }
    // The logs come last, and a cancellation among the attachments returns before reaching them.
    if (send_logs_) CollectLogs();
}
