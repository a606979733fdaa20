/*
 * Answers the two log actions for the window's page and leaves the rest to the caller by returning
 * false. Reading puts the lines into the reply; saving writes the whole log to a new file and puts
 * either its path under "value" or a text under "error". A failed save still counts as answered,
 * so the caller gets true and must look at the reply.
 */
#include "sync/desktop/desktop_bridge_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync/gui/webui/webui_actions.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"

namespace {

// A name already taken in the folder gets " (2)", " (3)", … before ".log".
constexpr int kLogSaveAttempts = 100;

// Loops because write may take only part of the text; an interrupted call is repeated, and a write
// of 0 bytes counts as failure so that the loop cannot spin.
bool WriteWholeLogFile(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void SaveLogForWindow(const std::string& folder, time_t now, BencodedDict& reply) {
    if (folder.empty()) {
        reply.SetText("error", "No download folder to save the log in");
        return;
    }
    // The download folder the session names may not be made yet.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        reply.SetText("error", std::string("Cannot save the log: ") + strerror(errno));
        return;
    }
    const std::string name = LogDownloadName(now, static_cast<int>(getpid()));
    // Cuts the last 4 characters, the length of ".log", so the name must end in it: the second
    // attempt for "a.log" is "a (2).log".
    const std::string stem = name.substr(0, name.size() - 4);
    const std::string text = ReadLogText();
    for (int attempt = 1; attempt <= kLogSaveAttempts; ++attempt) {
        const std::string path =
            folder + "/" + (attempt == 1 ? name : stem + " (" + std::to_string(attempt) + ").log");
        // O_EXCL makes the check for a taken name and the creation one step, so a file that
        // appears in between is not overwritten.
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            reply.SetText("error", std::string("Cannot save the log: ") + strerror(errno));
            return;
        }
        const bool written = WriteWholeLogFile(fd, text);
        // close can report a write error that came late, so its result counts before the save is
        // called done.
        const bool closed = close(fd) == 0;
        if (!written || !closed) {
            unlink(path.c_str());
            reply.SetText("error", "Cannot save the log: the disk refused it");
            return;
        }
        LogMessage(LOG_JS, "Desktop: the log was saved in the download folder");
        BencodedDict value;
        value.SetText("path", path);
        reply.Insert("value", value);
        return;
    }
    reply.SetText("error", "Cannot save the log: too many logs of this second in the folder");
}

}  // namespace

bool AnswerDesktopBridgeAction(const std::string& action, const BencodedDict&, BencodedDict& reply,
                               const std::string& downloads_folder, time_t now,
                               const GeneralSettings& general) {
    if (action != "getlog" && action != "downloadlog") return false;
    if (!general.is_firstrun_window_shown.load()) return false;
    if (action == "getlog")
        reply.Insert("lines", ReadLogLines());
    else
        SaveLogForWindow(downloads_folder, now, reply);
    return true;
}
