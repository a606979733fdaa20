/*
 * Answers the web UI's "/gui/" action requests: PostAction moves a request from the network thread
 * to the core message thread, where Run serves it. Run first refuses what may not be served after
 * a settings reset, then handles the two exports on its own, and gives the rest to
 * HandleWebuiAction, which answers a few actions here and sends the others to the API object. A
 * handler fills one reply dictionary, which is logged through a masked copy before it goes out as
 * JSON. The log of polled actions remembers its last texts, so it belongs to one dispatch and one
 * thread.
 */
#include "sync/gui/webui/webui_actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "sync/gui/page_bridge.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/http/http_request_reader.h"
#include "sync/http/web_server.h"
#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/utf8.h"
#include "sync/util/url_util.h"

namespace {

constexpr const char kJson[] = "application/json; charset=utf-8";
// The directory root's question: a place to browse, a place for a folder.
constexpr int32_t kBrowse = 1;
constexpr int32_t kStrict = 0;

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Picks the mask by the key alone, in lower case, and null means the key hides nothing. "secret",
// "password" and "pwd" match anywhere in the key, the other words only as the whole key: "Folder"
// is masked, "folders" is not. The tests run in order, so a key with both "secret" and "password"
// gives "[secret]".
const char* MaskFor(const std::string& key) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (Contains(lower, "secret") || lower == "key" || lower == "sig") return "[secret]";
    if (Contains(lower, "password") || Contains(lower, "pwd")) return "[password]";
    if (lower == "token") return "[token]";
    if (lower == "folder") return "[folder]";
    if (lower == "link" || lower == "url") return "[url]";
    return nullptr;
}

// Walks dictionaries and lists recursively, replacing values in place. A telling key masks only a
// string value; a dictionary or list under such a key is walked instead. Strings under other keys,
// or inside lists, are still searched for links.
void MaskEntity(BencEntity& entity) {
    if (BencodedDict* dict = entity.AsDict()) {
        for (auto& item : *dict) {
            const char* mask = MaskFor(item.first);
            if (mask != nullptr && item.second.IsString()) {
                BencodedString text;
                text.SetText(mask);
                item.second = text;
                continue;
            }
            MaskEntity(item.second);
        }
    } else if (BencodedList* list = entity.AsList()) {
        for (size_t i = 0; i < list->GetCount(); ++i) MaskEntity(*list->GetAt(i));
    } else if (entity.IsString()) {
        // One link anywhere in the text replaces the whole text, not just the link.
        const std::string text = entity.GetText();
        if (Contains(text, "vtlsync://") || Contains(text, "pnsync://")) {
            BencodedString masked;
            masked.SetText("[url]");
            entity = masked;
        }
    }
}

// Replaces, from each `start` on, through the first character of the
// following `end` (or the text's end).
void MaskSpans(std::string* text, const std::string& start, char end, const std::string& with) {
    // With "secret=abc&x=1", `stop` is 10 and 11 characters are replaced, giving
    // "secret=[secret]&x=1". The replacement brings its own '&', so a value that ended the text
    // gains one.
    size_t at = 0;
    while ((at = text->find(start, at)) != std::string::npos) {
        const size_t stop = text->find(end, at + start.size());
        const size_t span = stop == std::string::npos ? text->size() - at : stop + 1 - at;
        text->replace(at, span, with);
        // The replacement can contain `start` itself, as "secret=[secret]&" does, so the search
        // must go on behind it or it would find the same place forever.
        at += with.size();
    }
}

// The failure is told in the reply's body only: the handlers here leave the HTTP status at 200.
void WriteCode(BencodedDict& reply, SYNC_ERROR code) {
    reply.SetInt("error", static_cast<int32_t>(code));
    reply.SetText("message", SyncErrorToText(code));
}

// stat follows links, so a link to a directory counts as one; a path that cannot be examined does
// not.
bool IsDirectoryPath(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Lists the subdirectories of "dir", and its files when "files" is present, whatever its value.
// The paths returned are "dir" plus the name, with links left unresolved.
void GetDir(const BencodedDict& params, BencodedDict& reply, UiCore& core) {
    std::string dir;
    JSApiParams::GetText(params, "dir", &dir);
    std::string canonical;
    // A string may hold a zero character but a C path ends at it, so the path checked and the path
    // opened could differ.
    if (dir.find('\0') != std::string::npos || !core.IsPathAllowed(dir, kBrowse, &canonical)) {
        WriteCode(reply, SE_FS_RESTRICTED_AREA);
        return;
    }
    // Browsing and showing files are separate permissions: where only browsing is allowed, the
    // folders are still listed and "files" comes back as an empty list.
    const bool with_files =
        params.Find("files") != nullptr && core.IsPathAllowed(dir, kStrict, &canonical);
    const std::string base = dir + "/";
    std::vector<std::string> names;
    if (ListDirectory(&names, base, false) != 0) {
        WriteCode(reply, SE_FS_NO_FOLDER);
        return;
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return CompareUtf8NoCase(a.c_str(), b.c_str()) < 0;
    });
    BencodedList folders;
    BencodedList files;
    for (const std::string& name : names) {
        const std::string full = base + name;
        // The resolved form only decides whether the entry is a directory. A directory that may
        // not be browsed is left out altogether and does not reach the files branch.
        const std::string resolved = GetCanonicalPathString(full);
        std::string ignored;
        if (!resolved.empty() && IsDirectoryPath(resolved)) {
            // A link that leads out of the allowed places is no way there.
            if (core.IsPathAllowed(full, kBrowse, &ignored)) folders.AppendText(full.c_str());
        } else if (with_files && core.IsPathAllowed(full, kStrict, &ignored)) {
            files.AppendText(full.c_str());
        }
    }
    reply.Insert("folders", folders);
    if (params.Find("files") != nullptr) reply.Insert("files", files);
}

void GetAttr(const BencodedDict& params, BencodedDict& reply) {
    std::string path;
    JSApiParams::GetText(params, "path", &path);
    struct stat info {};
    // An empty path, a missing one and one that cannot be reached get the same code.
    if (path.empty() || path.find('\0') != std::string::npos || stat(path.c_str(), &info) != 0) {
        WriteCode(reply, SE_FS_NO_PERMISSIONS);
        return;
    }
    reply.SetBool("read", access(path.c_str(), R_OK) == 0);
    reply.SetBool("write", access(path.c_str(), W_OK) == 0);
    reply.SetBool("exec", access(path.c_str(), X_OK) == 0);
    reply.SetBool("dir", S_ISDIR(info.st_mode));
    reply.SetInt64("available_space", GetAvailableSpace(path));
}

// Creates the directory, with missing parents, from the canonical path, not from the text the
// browser sent. Success leaves just "path" in the reply; a failure after the first check adds the
// error beside it.
void AddDir(const std::string& dir, BencodedDict& reply, UiCore& core) {
    std::string canonical;
    if (dir.find('\0') != std::string::npos || !core.IsPathAllowed(dir, kStrict, &canonical) ||
        canonical.empty()) {
        WriteCode(reply, SE_FS_RESTRICTED_AREA);
        return;
    }
    std::string path = canonical;
    if (path.back() != '/') path += '/';
    reply.SetText("path", path);
    std::vector<std::string> parts;
    // The path ends in '/' by now, so the find succeeds on each round; without that slash, npos +
    // 1 would wrap to 0 and restart the loop. Repeated slashes add no part.
    for (size_t at = 0; at < path.size();) {
        const size_t slash = path.find('/', at);
        if (slash != at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    // A directory directly under the root is refused: "/a/" has one part, "/a/b/" has two.
    if (parts.size() < 2) {
        WriteCode(reply, SE_FS_NO_PERMISSIONS);
        return;
    }
    // The slash is cut off because lstat would follow a link named with a trailing slash. Without
    // it, even a dangling link counts as existing.
    const std::string target = path.substr(0, path.size() - 1);
    struct stat info {};
    if (lstat(target.c_str(), &info) == 0) {
        WriteCode(reply, SE_FS_FOLDER_EXISTS);
        return;
    }
    // For the target "/a/b/c" this is "/a/b/", the part that may be created along the way. The
    // last level is left to mkdir, which fails if something has taken the name meanwhile.
    const std::string parent = target.substr(0, target.find_last_of('/') + 1);
    // Cleared so that a failure which sets no errno is not judged by an older call's value.
    errno = 0;
    if (!CreateDirectoriesForPath(parent.c_str()) || mkdir(target.c_str(), 0777) != 0) {
        WriteCode(reply, errno == ENOENT ? SE_FS_NO_FOLDER : SE_FS_NO_PERMISSIONS);
        return;
    }
    if (!IsDirectoryPath(target)) WriteCode(reply, SE_FS_NO_PERMISSIONS);
}

// The log hands each line as a text the callback frees, then null at the end.
bool CollectLine(void* context, char* line) {
    if (line == nullptr) return false;
    static_cast<BencodedList*>(context)->AppendText(line);
    free(line);
    return true;
}

bool AppendLine(void* context, char* line) {
    if (line == nullptr) return false;
    std::string* text = static_cast<std::string*>(context);
    text->append(line);
    text->push_back('\n');
    free(line);
    return true;
}

}  // namespace

// Run logs a reply before sending it, so the masks must go into a copy and not into what the
// browser receives.
BencodedDict MaskSecretsForLog(const BencodedDict& dict) {
    BencodedDict copy;
    copy.CopyFrom(dict);
    MaskEntity(copy);
    return copy;
}

// Each mask ends in '&', the same character that ends a value, so the later passes still find the
// borders between parameters.
void MaskSecretsInUrl(std::string* text) {
    MaskSpans(text, "secret=", '&', "secret=[secret]&");
    MaskSpans(text, "folder=", '&', "folder=[folder]&");
    MaskSpans(text, "password=", '&', "password=[password]&");
    MaskSpans(text, "vtlsync://", '&', "[url]&");
}

void LogWebuiAction(const std::string& action, const BencodedDict& params,
                    const BencodedDict& reply) {
    if (action == "log") return;
    // The name is the request's own text, unknown names included: nothing of
    // it may start a line of its own.
    std::string name = action;
    // Control characters, line breaks among them, become '?'; other bytes stay as they are.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (action == "setlocalstorage") {
        DebugLog(LOG_NET, "API: --> %s", name.c_str());
    } else {
        const std::string json = BencEntity::ToJsonString(MaskSecretsForLog(params));
        DebugLog(LOG_NET, "API: --> %s(%s)", name.c_str(), json.c_str());
    }
    // The log's own lines are not written into it again: each reading would
    // copy every reading before it.
    if (action == "getlog") {
        // A reply without "lines" is logged as 0 lines.
        const BencodedList* lines = reply.GetList("lines");
        DebugLog(LOG_NET, "API: <-- %s(%u lines)", name.c_str(),
                 static_cast<unsigned>(lines != nullptr ? lines->GetCount() : 0));
        return;
    }
    const std::string json = BencEntity::ToJsonString(MaskSecretsForLog(reply));
    DebugLog(LOG_NET, "API: <-- %s(%s)", name.c_str(), json.c_str());
}

bool PolledActionLog::IsPolled(const std::string& action) {
    // The pages ask these again and again while they are open (the detail of
    // a folder, the access requests).
    static const char* const kPolled[] = {
        "getsyncfolders",     "getsyncjobs",  "getstatuses",      "getchartdata", "getpeersstat",
        "getsessionstats",    "getdisksinfo", "getdiskchartdata", "queue",        "getlockedfiles",
        "getpendingrequests", "history",      "getfileslist"};
    for (const char* name : kPolled)
        if (action == name) return true;
    return false;
}

// The text is taken by value because its free-space sizes are rounded before the comparison;
// otherwise every small change on the disk would make the reply new. An action not seen before
// starts with an empty remembered text, so its first non-empty reply is new.
bool PolledActionLog::IsNewReply(const std::string& action, std::string text) {
    HumanizeJsonSizes(&text, "available_space");
    std::string& last = last_[action];
    if (last == text) return false;
    last = std::move(text);
    return true;
}

void PolledActionLog::Log(const std::string& action, const BencodedDict& params,
                          const BencodedDict& reply) {
    if (!IsPolled(action)) {
        LogWebuiAction(action, params, reply);
        return;
    }
    // Returning here saves the JSON work, and also keeps an unlogged reply from being remembered:
    // it would otherwise be taken for already logged once logging is turned on.
    if (!IsDebugLogEnabled(LOG_NET)) return;
    const std::string json = BencEntity::ToJsonString(MaskSecretsForLog(reply));
    // The comparison uses rounded sizes, but the line written carries the exact ones. The name
    // needs no cleaning here, as it equals one of the fixed polled names.
    if (IsNewReply(action, json))
        DebugLog(LOG_NET, "API: <-- %s(%s)", action.c_str(), json.c_str());
}

bool IsWebuiActionServedAfterSettingsReset(const WebuiSettings& webui, const std::string& action) {
    // A configuration file's web UI has its terms agreed already: its login
    // is set again through "setcredentials".
    return !WebuiAwaitsCredentials(webui) || SyncJSApi::IsAllowedBeforeConsent(action) ||
           action == "setcredentials";
}

BencodedList ReadLogLines() {
    BencodedList lines;
    LogForEachLine(CollectLine, &lines);
    return lines;
}

std::string ReadLogText() {
    std::string body;
    // Thirty bytes a line is only a starting guess; the text grows past it when needed.
    body.reserve(static_cast<size_t>(LogGetLineCount()) * 30);
    LogForEachLine(AppendLine, &body);
    return body;
}

std::string LogDownloadName(time_t now, int pid) {
    // The stamp takes 14 digits for a four-digit year, well within the buffer. The process id is
    // padded to eight digits: 1234 becomes "00001234".
    char stamp[32] = "";
    struct tm local {};
    localtime_r(&now, &local);
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
    return Strfmt_String("PlenwardenSync%s_%08d.log", stamp, pid);
}

// These two answer the request themselves, so Run must take them out before HandleWebuiAction.
bool IsWebuiExportAction(const std::string& action) {
    return action == "downloadlog" || action == "events";
}

bool HandleWebuiAction(const BencodedDict& params, BencodedDict& reply, BaseJSApi& api,
                       UiCore& core, unsigned int* status) {
    *status = 200;
    std::string action;
    if (!JSApiParams::GetText(params, "action", &action)) return false;
    // Until this flag is set, the actions below are not answered here but fall through to the API
    // object's dispatch like any other.
    if (core.GetGeneralSettings().is_firstrun_window_shown.load()) {
        if (action == "credentials") {
            BencodedDict value;
            {
                // The lock covers only the copy of the name and is released before the password is
                // looked up.
                NetworkLockHolder lock;
                value.SetText("username", core.GetWebuiSettings().username.Copy());
            }
            value.SetBool("haspassword", HasStoredWebuiPassword(core.GetWebuiSettings()));
            reply.Insert("value", value);
            return true;
        }
        if (action == "getdir") {
            GetDir(params, reply, core);
            return true;
        }
        if (action == "getattr") {
            GetAttr(params, reply);
            return true;
        }
        if (action == "adddir") {
            std::string dir;
            // False makes Run answer the request as invalid, unlike a refused path, which gets a
            // normal reply with an error code.
            if (!JSApiParams::GetText(params, "dir", &dir)) return false;
            AddDir(dir, reply, core);
            return true;
        }
        if (action == "getfoldersettings") {
            BencodedDict folders;
            folders.SetText("default", core.GetDefaultFolderPath());
            reply.Insert("folders", folders);
            return true;
        }
        if (action == "getlog") {
            reply.Insert("lines", ReadLogLines());
            return true;
        }
    }
    *status = api.Dispatch(action, params, reply, SyncApiActionSource::WebUI);
    return true;
}

// A null core is replaced by the null form, so `core_` is never null and Run uses it unchecked.
// The message thread and the API object are held weakly: the dispatch does not keep them alive,
// and each use must lock them first.
WebuiActionDispatch::WebuiActionDispatch(std::weak_ptr<ZuveZoruzedOruruv> message_thread,
                                         std::weak_ptr<BaseJSApi> api, std::shared_ptr<UiCore> core)
    : message_thread_(std::move(message_thread)),
      api_(std::move(api)),
      core_(core ? std::move(core) : std::make_shared<NullUiCore>()) {}

void WebuiActionDispatch::PostAction(std::shared_ptr<PendingWebRequest> request) {
    std::shared_ptr<ZuveZoruzedOruruv> thread = message_thread_.lock();
    // Without the core's thread the request is dropped: its connection closes.
    if (!thread) return;
    // The message holds a strong reference, so the dispatch outlives its posted requests.
    // shared_from_this requires the dispatch to be owned by a shared_ptr.
    thread->PostMessage(new SyncProcessWebuiActionMessage(shared_from_this(), std::move(request)));
}

void SyncProcessWebuiActionMessage::Run() {
    if (dispatch_ && request_) dispatch_->Run(request_);
}

void WebuiActionDispatch::Run(const std::shared_ptr<PendingWebRequest>& request) {
    BencodedDict params;
    params.CopyFrom(request->request().params);
    BencodedDict reply;
    std::string action;
    JSApiParams::GetText(params, "action", &action);

    // This check stands before the exports and the dispatch, so it covers both.
    if (!IsWebuiActionServedAfterSettingsReset(core_->GetWebuiSettings(), action)) {
        reply.SetText("error", "The settings were reset: set the web UI's login first");
        request->Respond(500, kJson, BencEntity::ToJsonString(reply));
        return;
    }
    if (IsWebuiExportAction(action)) {
        // Before the user terms are agreed nothing is exported: the request
        // is let go unanswered.
        if (!core_->GetGeneralSettings().is_firstrun_window_shown.load()) return;
        if (action == "downloadlog") {
            const std::string body = ReadLogText();
            const std::string header =
                Strfmt_String("Content-Disposition: attachment; filename=\"%s\"\r\n",
                              LogDownloadName(time(nullptr), static_cast<int>(getpid())).c_str());
            request->Respond(200, "text/plain; charset=UTF-8", body, header);
            return;
        }
        // Zero means the request is now a subscriber and gets no answer here. Any other value is
        // an error code, sent with HTTP status 200 and repeated as "status" in the body.
        const int code = request->Subscribe(request);
        if (code != 0) {
            reply.SetText("error", SyncErrorToText(static_cast<SYNC_ERROR>(code)));
            reply.SetInt("status", code);
            LogWebuiAction(action, params, reply);
            request->Respond(200, kJson, BencEntity::ToJsonString(reply));
        }
        return;
    }

    // The API object may be gone by the time the message runs; the request is then answered as
    // invalid.
    std::shared_ptr<BaseJSApi> api = api_.lock();
    unsigned int status = 200;
    if (!api || !HandleWebuiAction(params, reply, *api, *core_, &status)) {
        request->RespondInvalid();
        return;
    }
    log_.Log(action, params, reply);
    // Both the status and the text are compared, so another failure with the same status is not
    // reported as an unknown action. The browser still receives the normal reply afterwards.
    if (status == BaseJSApi::kUnknown && reply.GetText("error") == "Unknown action" &&
        request->server()) {
        const SockAddr peer = request->peer();
        request->server()->LogRefusal(LOG_HTTP, &peer, "unknown web UI action, refused", action);
    }
    request->Respond(static_cast<int>(status), kJson, BencEntity::ToJsonString(reply));
}
