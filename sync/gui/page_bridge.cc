/*
 * Serves the calls a page makes on its bridge object and carries events back to it. InvokeMember
 * takes a member id, reads the named fields of the call and hands the work to the platform, the
 * window manager, a service hook or an API action. A synchronous action runs on the calling
 * thread; an asynchronous one is queued for the worker thread in Run, which has the core execute
 * it and returns the reply through Callback. Events that may wait are kept until the page names
 * its callback function with SetCallback, which also starts the worker. One recursive mutex guards
 * the delegate, the callback name, both queues and the log state; Detach must run before the
 * delegate goes away.
 */
#include "sync/gui/page_bridge.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <future>

#include "sync/gui/desktop_window_manager.h"
#include "sync/gui/webui/js_api.h"
#include "sync/gui/webui/webui_actions.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_json.h"
#include "sync/util/benc_parser.h"
#include "sync/util/byte_vector.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/json_secrets.h"

namespace {

// The row order is free, but the last row must stay: its id 0 ends the table. A new method also
// needs a case in InvokeMember, and its id must lie between kAlert and kOpenSysPreferences to pass
// the range test there.
const MemberEntry kMembers[] = {
    {"alert", JSSyncApiIDispatch::kAlert, fdexPropCanCall},
    {"showchoosefolderdialog", JSSyncApiIDispatch::kChooseFolder, fdexPropCanCall},
    {"showchoosefiledialog", JSSyncApiIDispatch::kChooseFile, fdexPropCanCall},
    {"closewindow", JSSyncApiIDispatch::kCloseWindow, fdexPropCanCall},
    {"opennewwindow", JSSyncApiIDispatch::kOpenNewWindow, fdexPropCanCall},
    {"parameter", JSSyncApiIDispatch::kParameter, fdexPropCanGet},
    {"copytoclipboard", JSSyncApiIDispatch::kCopyToClipboard, fdexPropCanCall},
    {"shownotification", JSSyncApiIDispatch::kShowNotification, fdexPropCanCall},
    {"debugtools", JSSyncApiIDispatch::kDebugTools, fdexPropCanGet},
    {"callapi", JSSyncApiIDispatch::kCallApi, fdexPropCanCall},
    {"setcallback", JSSyncApiIDispatch::kSetCallback, fdexPropCanCall},
    {"openpath", JSSyncApiIDispatch::kOpenPath, fdexPropCanCall},
    {"openurl", JSSyncApiIDispatch::kOpenUrl, fdexPropCanCall},
    {"performancestatevent", JSSyncApiIDispatch::kPerformanceEvent, fdexPropCanCall},
    {"performancestatsetua", JSSyncApiIDispatch::kPerformanceUserAgent, fdexPropCanCall},
    {"getuifile", JSSyncApiIDispatch::kGetUIFile, fdexPropCanCall},
    {"opensyspreferences", JSSyncApiIDispatch::kOpenSysPreferences, fdexPropCanCall},
    {nullptr, 0, 0},
};
// Counts the closing row too: 18 for the 17 members above.
constexpr uint64_t kMemberCount = sizeof(kMembers) / sizeof(kMembers[0]);

// The named fields of one call, cleared when the call ends.
class NamedFields {
public:
    // Initialised before any read, because the destructor clears all the values even when
    // GetNamedParams stops at the first missing field.
    explicit NamedFields(uint32_t count) : values_(count) {
        for (VARIANT& value : values_) VariantInit(&value);
    }
    ~NamedFields() {
        for (VARIANT& value : values_) VariantClear(&value);
    }
    VARIANT* data() { return values_.data(); }
    // Text, Int and Bool read the union without looking at its type tag, so they hold a meaningful
    // value only after GetNamedParams returned S_OK for the matching type. A null string reads as
    // an empty one.
    std::string Text(size_t n) const {
        return values_[n].bstrVal != nullptr ? values_[n].bstrVal : std::string();
    }
    int32_t Int(size_t n) const { return values_[n].lVal; }
    bool Bool(size_t n) const { return values_[n].boolVal != VARIANT_FALSE; }

private:
    std::vector<VARIANT> values_;
};

// The new string belongs to `result`, and whatever it held before is overwritten without being
// freed; InvokeMember clears it at the start of the call for that reason.
void SetTextResult(VARIANT* result, const std::string& text) {
    result->vt = VT_BSTR;
    result->bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}

void SetBoolResult(VARIANT* result, bool value) {
    result->vt = VT_BOOL;
    result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// Replaces the value of each string field called `name`: "secret":"abc" becomes
// "secret":"[secret]". It matches only when no space follows the colon.
void MaskField(std::string* text, const std::string& name) {
    const std::string start = "\"" + name + "\":\"";
    for (size_t at = text->find(start); at != std::string::npos;
         at = text->find(start, at + start.size())) {
        const size_t value = at + start.size();
        // With no closing quote the rest of the text counts as the value and is replaced whole; a
        // quote is then added so that the field is closed again.
        const size_t end = text->find('"', value);
        const size_t length = end == std::string::npos ? text->size() - value : end - value;
        text->replace(value, length, "[secret]");
        if (end == std::string::npos) text->push_back('"');
    }
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Works on a copy, so the page still receives the unmasked value.
std::string MaskEventValueForLog(const std::string& value) {
    std::string copy = value;
    MaskField(&copy, "folder");
    MaskField(&copy, "secret");
    return copy;
}

// Rewrites the plain numbers of field `key` as quoted, readable sizes, for the log only. A number
// is recognised only when a comma follows it directly: in {"mem":2048,"x":1} the 2048 is replaced,
// while in {"x":1,"mem":2048} no comma follows and the text stays as it is.
void HumanizeJsonSizes(std::string* json, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    for (size_t at = json->find(marker); at != std::string::npos;
         at = json->find(marker, at + marker.size())) {
        const size_t value = at + marker.size();
        const size_t comma = json->find(',', value);
        if (comma == std::string::npos) return;
        const std::string digits = json->substr(value, comma - value);
        // An empty text would pass the checks below as the number 0, since strtoull then stops at
        // once on the terminator.
        if (digits.empty()) continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long long number = strtoull(digits.c_str(), &end, 0);
        // Leaves alone what is not a whole number or does not fit in 64 bits. The minus sign is
        // tested separately because strtoull accepts it and wraps the value around.
        if (errno != 0 || end == nullptr || *end != '\0' || digits[0] == '-') continue;
        json->replace(value, comma - value, Strfmt_String("\"%Z\"", static_cast<uint64_t>(number)));
    }
}

JSSyncApiIDispatch::JSSyncApiIDispatch(JSSyncApiIDispatchDelegate* delegate,
                                       PageBridgeServices services)
    : IDispatchExBase(kMembers, kMemberCount),
      services_(std::move(services)),
      delegate_(delegate),
      thread_record_(std::make_unique<ThreadHandle>()) {
    // Only prepares the handle; the worker thread starts with the first SetCallback that names a
    // function.
    thread_record_->Init(nullptr);
    // The platform is called without a null check throughout, so a missing one is replaced here by
    // an object that can be called.
    if (!services_.platform) services_.platform = std::make_shared<NullPagePlatform>();
    // Answers to actions that are asked for repeatedly. Interval 0 logs whenever the text has
    // changed; 30 also demands that 30 seconds have passed since the last check, see LogResponse.
    response_log_rules_["getsyncfolders"].interval = 0;
    response_log_rules_["getsyncjobs"].interval = 0;
    response_log_rules_["getstatuses"].interval = 30;
    response_log_rules_["getsessionstats"].interval = 30;
    response_log_rules_["getdisksinfo"].interval = 30;
    quiet_response_actions_ = {"getchartdata", "getpeersstat", "getdiskchartdata"};
    // Without the action table (a desktop window opened before its core was
    // ready, which gets a new bridge once it is) every call answers "No API
    // handler".
    AddRef();
    // The posted task captures a bare pointer, so the reference taken above keeps the bridge alive
    // until the core has run it.
    auto set_up = [this] {
        SetUpListener();
        // May drop the last reference and destroy the bridge, so nothing after it may touch a
        // member.
        Release();
    };
    if (services_.post_to_core)
        services_.post_to_core(set_up);
    else
        set_up();
}

// Leaves the core's listeners first, so that no new event comes in from there while the worker is
// being stopped.
JSSyncApiIDispatch::~JSSyncApiIDispatch() {
    services_.core.Remove(this);
    StopThread();
}

void JSSyncApiIDispatch::SetUpListener() {
    {
        // The task may run after Detach has already cleared the delegate and removed the listener.
        // Adding it then would leave the core calling a bridge that has no window.
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (delegate_ == nullptr) {
            LogMessage(LOG_API,
                       "JSSyncApiIDispatch::SetUpListener do not add listener, delegate is NULL");
            return;
        }
    }
    services_.core.Add(CoreListenerEntry(this, "JSSyncApiIDispatch"));
    // The exchange lets just one of the bridges that share the flag replay the earlier folder
    // errors. The flag is tested last, so a bridge without a replay function does not use it up.
    // The listener is added before the replay, so an error raised in between is not missed.
    if (services_.replay_folder_errors && services_.errors_replayed &&
        !services_.errors_replayed->exchange(true))
        services_.replay_folder_errors(*this);
}

// Cuts the bridge off from its window while references to it may live on, for instance in a page.
// The delegate is cleared last and under the mutex, so a call into it that is already running
// finishes first; afterwards Callback returns false and the members that need the window do
// nothing or answer with empty values.
void JSSyncApiIDispatch::Detach() {
    services_.core.Remove(this);
    StopThread();
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    delegate_ = nullptr;
}

// Returns true when the event was handed over successfully or queued, false when it is lost. The
// mutex is held during the page call, so Detach cannot take the delegate away in the middle of it;
// it is recursive because SetCallback delivers queued events through here while holding it.
bool JSSyncApiIDispatch::Callback(int32_t event, const std::string& value, bool can_deferred) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // Asynchronous replies are left out here because Run has already logged them through
    // LogResponse.
    if (event != UIEvent::kAsyncReply && IsDebugLogEnabled(LOG_API))
        DebugLog(LOG_API, "API: callback id=%d, value=\"%s\", can_deferred=%d, _delegate=%p", event,
                 // A link holds its folder's secret.
                 event == UIEvent::kOpenLink ? "[link]" : MaskEventValueForLog(value).c_str(),
                 can_deferred ? 1 : 0, static_cast<void*>(delegate_));
    if (delegate_ == nullptr) return false;
    if (!callback_name_.empty()) return delegate_->CallPageFunction(callback_name_, event, value);
    if (!can_deferred) return false;
    // The queue is bounded: when it is full the oldest event makes room, so a page that never sets
    // a callback cannot make it grow without end.
    if (pending_events_.size() >= kMaxPendingEvents) pending_events_.erase(pending_events_.begin());
    pending_events_.push_back({event, value});
    return true;
}

// The exception and argument-error outputs are never filled in; a failure shows only in the
// returned code.
HRESULT JSSyncApiIDispatch::Invoke(DISPID id, const GUID*, LCID, uint16_t flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO*, uint32_t*) {
    return InvokeMember(id, flags, params, result);
}

HRESULT JSSyncApiIDispatch::InvokeMember(DISPID id, uint16_t flags, DISPPARAMS* params,
                                         VARIANT* result) {
    // Frees the earlier content, so `result` must be an initialised VARIANT. A member that sets no
    // value thus leaves it empty.
    if (result != nullptr) VariantClear(result);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // An absent parameter block is treated as a call without arguments, so the cases below can
    // read the counts without a null test.
    if (params == nullptr) params = &none;
    const bool call = (flags & DISPATCH_METHOD) != 0;
    switch (id) {
        case kParameter: {
            if ((flags & DISPATCH_PROPERTYGET) == 0) return DISP_E_WRONG_ACCESS;
            std::string text;
            {
                // The lock covers only the delegate call; without a delegate the page gets an
                // empty text.
                std::lock_guard<std::recursive_mutex> hold(mutex_);
                if (delegate_ != nullptr) text = delegate_->GetParameter();
            }
            if (result == nullptr) {
                SOFT_ASSERT(result != nullptr);
                return S_OK;
            }
            SetTextResult(result, text);
            return S_OK;
        }
        case kDebugTools: {
            std::lock_guard<std::recursive_mutex> hold(mutex_);
            // Reading wins when both access flags are set.
            if ((flags & DISPATCH_PROPERTYGET) != 0) {
                if (result != nullptr)
                    SetBoolResult(result, delegate_ != nullptr && delegate_->GetDebugTools());
                return S_OK;
            }
            if ((flags & DISPATCH_PROPERTYPUT) != 0) {
                if (params->cArgs != 1 || params->rgvarg[0].vt != VT_BOOL)
                    return DISP_E_BADPARAMCOUNT;
                if (delegate_ != nullptr)
                    delegate_->SetDebugTools(params->rgvarg[0].boolVal != VARIANT_FALSE);
                return S_OK;
            }
            return DISP_E_WRONG_ACCESS;
        }
        default:
            break;
    }
    // Tested before the kind of access, so an unknown id gives -1 and not DISP_E_WRONG_ACCESS.
    if (id < kAlert || id > kOpenSysPreferences) return -1;
    if (!call) return DISP_E_WRONG_ACCESS;
    switch (id) {
        case kAlert:
            if (params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR) return DISP_E_BADPARAMCOUNT;
            services_.platform->ShowAlert("Vantrel Vudi", params->rgvarg[0].bstrVal != nullptr
                                                              ? params->rgvarg[0].bstrVal
                                                              : "");
            return S_OK;
        case kChooseFolder:
            // Without a place for the answer no dialog is opened, though the call still counts as
            // successful.
            if (result == nullptr) {
                SOFT_ASSERT(result != nullptr);
                return S_OK;
            }
            SetTextResult(result, services_.platform->BrowseForFolder());
            return S_OK;
        case kChooseFile: {
            if (result == nullptr) {
                SOFT_ASSERT(result != nullptr);
                return S_OK;
            }
            static const char* const kNames[] = {"filetype", "multiplefiles"};
            static const VARTYPE kTypes[] = {VT_BSTR, VT_BOOL};
            NamedFields fields(2);
            bool multiple = false;
            // "multiplefiles" is optional: the read is first tried with both fields, then with
            // "filetype" alone, which leaves `multiple` false.
            HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 2);
            if (read == S_OK) {
                multiple = fields.Bool(1);
            } else {
                // A fresh set, because the failed attempt may already have filled some of
                // `fields`, and reading over those values would lose their strings.
                NamedFields only(1);
                read = GetNamedParams(params, kNames, kTypes, only.data(), 1);
                if (read != S_OK) return read;
                // A copy and not a plain assignment: both sets clear their values at the end of
                // their scope and would otherwise free the same string twice.
                VariantCopy(&fields.data()[0], &only.data()[0]);
            }
            const std::vector<std::string> chosen =
                services_.platform->BrowseForFile(fields.Text(0), multiple);
            // An empty text tells the page that nothing was chosen. Otherwise the answer is a JSON
            // list, even for a single file.
            if (chosen.empty()) {
                SetTextResult(result, std::string());
                return S_OK;
            }
            BencodedList list;
            for (const std::string& path : chosen) list.AppendText(path.c_str());
            SetTextResult(result, BencEntity::ToJsonString(list));
            return S_OK;
        }
        case kCloseWindow: {
            if (params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
            std::lock_guard<std::recursive_mutex> hold(mutex_);
            if (delegate_ != nullptr) delegate_->Close();
            return S_OK;
        }
        case kOpenNewWindow: {
            static const char* const kNames[] = {"filename", "parameter", "width", "height",
                                                 "topmost"};
            static const VARTYPE kTypes[] = {VT_BSTR, VT_BSTR, VT_I4, VT_I4, VT_BOOL};
            NamedFields fields(5);
            const HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 5);
            if (read != S_OK) return read;
            // Without a window manager the call succeeds and opens nothing.
            if (services_.windows != nullptr)
                services_.windows->OpenCustomWindow(fields.Text(0), fields.Text(1), fields.Int(2),
                                                    fields.Int(3), fields.Bool(4));
            return S_OK;
        }
        case kCopyToClipboard: {
            static const char* const kNames[] = {"text"};
            static const VARTYPE kTypes[] = {VT_BSTR};
            NamedFields fields(1);
            const HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 1);
            if (read != S_OK) return read;
            services_.platform->CopyToClipboard(fields.Text(0));
            return S_OK;
        }
        case kShowNotification:
            return ShowNotificationMember(params);
        case kCallApi:
            return CallApi(params, result);
        case kSetCallback:
            return SetCallback(params);
        case kOpenPath:
            return OpenPath(params, result);
        case kOpenUrl: {
            static const char* const kNames[] = {"url"};
            static const VARTYPE kTypes[] = {VT_BSTR};
            NamedFields fields(1);
            const HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 1);
            if (read != S_OK) return read;
            services_.platform->OpenUrl(fields.Text(0));
            return S_OK;
        }
        case kPerformanceEvent: {
            static const char* const kNames[] = {"event"};
            static const VARTYPE kTypes[] = {VT_I4};
            NamedFields fields(1);
            const HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 1);
            if (read != S_OK) return read;
            // Other event numbers are accepted and ignored, so the page sees no error for them.
            if ((fields.Int(0) == 0 || fields.Int(0) == 1) && services_.performance_event)
                services_.performance_event(fields.Int(0));
            return S_OK;
        }
        case kPerformanceUserAgent: {
            static const char* const kNames[] = {"ua"};
            static const VARTYPE kTypes[] = {VT_BSTR};
            NamedFields fields(1);
            const HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 1);
            if (read != S_OK) return read;
            if (services_.performance_user_agent) services_.performance_user_agent(fields.Text(0));
            return S_OK;
        }
        case kGetUIFile: {
            static const char* const kNames[] = {"path"};
            static const VARTYPE kTypes[] = {VT_BSTR};
            NamedFields fields(1);
            const HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 1);
            if (read != S_OK) return read;
            if (result == nullptr) {
                SOFT_ASSERT(result != nullptr);
                return S_OK;
            }
            ByteVector bytes;
            // The outcome of the read is not reported to the page, which gets whatever bytes came
            // back; without a window manager that is an empty text.
            if (services_.windows != nullptr) services_.windows->ReadUIFile(fields.Text(0), bytes);
            SetTextResult(result, std::string(bytes.begin(), bytes.end()));
            return S_OK;
        }
        case kOpenSysPreferences: {
            static const char* const kNames[] = {"pageid"};
            static const VARTYPE kTypes[] = {VT_I4};
            NamedFields fields(1);
            const HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 1);
            if (read != S_OK) return read;
            services_.platform->OpenSystemPreferences(fields.Int(0));
            return S_OK;
        }
        default:
            return -1;
    }
}

HRESULT JSSyncApiIDispatch::ShowNotificationMember(DISPPARAMS* params) {
    static const char* const kNames[] = {"title", "message", "type", "param"};
    static const VARTYPE kTypes[] = {VT_BSTR, VT_BSTR, VT_I4, VT_BSTR};
    NamedFields fields(4);
    const HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 4);
    if (read != S_OK) return read;
    const int32_t type = fields.Int(2);
    // The function gets only types 0 to 3; the page gets S_OK for other types too, but nothing is
    // shown.
    if (type >= 0 && type <= 3 && services_.show_notification)
        services_.show_notification(fields.Text(0), fields.Text(1), type, fields.Text(3));
    return S_OK;
}

// Shows the path in the file manager and answers whether something was found to show. A missing
// path is not an error: the call returns S_OK with the result false.
HRESULT JSSyncApiIDispatch::OpenPath(DISPPARAMS* params, VARIANT* result) {
    static const char* const kNames[] = {"path"};
    static const VARTYPE kTypes[] = {VT_BSTR};
    NamedFields fields(1);
    const HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 1);
    if (read != S_OK) return read;
    bool shown = false;
    const std::string path = fields.Text(0);
    if (!path.empty()) {
        const std::string normal = NormalizePath(path);
        std::string candidate;
        // The path itself comes first, then the path with each of the two placeholder extensions
        // appended, so an item present only as a placeholder is still found. The first one that
        // exists is used.
        if (!IsPathMissing(normal)) {
            candidate = normal;
        } else if (!IsPathMissing(normal + GetPlaceholderExtension(normal.c_str(), false))) {
            candidate = normal + GetPlaceholderExtension(normal.c_str(), false);
        } else if (!IsPathMissing(normal + GetPlaceholderExtension(normal.c_str(), true))) {
            candidate = normal + GetPlaceholderExtension(normal.c_str(), true);
        }
        if (!candidate.empty()) {
            services_.platform->RevealInFinder(candidate);
            shown = true;
        }
    }
    if (result != nullptr) SetBoolResult(result, shown);
    return S_OK;
}

// An empty name unsets the callback and stops the worker. A name may be set again later or
// replaced while the worker runs; the thread is started only when none is running.
HRESULT JSSyncApiIDispatch::SetCallback(DISPPARAMS* params) {
    static const char* const kNames[] = {"functionname"};
    static const VARTYPE kTypes[] = {VT_BSTR};
    NamedFields fields(1);
    const HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 1);
    if (read != S_OK) return read;
    const std::string name = fields.Text(0);
    if (name.empty()) {
        StopThread();
        return S_OK;
    }
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    callback_name_ = name;
    if (!thread_record_->running) Start(thread_record_.get());
    std::vector<PendingEvent> pending;
    // Delivered with the mutex still held, so events from other threads wait and the page sees the
    // old ones first, in their order of arrival. The list is emptied beforehand, and an event the
    // page does not take is not put back.
    pending.swap(pending_events_);
    for (const PendingEvent& event : pending) Callback(event.event, event.value, false);
    return S_OK;
}

// Leaves the bridge ready for another start. The name is cleared first, so a reply finished from
// now on is no longer passed to the page.
void JSSyncApiIDispatch::StopThread() {
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        callback_name_.clear();
    }
    // Not under the mutex: the thread takes it for every call it runs.
    if (thread_record_->running) Stop(thread_record_.get());
    // A stop flag left set would end the next worker at once, and a new handle replaces the used
    // one, so that SetCallback can start a thread again.
    stop_.store(false);
    thread_record_ = std::make_unique<ThreadHandle>();
    thread_record_->Init(nullptr);
}

// Type 4 carries its parameters as a JSON object, the other types as a URL query. Parameters that
// cannot be parsed leave the dictionary empty, and the action is run all the same.
HRESULT JSSyncApiIDispatch::CallApi(DISPPARAMS* params, VARIANT* result) {
    static const char* const kNames[] = {"type", "action", "params", "async"};
    static const VARTYPE kTypes[] = {VT_I4, VT_BSTR, VT_BSTR, VT_BOOL};
    NamedFields fields(4);
    const HRESULT read = GetNamedParams(params, kNames, kTypes, fields.data(), 4);
    if (read != S_OK) return read;
    const int32_t type = fields.Int(0);
    const std::string action = fields.Text(1);
    const std::string text = fields.Text(2);
    const bool async = fields.Bool(3);

    BencodedDict call_params;
    if (type == 4) {
        BencJson json(text.c_str(), text.size());
        if (json.Succeeded() && json.GetResultDict() != nullptr)
            call_params.CopyFrom(*json.GetResultDict());
    } else {
        // The parser is given a writable buffer of its own, so `text` stays intact for the log.
        std::string query = "?" + text;
        BencodedDict* parsed = ParseUrlQuery(query.data(), true);
        if (parsed != nullptr) {
            const BencodedDict* values = parsed->GetDict("");
            // `values` is part of `parsed`, so it has to be copied before the delete.
            if (values != nullptr) call_params.CopyFrom(*values);
            delete parsed;
        }
    }

    if (action != "log" && IsDebugLogEnabled(LOG_API)) {
        // The stored contents stay out of the log; just the name of the action is written.
        if (action == "setlocalstorage") {
            DebugLog(LOG_API, "API: --> %s", action.c_str());
        } else if (!PolledActionLog::IsPolled(action)) {
            // The query form masks by its patterns; the JSON form by its
            // fields, so no secret reaches the log in either.
            std::string logged = text;
            if (type == 4)
                MaskSecretsInJson(&logged);
            else
                MaskSecretsInUrl(&logged);
            DebugLog(LOG_API, "API: --> %s(%s)", action.c_str(), logged.c_str());
        }
    }

    std::string answer;
    if (async) {
        // Held across both the test and the queueing, so StopThread cannot clear the name in
        // between and leave an accepted call without a function to answer to.
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (callback_name_.empty()) {
            DebugLog(LOG_API,
                     "API: failed to process action \"%s\" asynchronously, no callback function",
                     action.c_str());
            answer = "{\"status\":500,\"error\":\"No callback function\"}";
        } else {
            // The page keeps this id to match the later kAsyncReply event, which carries the same
            // decimal text. It is a string because a JavaScript number is exact only up to 2^53,
            // while the id uses 64 bits.
            answer = Strfmt_String("{\"status\":200,\"id\":\"%Lu\"}",
                                   QueueAsyncCall(action, call_params));
        }
    } else {
        if (!PolledActionLog::IsPolled(action))
            DebugLog(LOG_API, "API: action \"%s\" processing synchronously", action.c_str());
        BencodedDict reply;
        // Runs on the page's own thread, unlike the asynchronous path, so the page waits until the
        // action is done.
        CallAction(action, call_params, reply);
        answer = BencEntity::ToJsonString(reply);
        if (action != "log") LogResponse(action, answer, false);
    }
    if (result == nullptr) {
        SOFT_ASSERT(result != nullptr);
        return S_OK;
    }
    SetTextResult(result, answer);
    return S_OK;
}

void JSSyncApiIDispatch::CallAction(const std::string& action, const BencodedDict& params,
                                    BencodedDict& reply) {
    // Actions that concern the window are offered to the hook first; when it returns true it has
    // filled in the reply and the API is not asked.
    if (services_.window_action && services_.window_action(action, params, reply)) return;
    // The bridge does not own the API. The lock keeps it alive for the length of this call and
    // gives null once it is gone.
    std::shared_ptr<BaseJSApi> api = services_.api.lock();
    if (!api) {
        reply.SetText("error", "No API handler");
        reply.SetInt("status", 500);
        return;
    }
    api->Dispatch(action, params, reply, SyncApiActionSource::Desktop);
}

// Blocks the calling thread until the core has run the action or dropped it, so it must not be
// called on the thread that runs the posted tasks: it would wait for itself. Without a way to
// post, the action runs right here.
void JSSyncApiIDispatch::CallActionOnCore(const std::string& action, const BencodedDict& params,
                                          BencodedDict& reply) {
    if (!services_.post_to_core) {
        CallAction(action, params, reply);
        return;
    }
    struct CoreCallResult {
        BencodedDict reply;
        bool ran = false;
    };
    auto result = std::make_shared<CoreCallResult>();
    // Owned by the task alone: a task the core drops unrun (it is stopping)
    // breaks the promise, which ends the wait as well.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Copied into a shared object, so the task can be copied without copying the dictionary.
    auto call_params = std::make_shared<BencodedDict>();
    call_params->CopyFrom(params);
    services_.post_to_core([this, action, call_params, result, done] {
        CallAction(action, *call_params, result->reply);
        // Set before the promise is fulfilled, so that after the wait both the flag and the reply
        // are complete and can be read without a lock.
        result->ran = true;
        done->set_value();
    });
    done.reset();
    // Uses wait and not get, which would throw for a broken promise; `ran` tells the two endings
    // apart.
    finished.wait();
    if (!result->ran) {
        reply.SetText("error", "No API handler");
        reply.SetInt("status", 500);
        return;
    }
    reply.CopyFrom(result->reply);
}

// Stores its own copy of the parameters, since the caller's are gone by the time the worker gets
// to them. The mutex may already be held, as it is in CallApi.
uint64_t JSSyncApiIDispatch::QueueAsyncCall(const std::string& action, const BencodedDict& params) {
    auto call = std::make_shared<ApiCallData>();
    call->action = action;
    call->params.CopyFrom(params);
    // When random bytes run short the call is still queued, under id 0.
    if (GetRandomBytes(&call->id, sizeof(call->id)) != sizeof(call->id)) call->id = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        async_calls_.push_back(call);
    }
    // Only after the call is in the queue; a worker woken earlier could find nothing and go back
    // to waiting.
    Wake();
    return call->id;
}

// The worker thread: sleeps until woken, then works through what is queued, one call after the
// other, so replies go out in the order of the calls. A stop ends it between two calls, and the
// rest of the batch is dropped.
int JSSyncApiIDispatch::Run() {
    DebugLog(LOG_API, "Async API thread started (0x%Lx)",
             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(thread_id_)));
    while (!stop_.load()) {
        WaitForEvent(event_, static_cast<uint32_t>(-1));
        if (stop_.load()) break;
        std::deque<std::shared_ptr<ApiCallData>> batch;
        {
            std::lock_guard<std::recursive_mutex> hold(mutex_);
            // Takes the whole queue at once, so one wake-up is enough for several calls, and pages
            // can queue more while the actions run without the lock.
            batch.swap(async_calls_);
        }
        for (const std::shared_ptr<ApiCallData>& call : batch) {
            if (stop_.load()) break;
            BencodedDict reply;
            // The reply has the form {"id":"42","response":{...}}; the action fills in the inner
            // dictionary directly.
            reply.SetText("id", std::to_string(call->id));
            BencodedDict* response = static_cast<BencodedDict*>(reply.AddDict("response"));
            CallActionOnCore(call->action, call->params, *response);
            const std::string text = BencEntity::ToJsonString(reply);
            LogResponse(call->action, text, true);
            // A page that can no longer take replies ends the batch.
            if (!Callback(UIEvent::kAsyncReply, text, false)) break;
        }
    }
    DebugLog(LOG_API, "Async API thread ended (0x%Lx)",
             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(thread_id_)));
    return 0;
}

// Writes a reply to the debug log unless it is a repeat or comes too soon. Changes are made to a
// copy; the page gets the reply as it was.
void JSSyncApiIDispatch::LogResponse(const std::string& action, const std::string& reply,
                                     bool async) {
    if (!IsDebugLogEnabled(LOG_API) || Contains(quiet_response_actions_, action)) return;
    std::string copy = reply;
    // The id differs with each call and would make equal replies look different. In {"id":"42",
    // the value starts at position 7 and its closing quote is at 9, so two characters are
    // replaced.
    if (async && copy.compare(0, 7, "{\"id\":\"") == 0) {
        const size_t close = copy.find('"', 7);
        if (close != std::string::npos) copy.replace(7, close - 7, "<async message id>");
    }
    if (action == "getsyncfolders") HumanizeJsonSizes(&copy, "available_space");
    if (action == "getstatuses") HumanizeJsonSizes(&copy, "mem");
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        auto rule = response_log_rules_.find(action);
        if (rule != response_log_rules_.end()) {
            const int64_t now = services_.clock ? services_.clock() : time(nullptr);
            if (now < rule->second.last_time + rule->second.interval) return;
            // Set before the texts are compared, so an unchanged reply also restarts the interval.
            // With interval 30 and a check at 100, a reply at 120 is skipped; one at 130 is
            // compared, and the next comparison comes at 160 at the earliest.
            rule->second.last_time = now;
            if (copy == rule->second.last_text) return;
            rule->second.last_text = copy;
        } else {
            // Actions without a rule share one last text. Replies A, B, A are all logged, but two
            // different actions that both answer {"status":200} in a row are logged once.
            if (copy == last_response_) return;
            last_response_ = copy;
        }
    }
    // Done after the comparison, so a reply that differs only in a secret still counts as changed,
    // and before writing, so the line shows the masked form.
    MaskSecretsInJson(&copy);
    DebugLog(LOG_API, "API: <-- %s(%s)", action.c_str(), copy.c_str());
}

// Sends {"value":{"folders":[...],"files":[...]}} as event `kind`; both lists are there even when
// empty. The event is not kept for later: a drag is over by the time a page sets its callback.
void JSSyncApiIDispatch::SendDragEvent(int32_t kind, const std::vector<std::string>& folders,
                                       const std::vector<std::string>& files) {
    BencodedDict dict;
    BencodedDict* value = static_cast<BencodedDict*>(dict.AddDict("value"));
    BencodedList* folder_list = static_cast<BencodedList*>(value->AddList("folders"));
    for (const std::string& path : folders) folder_list->AppendText(path.c_str());
    BencodedList* file_list = static_cast<BencodedList*>(value->AddList("files"));
    for (const std::string& path : files) file_list->AppendText(path.c_str());
    Callback(kind, BencEntity::ToJsonString(dict), false);
}

// Events still waiting for a callback function, never more than kMaxPendingEvents.
size_t JSSyncApiIDispatch::pending_event_count() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return pending_events_.size();
}

bool JSSyncApiIDispatch::thread_running() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return thread_record_->running;
}
