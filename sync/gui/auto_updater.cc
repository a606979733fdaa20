/*
 * Asks an update server whether a newer version is offered and keeps its answer for the getters.
 * CheckNewVersion marks the check as in flight, builds the URL from parameters supplied by the
 * callbacks in sources_, and starts an HTTP request. OnAnswer later parses the bencoded reply,
 * stores it and announces an offer. The state, the answer and the connection are shared between
 * these calls under mutex_, which is not recursive, so work that may come back into this object is
 * done after releasing it.
 */
#include "sync/gui/auto_updater.h"

#include <sys/utsname.h>

#include <random>

#include "sync/core/http/http_client.h"
#include "sync/logging/pnlog.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/version.h"

namespace {

// The bits that ask only whether the server answers, not what it offers.
constexpr int32_t kPlainCheckBits = 0x4 | 0x8 | 0x100 | 0x200;
// Makes a check plain on its own, but not when kForced is set as well.
constexpr int32_t kPlainUnlessForced = 0x400;

// The hardware name as uname gives it, for example "x86_64".
std::string MachineName() {
    struct utsname names {};
    if (uname(&names) != 0) return "unknown";
    return names.machine;
}

// The parameters every request of the maker's servers carries.
AutoUpdater::Parameters CommonParameters(const AutoUpdater::Sources& sources) {
    AutoUpdater::Parameters params;
    const Version version = Version::GetCurrentFull();
    // Major takes the top 8 bits, minor the next 8 and build the low 16: version 2.7 build 100
    // gives 33554432 + 458752 + 100 = 34013284. A build number has to stay below 65536 to keep out
    // of the minor's bits.
    const uint32_t code = (static_cast<uint32_t>(version.major) << 24) |
                          (static_cast<uint32_t>(version.minor) << 16) |
                          static_cast<uint32_t>(version.build);
    params["v"] = std::to_string(code);
    const std::shared_ptr<PlatformServices> platform =
        sources.platform ? sources.platform() : nullptr;
    params["pl"] = platform ? platform->GetOSName() : std::string();
    params["sysver"] = platform ? platform->GetVersionString() : std::string();
    params["lang"] = platform ? platform->GetSystemLanguage() : std::string();
    params["b"] = "sync";
    params["cc"] = std::to_string(sources.campaign_code ? sources.campaign_code() : 0);
    std::random_device random;
    // A fresh number for each call, so two otherwise equal requests have different queries in all
    // likelihood.
    params["rn"] = std::to_string(random());
    return params;
}

}  // namespace

AutoUpdater::Parameters AutoUpdater::GetUpdateParameters() const {
    Parameters params = CommonParameters(sources_);
    // The folder statistics are requested only once the state is loaded; before that the query
    // goes without them.
    if (sources_.state_loaded && sources_.state_loaded() && sources_.device_folder_stats)
        sources_.device_folder_stats(params);
    params["tbd"] = std::to_string(sources_.total_downloaded ? sources_.total_downloaded() : 0);
    params["tbu"] = std::to_string(sources_.total_uploaded ? sources_.total_uploaded() : 0);
    params["arch"] = MachineName();
    return params;
}

// Percent-encodes every byte outside the unreserved set, so a space becomes "%20" and the two
// UTF-8 bytes C3 A9 become "%C3%A9". The bytes are taken as unsigned because a negative char would
// give an index outside kHex.
std::string AutoUpdater::Encode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// The first pair follows '?' and later ones '&'. With no parameters at all, a forced query is just
// "?forced=1".
std::string AutoUpdater::BuildQuery(const Parameters& params, bool forced) {
    std::string query;
    for (const auto& [name, value] : params) {
        query += query.empty() ? '?' : '&';
        query += Encode(name) + "=" + Encode(value);
    }
    if (forced) query += std::string(query.empty() ? "?" : "&") + "forced=1";
    return query;
}

std::string AutoUpdater::GetCheckUrl() const {
    std::string base = sources_.server ? sources_.server() : GetUpdateServerUrl();
    // The base may end in a slash; the page's name follows one slash only.
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/cfu.php";
}

// False means another check is still in flight; true means only that this one was accepted, not
// that an answer has arrived.
bool AutoUpdater::CheckNewVersion(int32_t flags) {
    std::shared_ptr<HttpClient> client;
    std::string url;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (state_ == kInFlight) return false;
        // The state is claimed in the same locked step that tests it, so of two simultaneous
        // callers only one goes on. The lock is then released while the callbacks gather the
        // parameters.
        state_ = kInFlight;
    }
    Parameters params = GetUpdateParameters();
    bool first_after_change = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Only the first check of this object can count as following a version change; asked_
        // blocks the later ones. version_changed runs with mutex_ held, so it must not call
        // methods here that take the lock.
        first_after_change = !asked_ && sources_.version_changed && sources_.version_changed();
        asked_ = true;
    }
    params["wsu"] = ((flags & kSilentUpdate) != 0 || first_after_change) ? '1' : '0';
    url = GetCheckUrl() + BuildQuery(params, (flags & kForced) != 0);
    if (url.size() > kMaxUrlLength) url.resize(kMaxUrlLength);
    if (!sources_.state_loaded || !sources_.state_loaded()) {
        // Without the core's state there is no client to ask: the check
        // ends with nothing offered.
        std::lock_guard<std::mutex> hold(mutex_);
        answer_ = BencodedDict();
        state_ = kAnswered;
        return true;
    }
    if (sources_.client) client = sources_.client();
    std::shared_ptr<HttpClientConnection> connection;
    if (client) {
        // Started without the lock, because OnAnswer takes it and would deadlock if the client
        // answered from inside this call. The callback holds a bare this, so the updater has to
        // outlive the request.
        connection = client->StartRequest(
            HttpRequest(HTTP_GET, url),
            [this, flags](HttpClientConnection* done) { OnAnswer(done, flags); });
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // A client that takes no request leaves the check in flight: later
    // checks answer false, as for a closed pool.
    if (state_ == kInFlight) connection_ = std::move(connection);
    return true;
}

// Sorts the reply into three outcomes. A reply that is not a 200 with exactly one bencoded value
// fails the check. A plain check accepts any such value and never announces an offer. Any other
// check needs a dictionary and offers a version when that dictionary is not empty.
void AutoUpdater::OnAnswer(HttpClientConnection* connection, int32_t flags) {
    const HttpClientResponse& response = connection->response;
    const bool plain = (flags & kPlainCheckBits) != 0 ||
                       ((flags & kPlainUnlessForced) != 0 && (flags & kForced) == 0);
    BencEntity parsed;
    bool ok = response.error == 0 && response.status == 200 && !response.body.empty();
    if (ok) {
        const uint8_t* begin = response.body.data();
        const uint8_t* end = begin + response.body.size();
        // One bencoded value and nothing after it.
        ok = BencEntity::Parse(begin, &parsed, end) == end;
    }
    bool offered = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The stored answer is left alone on failure; kFailed is enough to make the getters hide
        // it.
        if (!ok || (!plain && !parsed.IsDict())) {
            state_ = kFailed;
            empty_ = false;
        } else if (plain) {
            if (parsed.IsDict()) answer_.CopyFrom(*parsed.AsDict());
            state_ = kAnswered;
        } else {
            const BencodedDict* whole = parsed.AsDict();
            // The offer may sit under "update" or be the whole reply. An empty dictionary still
            // counts as answered, but empty_ makes the getters report nothing.
            const BencodedDict* inner = whole->GetDict("update");
            BencodedDict chosen;
            chosen.CopyFrom(inner != nullptr ? *inner : *whole);
            answer_ = std::move(chosen);
            empty_ = answer_.GetCount() == 0;
            state_ = kAnswered;
            offered = !empty_;
        }
        connection_.reset();
    }
    if (!ok) {
        LogMessage(LOG_CORE, "Update check failed: status %d, error %d", response.status,
                   response.error);
    } else if (offered) {
        // GetVersion locks mutex_ itself, so logging and notifying wait until the block above has
        // released it. The local flag carries the decision out.
        LogMessage(LOG_CORE, "Update check: version %d offered", GetVersion());
        if (sources_.notify_new_version) sources_.notify_new_version();
    }
}

// The caller must hold mutex_. A check in flight is not listed here, so the previous answer stays
// readable until the new one arrives.
bool AutoUpdater::NoAnswerLocked() const {
    return state_ == kNoCheck || state_ == kFailed || empty_;
}

int32_t AutoUpdater::GetVersion() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return NoAnswerLocked() ? 0 : answer_.GetInt("u.ver", 0);
}

std::string AutoUpdater::GetMessage() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return NoAnswerLocked() ? std::string() : answer_.GetText("u.msg");
}

// Without an answer this falls back to the address of the check page, without a query. That
// address comes from GetCheckUrl, which may run a callback and is therefore called after the lock
// is released.
std::string AutoUpdater::GetUrl() const {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!NoAnswerLocked()) return answer_.GetText("u.url");
    }
    return GetCheckUrl();
}

uint8_t AutoUpdater::GetState() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return state_;
}

// The connection is taken out under the lock but closed outside it, so a callback triggered by
// closing can still lock mutex_. A repeated call finds a null pointer and does nothing.
void AutoUpdater::Close() {
    std::shared_ptr<HttpClientConnection> connection;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        connection = std::move(connection_);
    }
    if (connection) connection->Close();
}
