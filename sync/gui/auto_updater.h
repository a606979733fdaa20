// Whether a newer version is available: the newest version number, a message
// and a download address as the update server last answered, the query
// parameters of update requests (installation facts, the user's other
// devices and their versions, traffic totals, the processor), and the
// request to the update server itself. The manager owns the one instance;
// the run context reaches it. When an answer offers a newer version, the
// core listeners are told (OnNewVersionAvailable).
//
// The server is the debug option's "update_server" when one is named, else
// the maker's; it is only asked when a check is made (the user's "check for
// update" without a desktop update framework), never on its own. Every
// query value is percent-encoded, and an https server is verified as the
// HTTP client verifies every server.
//
// Threads: the core message thread (checks, answers and accessors); a mutex
// guards the answer, so that accessors may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sync/util/benc_entity.h"

class HttpClient;
class HttpClientConnection;
class PlatformServices;

class AutoUpdater {
public:
    using Parameters = std::map<std::string, std::string>;

    // What the updater reads of the core; unset parts read as absent.
    struct Sources {
        // Null: no request can be made (the pool takes no connections).
        std::function<std::shared_ptr<HttpClient>()> client;
        std::function<bool()> state_loaded;
        // The update server's base address.
        std::function<std::string()> server;
        // The device folder's counters ("lpnum", "lponline", "lpv_<i>",
        // "lpv_<i>_n"), added when the device folder exists.
        std::function<void(Parameters&)> device_folder_stats;
        std::function<uint64_t()> total_downloaded;
        std::function<uint64_t()> total_uploaded;
        // Tells every core listener of the newer version.
        std::function<void()> notify_new_version;
        // This run loaded a state another version saved: the first request
        // of the run says so ("wsu" 1).
        std::function<bool()> version_changed;
        // The core's platform services, which name the system, its version
        // and language ("pl", "sysver", "lang"); unset or null: empty.
        std::function<std::shared_ptr<PlatformServices>()> platform;
        // The core's "campaign_code" ("cc"); unset: 0.
        std::function<int32_t()> campaign_code;
    };

    // The check's states.
    static constexpr uint8_t kNoCheck = 0;
    static constexpr uint8_t kInFlight = 1;
    static constexpr uint8_t kAnswered = 2;
    static constexpr uint8_t kFailed = 3;

    // Flags of CheckNewVersion.
    static constexpr int32_t kForced = 0x2;
    static constexpr int32_t kSilentUpdate = 0x800;

    // The longest query sent, as the request buffer holds it.
    static constexpr size_t kMaxUrlLength = 2047;

    AutoUpdater() = default;
    explicit AutoUpdater(Sources sources) : sources_(std::move(sources)) {}
    AutoUpdater(const AutoUpdater&) = delete;
    AutoUpdater& operator=(const AutoUpdater&) = delete;

    Parameters GetUpdateParameters() const;
    // False (nothing done) while a check is in flight.
    bool CheckNewVersion(int32_t flags);
    int32_t GetVersion() const;
    std::string GetMessage() const;
    std::string GetUrl() const;
    // The server's base address followed by "/cfu.php".
    std::string GetCheckUrl() const;
    uint8_t GetState() const;
    // Closes the connection of a request in flight; the answer kept so far
    // stays, and so does the state.
    void Close();

    // "?name=value&..." in name order, names and values percent-encoded
    // (every byte but letters, digits and "-._~"), then "&forced=1" when
    // asked.
    static std::string BuildQuery(const Parameters& params, bool forced);
    static std::string Encode(const std::string& text);

private:
    void OnAnswer(HttpClientConnection* connection, int32_t flags);
    // Under the mutex: the accessors' defaults apply.
    bool NoAnswerLocked() const;

    Sources sources_;
    mutable std::mutex mutex_;
    uint8_t state_ = kNoCheck;
    bool empty_ = true;
    BencodedDict answer_;
    std::shared_ptr<HttpClientConnection> connection_;
    // A request of this run was made.
    bool asked_ = false;
};
