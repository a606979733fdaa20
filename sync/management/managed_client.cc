/*
 * Keeps one outbound link to a management server and turns its JSON messages into calls on the
 * services the client was built with. The link calls back through OnLinkEstablished, OnLinkMessage
 * and OnLinkClosed, which ignore a link that is not the current connection_. A seconds tick drives
 * reconnects, pings, timed reports, confirmation timeouts and policy retries. context_ holds the
 * address, client token, pinned fingerprint, stored policy and last reports, shared by the
 * registration, policy and report code. Init must run first, on a client owned by a shared_ptr,
 * since event sending and message handling take pointers to it from that owner.
 */
#include "sync/management/managed_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/crypto/openssl_setup.h"
#include "sync/logging/pnlog.h"
#include "sync/management/agent_reports.h"
#include "sync/management/managed_client_host.h"
#include "sync/management/server_option.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/base64.h"
#include "sync/util/benc_json.h"
#include "sync/util/strfmt.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr uint32_t kTrace = 0x10200000;
constexpr uint32_t kPings = 0x20200000;
constexpr uint32_t kProblems = 0x40200000;
constexpr uint32_t kUnsupported = 0x80200000;
// Link timeout in seconds from opening until the first message arrives; OnLinkMessage then
// replaces it with three ping intervals.
constexpr uint32_t kFirstTimeout = 900;
constexpr int64_t kPolicyDumpSeconds = 600;
// Least wait after an attempt to apply a policy before the tick tries the stored one again.
constexpr int64_t kReapplySeconds = 30;
// A status holding no share, for the core's part of a report alone.
const std::set<std::string> kNoShares;

uint32_t SystemRandom() {
    uint32_t value = 0;
    CertificateRandomBytes(&value, sizeof value);
    return value;
}

// Keys whose values are secrets: tokens, keys, secrets and passwords of any
// message, in either direction, never reach the log.
bool IsSecretKey(const std::string& key) {
    // Matching is done on a lower-case copy, so "Client_Token" and "client_token" are treated
    // alike.
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* part : {"token", "secret", "password", "passwd", "private", "credential"})
        if (lower.find(part) != std::string::npos) return true;
    // "key" needs narrower tests than the words above: the whole name, an ending ("apikey"), a
    // start ("key_id") or "_key" inside. "keyboard" fits none of them and stays readable. The size
    // test comes first because size() - 3 would wrap around on a shorter name.
    return lower == "key" || (lower.size() > 3 && lower.compare(lower.size() - 3, 3, "key") == 0) ||
           lower.rfind("key_", 0) == 0 || lower.find("_key") != std::string::npos;
}

// Works in place and recursively, so callers pass a copy and not the message that is to be sent or
// stored.
void MaskEntity(BencEntity& entity) {
    if (BencodedDict* dict = entity.AsDict()) {
        for (auto& [key, value] : *dict) {
            if (value.IsString() && IsSecretKey(key)) {
                // The key's own name in brackets replaces the value, as in "client_token":
                // "[client_token]", so a log reader still sees that the field was present.
                const std::string hidden = "[" + key + "]";
                value.SetStringBytes(hidden.data(), hidden.size());
            } else {
                MaskEntity(value);
            }
        }
    } else if (BencodedList* list = entity.AsList()) {
        for (size_t i = 0; i < list->GetCount(); ++i) MaskEntity(*list->GetAt(i));
    }
}

// The debug options may move the agent's clock as the server sees it.
// The general settings of the client's core; without a core, the process's.
std::shared_ptr<GeneralSettings> SettingsOf(const std::weak_ptr<RunContext>& context) {
    // The context is held weakly and may end before the client does, so it is locked anew for each
    // lookup and the result is not kept in a member.
    const std::shared_ptr<RunContext> live = context.lock();
    return live ? live->general_settings : ProcessGeneralSettings();
}

int64_t ServerTimeAdjustment() {
    DebugOptions* options = DebugOptions::Get();
    return options != nullptr ? options->GetManagementTimeAdjust() : 0;
}

}  // namespace

// Steady time serves intervals and deadlines; wall time goes into what the server reads, such as
// "ts". Mixing them up would let a change of the system's date fire or stall the timers.
ManagementClock ManagementClock::System() {
    return ManagementClock{[] { return GetCachedSteadySeconds(); },
                           [] { return GetCachedWallSeconds(); }, [] { return SystemRandom(); }};
}

ManagedClient::ManagedClient() : ManagedClient(std::weak_ptr<RunContext>()) {}

ManagedClient::ManagedClient(std::weak_ptr<RunContext> context)
    : ManagedClient(std::move(context), Services()) {}

ManagedClient::ManagedClient(std::weak_ptr<RunContext> context, Services services)
    : run_context_(std::move(context)),
      host_(std::move(services.host)),
      connector_(std::move(services.connector)),
      receiver_(std::move(services.receiver)),
      uploader_(std::move(services.uploader)),
      jobs_(std::move(services.jobs)),
      clock_(std::move(services.clock)) {
    // A service that was not given is replaced by its null version, so the rest of the class calls
    // these members without testing them.
    if (!host_) host_ = std::make_shared<NullManagedClientHost>();
    if (!connector_) connector_ = std::make_shared<NullManagementConnector>();
    if (!receiver_) receiver_ = std::make_shared<NullManagementMessageReceiver>();
    if (!uploader_) uploader_ = std::make_shared<NullManagementEventsUploader>();
    if (!jobs_) jobs_ = std::make_shared<NullManagementJobs>();
    // Each clock function is filled in on its own, so a caller may replace just one of them. This
    // has to come before the first use of clock_.random below.
    const ManagementClock system = ManagementClock::System();
    if (!clock_.steady) clock_.steady = system.steady;
    if (!clock_.wall) clock_.wall = system.wall;
    if (!clock_.random) clock_.random = system.random;
    // Gives 180 to 299 seconds: a random value of 250 leaves 10 after the modulo, hence 190. The
    // tick draws a new interval after each full status.
    full_status_timer_.interval = 180 + clock_.random() % 120;
    const std::shared_ptr<GeneralSettings> general = SettingsOf(run_context_);
    status_timer_.interval = general->agent_status_update_interval.load();
    resources_timer_.interval = general->agent_resources_update_interval.load();
    stats_timer_.interval = general->agent_stats_update_interval.load();
}

ManagedClient::~ManagedClient() {
    if (connection_) {
        connection_->Close();
        connection_.reset();
    }
}

// The state's value is the index, so this table must keep the order of the State enum; a new state
// needs its name at the same position.
const char* ManagedClient::GetStateName(int state) {
    static const char* const kNames[] = {"NOT_CONFIGURED", "NOT_CONNECTED",    "CONNECTING",
                                         "CONNECTED",      "PENDING_APPROVAL", "DECLINED",
                                         "STOPPED"};
    if (state < 0 || state >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "UNKNOWN";
    return kNames[state];
}

// 32 random bytes are 256 bits, which take 52 Base32 digits of five bits each. Standard padding
// would add four "=" signs, and these are stripped from the token.
std::string ManagedClient::MakeClientToken() {
    ByteVector bytes(32);
    CertificateRandomBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::string text = Base32Encode(bytes);
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

std::string ManagedClient::MaskSecrets(const std::string& json) {
    BencJson parsed(json.data(), json.size());
    // Text that does not parse is not echoed, since no key could be matched in it to hide a value.
    if (!parsed.Succeeded() || parsed.GetResult().GetCount() == 0) return "(not JSON)";
    BencEntity copy;
    // Masking changes values in place, so it is done on a copy of the parsed root.
    copy.CopyFrom(*parsed.GetResult().GetAt(0));
    MaskEntity(copy);
    return BencEntity::ToJsonString(copy);
}

// Runs once; later calls return at once. The saved context is loaded first because the address
// lookup falls back on it and SetServerAddress compares against it.
void ManagedClient::Init(const BencodedDict* state,
                         std::shared_ptr<ManagementServerConfig> config) {
    if (initialized_) return;
    initialized_ = true;
    if (state != nullptr) {
        if (const BencodedDict* saved = state->GetDict("context")) context_.Load(*saved);
    }
    config_ = config ? std::move(config) : std::make_shared<ManagementServerConfig>();
    // If the configured address differs from the saved one, the context is reset here, before the
    // stored policy and events server below are read from it.
    const bool ok = SetServerAddress(GetConfiguredServerAddress());
    SetState(ok ? kNotConnected : kNotConfigured, std::string());
    LogMessage(kTrace, "HVN[%s][%Ld]: initialized. Server: %s", Name(), context_.applied_policy_id,
               context_.server_address.c_str());
    // Brings the stored policy into force without waiting for the server; with none stored it does
    // nothing.
    ReapplyPolicy();
    if (!context_.events_server_url.empty())
        uploader_->SetEventsServer(context_.events_server_url);
    else
        uploader_->SetEventsSender(GetEventsSenderFunc());
    // A fingerprint from the configuration takes the place of the saved one. It is copied, so the
    // context does not share the configuration's vector.
    if (config_->cert_authority_fingerprint && !config_->cert_authority_fingerprint->empty())
        context_.fingerprint = std::make_shared<ByteVector>(*config_->cert_authority_fingerprint);
    // The device has to wait for approval if it holds neither a bootstrap token nor a fingerprint
    // to check the server by. Either one is enough to make this false.
    registration_pending_ = config_->bootstrap_token.empty() &&
                            !(context_.fingerprint && !context_.fingerprint->empty());
    // A token from the saved state is kept, so the device presents the same one after a restart.
    if (context_.client_token.empty()) context_.client_token = MakeClientToken();
}

// The configured host wins; the address saved in the context is used when the configuration names
// none.
std::string ManagedClient::GetConfiguredServerAddress() const {
    if (config_ && !config_->host.empty()) return NormalizeServerAddress(config_->host);
    return NormalizeServerAddress(context_.server_address);
}

// Returns false for an empty address and changes nothing then. A new address discards the context
// of the old server, and outside kNotConfigured it also means a new client token and a new
// registration.
bool ManagedClient::SetServerAddress(const std::string& address) {
    if (address.empty()) return false;
    // An unchanged address is no work, except after a refusal: in kDeclined, setting the same
    // address again is a way to register once more.
    if (state_ != kDeclined && address == context_.server_address) return true;
    context_.Reset(address);
    if (state_ != kNotConfigured) {
        context_.client_token = MakeClientToken();
        registration_pending_ = true;
        if (connection_) {
            // The state changes before the link is dropped, so callbacks waiting for a
            // confirmation are ended first. The SetState further down then finds the same state
            // and reason and does nothing.
            SetState(kNotConnected, std::string());
            DropConnection();
        }
    } else {
        // With no registration under way the reset context is all that is needed; the caller sets
        // the state, as Init does.
        if (!registration_pending_) return true;
        context_.client_token = MakeClientToken();
    }
    SetState(kNotConnected, std::string());
    switch (state_) {
        case kNotConfigured:
        case kConnecting:
            break;
        case kConnected:
        case kPendingApproval:
            CheckConnection(false);
            break;
        default:
            reconnect_.last = Now();
            // -1 stands for "no wait chosen yet": if this attempt fails, the next CheckConnection
            // picks the length of the wait.
            reconnect_.interval = -1;
            OpenConnection();
    }
    return true;
}

void ManagedClient::SetState(State state, const std::string& reason) {
    // A new reason alone counts as a change. Without this test, repeating a state would time out
    // every waiting confirmation and notify the host again.
    if (state == state_ && reason == state_reason_) return;
    LogMessage(kTrace, "HVN[%s][%Ld]: changing state from \"%s\" to \"%s\"", Name(),
               context_.applied_policy_id, Name(), GetStateName(state));
    // Both members are set before any callback runs, so timeouts and the host see the new state
    // when they ask for it.
    state_ = state;
    state_reason_ = reason;
    CoreLock lock;
    // Any change of state ends all waiting confirmations at once, whatever their deadlines.
    RunDueTimeouts(true);
    host_->NotifyClientState(state_, state_reason_);
}

// SetState passes true to end everything that waits; the tick passes false and ends what has
// reached its deadline. An entry is due as soon as the time equals the deadline.
void ManagedClient::RunDueTimeouts(bool all) {
    const int64_t now = Now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (!all && now < it->second.deadline) {
            ++it;
            continue;
        }
        // The callback is moved out and its entry erased before the call, so the callback does not
        // find its own message still waiting.
        std::function<void()> timeout = std::move(it->second.timeout);
        it = pending_.erase(it);
        if (timeout) timeout();
    }
}

void ManagedClient::DropConnection() {
    if (!connection_) return;
    // connection_ is emptied before Close, so a callback made by the closing link no longer
    // matches it and is ignored by the OnLink methods.
    std::unique_ptr<ManagementLink> link = std::move(connection_);
    link->Close();
}

// Returns true if a link exists or was just started, which does not mean it is established.
// SendMessage calls this first, so sending in kNotConnected starts a connection.
bool ManagedClient::OpenConnection() {
    if (state_ == kStopped) return false;
    // In kNotConnected a link that is still held does not count: the code goes on, drops it and
    // opens another.
    if (state_ != kNotConnected && connection_) return state_ != kNotConfigured;
    if (state_ == kNotConfigured) return false;
    LogMessage(kTrace, "HVN[%s][%Ld]: creating new connection to \"%s\"", Name(),
               context_.applied_policy_id, context_.server_address.c_str());
    ManagementLinkRequest request;
    // While registration is pending there is no approved fingerprint to compare with, so the check
    // is left out; the fingerprint is learnt from this link when the server approves the device or
    // sends a policy.
    request.check_certificate = !(config_ && config_->disable_cert_check) && !registration_pending_;
    if (request.check_certificate) request.pinned_fingerprint = context_.fingerprint;
    auto [host, port] = SplitHostPort(context_.server_address);
    request.host = host;
    request.port = port;
    // An address without a usable host and port ends here, before the present link is dropped or
    // the state changes.
    if (port == 0 || host.empty()) {
        LogMessage(kTrace, "HVN[%s][%Ld]: failed to parse addr", Name(),
                   context_.applied_policy_id);
        return false;
    }
    if (!request.check_certificate) {
        LogMessage(
            kProblems,
            "HVN[%s][%Ld]: WARNING: connecting to %s without checking its certificate (%s)", Name(),
            context_.applied_policy_id, context_.server_address.c_str(),
            registration_pending_ ? "the device is not approved yet" : "disable_cert_check is set");
    }
    DropConnection();
    connection_verified_ = request.check_certificate;
    connection_ = connector_->Open(request, this);
    // Kept for the life of the link: IsServerTrusted reads it to tell whether the certificate was
    // checked on opening.
    connection_checked_ = request.check_certificate;
    if (!connection_) {
        LogMessage(kProblems, "HVN[%s][%Ld]: no connection to \"%s\" can be started now", Name(),
                   context_.applied_policy_id, context_.server_address.c_str());
        return false;
    }
    connection_->SetTimeout(kFirstTimeout);
    SetState(kConnecting, std::string());
    // Counts links that were started, not attempts that failed above. OnLinkClosed and the
    // "status" branch of OnLinkMessage reconnect at once while it is at most 2.
    ++connection_attempts_;
    return true;
}

// Unlike Stop, this leaves kNotConnected behind, from which the tick connects again after a wait.
void ManagedClient::Disconnect(const std::string& reason) {
    if (!connection_) return;
    SetState(kNotConnected, reason);
    DropConnection();
}

void ManagedClient::Stop() {
    if (state_ == kStopped) return;
    // kStopped must be set before anything else: OpenConnection refuses in this state, so a
    // timeout callback that sends a message cannot start a new link.
    SetState(kStopped, std::string());
    DropConnection();
    uploader_->CancelRequest();
}

void ManagedClient::Resume() {
    if (state_ != kStopped) return;
    SetState(kNotConnected, std::string());
    OpenConnection();
}

// Called on each tick with force false. It pings on a live link or, without one, first chooses a
// wait and later opens the connection once that wait is over. With force it opens at once.
void ManagedClient::CheckConnection(bool force) {
    if (state_ == kNotConfigured || state_ == kConnecting) return;
    const int64_t now = Now();
    if (state_ == kConnected || state_ == kPendingApproval) {
        // The link's own last send time is used, so other messages put the ping off; it goes out
        // when nothing was sent for longer than the interval.
        if (connection_ && now - connection_->GetLastSendTime() > ping_interval_) SendPing();
        return;
    }
    if (state_ == kNotConnected && reconnect_.interval == -1 && !force) {
        // After an authorisation error the wait is random, 0 to 899 seconds: a value of 1000 gives
        // 100. Otherwise it is 30. The error code is cleared when a link is established.
        reconnect_.interval = auth_error_code_ != 0 ? clock_.random() % 900 : 30;
        LogMessage(kTrace, "HVN[%s][%Ld]: connection will be rechecked in %u seconds", Name(),
                   context_.applied_policy_id, static_cast<uint32_t>(reconnect_.interval));
    }
    if (reconnect_.Fires(now) || force) {
        // The timer is reset before the attempt, so a failed one leads to a fresh wait and not to
        // another try on the next tick.
        reconnect_.last = now;
        reconnect_.interval = -1;
        OpenConnection();
    }
}

// Writes the dictionary under the key "context" that Init reads back; the two must agree on that
// name.
void ManagedClient::SaveState(SyncSerializer& out) const {
    out.AppendString("context");
    out.AppendToken(SyncSerializer::DictBegin);
    context_.Save(out);
    out.AppendToken(SyncSerializer::DictEnd);
    uploader_->SaveMetadata();
}

// ---------------------------------------------------------------------------
// Messages

std::string ManagedClient::SendMessage(const BencodedDict& message, bool confirm) {
    // An empty result means that nothing was sent, and also stands for a message sent without
    // asking for confirmation.
    if (!OpenConnection() || !connection_) return std::string();
    const std::string type = message.GetText("m");
    // The same condition as AwaitingApproval. Until approval just "ping" and "id" go out; reports
    // and events are dropped here, not queued.
    const bool registration_only =
        state_ == kPendingApproval ||
        (state_ == kConnecting && context_.stored_policy.GetCount() == 0 && registration_pending_);
    if (registration_only && type != "ping" && type != "id") {
        DebugLog(kTrace, "HVN[%s][%Ld]: \"%s\" held back until the device is approved", Name(),
                 context_.applied_policy_id, type.c_str());
        return std::string();
    }
    // The time stamp and confirmation id are added to a copy, since the caller's message is
    // constant and may be sent again.
    BencodedDict copy;
    copy.CopyFrom(message);
    copy.SetInt64("ts", clock_.wall() + ServerTimeAdjustment());
    std::string id;
    if (confirm) {
        // The id is a signed 64-bit number written as text, so it may start with a minus sign. The
        // server's "confirm" message must bring back the same text.
        id = Strfmt_String("%Ld", NextConfirmRandom());
        copy.SetText("confirmId", id);
    }
    const std::string json = BencEntity::ToJsonString(copy);
    // Masking walks the whole message: only for a line that is written.
    if (IsDebugLogEnabled(kTrace))
        DebugLog(kTrace, "HVN[%p]: sending message: %s", static_cast<void*>(this),
                 MaskSecrets(json).c_str());
    connection_->Send(json);
    return id;
}

int64_t ManagedClient::NextConfirmRandom() {
    int64_t random = 0;
    // The library's generator, not the system's source (a file to open and
    // read for every message); and for many ids a call, since each call's own
    // work cost a busy connection more than its eight bytes.
    if (confirm_random_used_ + sizeof random > sizeof confirm_random_) {
        // Refills the whole buffer when fewer than eight unused bytes are left. If the library
        // fails, one number comes from the system's source and the used count stays as it was, so
        // the next call tries the refill again.
        if (RAND_bytes(confirm_random_, sizeof confirm_random_) != 1) {
            CertificateRandomBytes(&random, sizeof random);
            return random;
        }
        confirm_random_used_ = 0;
    }
    std::memcpy(&random, confirm_random_ + confirm_random_used_, sizeof random);
    // Moving on by eight bytes keeps any part of the buffer from being used for two ids.
    confirm_random_used_ += sizeof random;
    return random;
}

// The entry is added after the send because sending may open a connection, and that change of
// state times out everything then waiting. A message that was not sent is stored too, under the
// empty id; OnConfirm rejects empty ids, so such an entry ends by timeout.
void ManagedClient::SendWithConfirmation(const BencodedDict& message,
                                         std::function<void(const BencodedDict*)> reply,
                                         std::function<void()> timeout) {
    const std::string id = SendMessage(message, true);
    if (!reply && !timeout) return;
    // One walk of the tree for a new id, the common case of a busy sender.
    auto [slot, fresh] = pending_.try_emplace(id);
    if (!fresh) {
        LogMessage(kProblems, "HVN[%p]: Found duplication of message id %s",
                   static_cast<void*>(this), id.c_str());
        // The older message under this id can no longer be told apart from the new one, so its
        // timeout runs now. That callback may itself change pending_, which is why the slot is
        // looked up again afterwards.
        std::function<void()> old = std::move(slot->second.timeout);
        pending_.erase(slot);
        if (old) old();
        slot = pending_.try_emplace(id).first;
    }
    slot->second =
        PendingConfirmation{Now() + kConfirmSeconds, std::move(reply), std::move(timeout)};
}

ManagementConfirmedSender ManagedClient::GetEventsSenderFunc() {
    // Held weakly because the client owns the uploader, which is handed this function; a strong
    // pointer would form a cycle. Once the client is gone the message is dropped and neither
    // callback runs. weak_from_this yields nothing inside a constructor, so Init is the earliest
    // place for this.
    std::weak_ptr<ManagedClient> weak = weak_from_this();
    return [weak](const BencodedDict& message, std::function<void(const BencodedDict*)> reply,
                  std::function<void()> timeout) {
        if (std::shared_ptr<ManagedClient> client = weak.lock())
            client->SendWithConfirmation(message, std::move(reply), std::move(timeout));
    };
}

void ManagedClient::SendPing() {
    BencodedDict ping;
    ping.SetText("m", "ping");
    SendMessage(ping, false);
}

// Introduces the device to the server. It goes out on each new link and again when the device name
// changes, and is one of the two types allowed before approval.
void ManagedClient::SendHello() {
    const ManagedDeviceFacts facts = host_->DescribeDevice();
    BencodedDict hello;
    hello.SetText("m", "id");
    hello.SetText("peer", facts.peer_id_base32);
    hello.SetText("name", facts.device_name);
    hello.SetText("v", facts.version);
    hello.SetText("uiv", facts.ui_version);
    hello.SetText("os", facts.os);
    hello.SetText("os_version", facts.os_version);
    hello.SetText("hostname", facts.hostname);
    hello.SetText("os_user", facts.os_user);
    hello.SetText("cpu_model", facts.cpu_model);
    hello.SetText("storage", facts.storage);
    hello.SetInt("bind_port", facts.bind_port);
    hello.SetBool("can_restart", facts.can_restart);
    if (!context_.client_token.empty()) hello.SetText("client_token", context_.client_token);
    if (config_ && !config_->bootstrap_token.empty())
        hello.SetText("bootstrap_token", config_->bootstrap_token);
    // "initialTags" come from the configuration and are sent just when there are some; "tags" are
    // the device's present ones and are sent even when empty.
    if (config_ && !config_->tags.empty()) {
        BencodedDict* tags = hello.AddDict("initialTags")->AsDict();
        for (const auto& [name, value] : config_->tags) tags->SetText(name, value);
    }
    BencodedList* tags = hello.AddList("tags")->AsList();
    tags->CopyFrom(facts.tags);
    BencodedDict* macros = hello.AddDict("macros")->AsDict();
    for (const auto& [name, value] : facts.macros) macros->SetText(name, value);
    SendMessage(hello, false);
}

void ManagedClient::OnLinkEstablished(ManagementLink* link) {
    if (link != connection_.get()) return;
    auth_error_code_ = 0;
    bad_frames_logged_ = 0;
    // With no last reports to compare against, the next status and resources messages carry
    // everything, as the server may have kept nothing from an earlier link.
    context_.last_status = BencodedDict();
    context_.last_resources = BencodedDict();
    // The first reports of a connection are whole: every transfer, now.
    full_status_timer_.last = 0;
    resources_timer_.last = 0;
    context_.last_server_address = link->GetRemoteAddress();
    const SockAddr local = link->GetLocalAddress();
    const SockAddr remote = link->GetRemoteAddress();
    LogMessage(kTrace, "HVN[%s][%Ld]: established outbound connection [%p] - local: %A, remote: %A",
               Name(), context_.applied_policy_id, static_cast<void*>(link), &local, &remote);
    link->SetTimeout(kFirstTimeout);
    // AwaitingApproval looks at kConnecting, so it has to be asked before SetState moves on from
    // that state.
    if (AwaitingApproval())
        SetState(kPendingApproval, std::string());
    else
        SetState(kConnected, std::string());
    // SetState runs timeouts and notifies the host, and either may have dropped the link in the
    // meantime.
    if (connection_) SendHello();
}

void ManagedClient::OnLinkClosed(ManagementLink* link, int32_t code, const std::string& text) {
    if (link != connection_.get()) return;
    LogMessage(kProblems, "HVN[%s][%Ld]: connection [%p] reached EOF - error: %s", Name(),
               context_.applied_policy_id, static_cast<void*>(link), text.c_str());
    // The state is changed first so that callbacks waiting on this link end before the host hears
    // of the error.
    SetState(kNotConnected, text);
    DropConnection();
    host_->NotifyConnectionError(code, text);
    // The first two links are replaced at once when they close; later ones wait for the tick,
    // which chooses the delay in CheckConnection.
    if (connection_attempts_ <= 2) {
        reconnect_.last = Now();
        reconnect_.interval = -1;
        OpenConnection();
    }
}

// Frames are checked in order: parsable, host not shutting down, a text "m" field. What fails is
// dropped without ending the connection, and just then is "m" used to choose a handler.
void ManagedClient::OnLinkMessage(ManagementLink* link, const std::string& payload) {
    if (link != connection_.get()) return;
    // Any frame from the server, even one that is dropped below, renews the link's timeout.
    link->SetTimeout(3 * ping_interval_);
    BencJson parsed(payload.data(), payload.size());
    if (!parsed.Succeeded() || parsed.GetResult().GetCount() == 0) {
        if (TakeBadFrameLogTurn())
            LogMessage(kProblems, "HVN[%s][%Ld]: skip received data: message could not be parsed",
                       Name(), context_.applied_policy_id);
        return;
    }
    if (host_->IsShuttingDown()) {
        LogMessage(kProblems,
                   "HVN[%s][%Ld]: skip received data message after SyncManager::Shutdown()", Name(),
                   context_.applied_policy_id);
        return;
    }
    const BencodedDict* message = parsed.GetResultDict();
    const BencEntity* type_entity = message ? message->Find("m") : nullptr;
    if (type_entity == nullptr || !type_entity->IsString()) {
        if (TakeBadFrameLogTurn())
            LogMessage(kProblems, "HVN[%s][%Ld]: received invalid message", Name(),
                       context_.applied_policy_id);
        return;
    }
    const std::string type = message->GetText("m");
    if (IsDebugLogEnabled(kTrace))
        DebugLog(kTrace, "HVN[%s][%Ld]: received \"%s\" message: %s", Name(),
                 context_.applied_policy_id, type.c_str(), MaskSecrets(payload).c_str());
    // What a handler does may end this client's connection; the client stays.
    std::shared_ptr<ManagedClient> self = shared_from_this();
    if (type == "policy") {
        OnPolicy(*message);
    } else if (type == "action") {
        receiver_->HandleAction(*message);
    } else if (type == "action_cancel") {
        BencodedDict reply;
        // A reply is sent just when the receiver says it has filled one in.
        if (receiver_->HandleActionCancel(*message, &reply)) SendMessage(reply, false);
    } else if (type == "status") {
        // False comes from an authorisation error, after which this link is of no more use.
        // Disconnect leaves kNotConnected, so the forced check opens a new link without waiting.
        if (!ProcessStatusMessage(*message)) {
            Disconnect(std::string());
            if (connection_attempts_ <= 2) CheckConnection(true);
        }
    } else if (type == "event") {
        receiver_->HandleEvent(*message);
    } else if (type == "ping") {
        DebugLog(kPings, "HVN[%s][%Ld]: Received ping message", Name(), context_.applied_policy_id);
    } else if (type == "confirm") {
        OnConfirm(*message);
    } else if (type == "halvernCpu") {
        // Job commands run scripts and write where they are told: only a
        // server whose certificate was verified or is the pinned one may.
        if (IsServerTrusted()) {
            receiver_->HandleJobRequest(*message);
        } else if (TakeBadFrameLogTurn()) {
            LogMessage(kProblems, "HVN[%s][%Ld]: job request refused: the server is not verified",
                       Name(), context_.applied_policy_id);
        }
    } else {
        if (TakeBadFrameLogTurn())
            LogMessage(kUnsupported, "HVN[%s][%Ld]: unsupported \"%s\" message type", Name(),
                       context_.applied_policy_id, type.c_str());
    }
}

// True if the certificate was checked when the link was opened, or if the fingerprint the server
// shows now equals the pinned one. A missing or empty fingerprint on either side gives false.
bool ManagedClient::IsServerTrusted() const {
    if (!connection_) return false;
    if (connection_checked_) return true;
    const std::shared_ptr<ByteVector> shown = connection_->GetPeerFingerprint();
    return shown && context_.fingerprint && !context_.fingerprint->empty() &&
           *shown == *context_.fingerprint;
}

bool ManagedClient::TakeBadFrameLogTurn() {
    // A server sending junk fills no disk: a connection's first frames that
    // are dropped are logged, then one line says the rest are not.
    constexpr uint32_t kLoggedBadFrames = 100;
    // Frames 1 to 100 are logged, the 101st brings the closing line, and the counter then rests at
    // 101 so nothing more is written. OnLinkEstablished sets it back to 0.
    if (bad_frames_logged_ < kLoggedBadFrames) {
        ++bad_frames_logged_;
        return true;
    }
    if (bad_frames_logged_ == kLoggedBadFrames) {
        ++bad_frames_logged_;
        LogMessage(kProblems,
                   "HVN[%s][%Ld]: further dropped messages of this connection are not logged",
                   Name(), context_.applied_policy_id);
    }
    return false;
}

void ManagedClient::OnPolicy(const BencodedDict& policy) {
    if (host_->HasSettingsAccessError()) {
        LogMessage(kProblems, "HVN[%s][%Ld]: policy ignored: the settings cannot be saved", Name(),
                   context_.applied_policy_id);
        return;
    }
    // A policy from a server this device has not pinned would hand an
    // unverified server its folders: it is taken only with the certificate
    // of the server that sent it, pinned as an approval pins it.
    if (state_ == kPendingApproval || registration_pending_) {
        if (!LearnServerFingerprint()) {
            LogMessage(kProblems, "HVN[%p]: policy refused: can't get server fingerprint",
                       static_cast<void*>(this));
            return;
        }
        registration_pending_ = false;
    }
    last_policy_application_ = Now();
    // The applied id moves on just when the policy took effect, while the policy is stored either
    // way. If 4 is applied and 5 fails, the tick sees 4 < 5 and tries again. A policy without an
    // id counts as -1 and is not retried.
    if (receiver_->ApplyPolicy(policy)) context_.applied_policy_id = policy.GetInt64("id", -1);
    context_.stored_policy.CopyFrom(policy);
    OnPolicyApplied();
    // This must come before the status below, because SendMessage holds a "status" back while the
    // state is kPendingApproval.
    if (state_ == kPendingApproval) SetState(kConnected, std::string());
    SendStatus(true);
}

void ManagedClient::OnConfirm(const BencodedDict& message) {
    const std::string id = message.GetText("id");
    if (id.empty()) {
        LogMessage(kTrace, "HVN[%p]: Got invalid delivery confirmation message",
                   static_cast<void*>(this));
        return;
    }
    DebugLog(kTrace, "HVN[%p]: Got delivery confirmation message for msgId=%s",
             static_cast<void*>(this), id.c_str());
    auto found = pending_.find(id);
    if (found == pending_.end()) {
        LogMessage(kTrace, "HVN[%p]: Delivery confirmation handler not found",
                   static_cast<void*>(this));
        return;
    }
    // The callback is taken out and the entry erased first, so the callback may send further
    // confirmed messages without meeting its own entry. It must accept null, for a confirmation
    // without "data".
    std::function<void(const BencodedDict*)> reply = std::move(found->second.reply);
    pending_.erase(found);
    if (reply) reply(message.GetDict("data"));
}

// ---------------------------------------------------------------------------
// Registration and authorisation

bool ManagedClient::AwaitingApproval() const {
    // True in the approval state itself and while connecting as an unknown device, with no stored
    // policy and registration pending. A device with a stored policy is not counted as waiting
    // while it connects.
    return state_ == kPendingApproval ||
           (state_ == kConnecting && context_.stored_policy.GetCount() == 0 &&
            registration_pending_);
}

// Only the "auth" subsystem is acted on; other status messages are accepted without effect. False
// tells OnLinkMessage to disconnect.
bool ManagedClient::ProcessStatusMessage(const BencodedDict& message) {
    if (message.GetText("subsystem") != "auth") return true;
    return ProcessAuth(message);
}

bool ManagedClient::ProcessAuth(const BencodedDict& message) {
    const std::string status = message.GetText("status");
    if (status == "approved") {
        OnAuthApproved();
    } else if (status == "pending") {
        OnAuthPending(message);
    } else if (status == "declined") {
        OnAuthDeclined(message);
    } else if (status == "error") {
        context_.Reset(context_.server_address);
        const BencEntity* code = message.Find("error");
        // An error without a numeric code is stored as -1. Being non-zero, it still selects the
        // random reconnect wait in CheckConnection.
        auth_error_code_ = code != nullptr && code->IsInt() ? code->GetInt(-1) : -1;
        // A device that forgot its server's certificate registers again.
        registration_pending_ = config_ == nullptr || config_->bootstrap_token.empty();
        return false;
    } else if (!status.empty()) {
        LogMessage(kProblems, "HVN[%p]: Process \"auth\". Unknown status %s",
                   static_cast<void*>(this), status.c_str());
        return true;
    }
    // Reached by approved, pending and declined, and by a message with no status. It runs after
    // the handlers, so a token sent with a refusal outlives the clearing in OnAuthDeclined.
    const std::string token = message.GetText("client_token");
    if (!token.empty()) context_.client_token = token;
    return true;
}

// A repeated approval does nothing, since the client is no longer waiting. Without a fingerprint
// the client keeps waiting, because later connections would have nothing to check the server
// against.
void ManagedClient::OnAuthApproved() {
    if (!AwaitingApproval()) return;
    if (!LearnServerFingerprint()) {
        LogMessage(kProblems, "HVN[%p]: Auth failed: can't get server fingerprint",
                   static_cast<void*>(this));
        return;
    }
    SetState(kConnected, std::string());
    registration_pending_ = false;
    // The certificate this connection showed is the one now pinned.
    connection_verified_ = !(config_ && config_->disable_cert_check);
    LogMessage(kProblems, "HVN[%p]: Auth req approved", static_cast<void*>(this));
}

// Pins the certificate shown on the current link. On failure the earlier fingerprint stays
// untouched, and the callers refuse the approval or policy.
bool ManagedClient::LearnServerFingerprint() {
    if (!connection_) return false;
    std::shared_ptr<ByteVector> digest = connection_->GetPeerFingerprint();
    if (!digest || digest->empty()) return false;
    context_.fingerprint = std::make_shared<ByteVector>(*digest);
    return true;
}

void ManagedClient::OnAuthPending(const BencodedDict& message) {
    if (AwaitingApproval())
        LogMessage(kProblems, "HVN[%p]: Auth req pending approval", static_cast<void*>(this));
    SetState(kPendingApproval, message.GetText("message"));
    // -1 means that no policy is applied. Clearing the stored copy as well keeps the tick from
    // applying it again while the device waits.
    if (context_.applied_policy_id != -1) {
        context_.applied_policy_id = -1;
        context_.stored_policy = BencodedDict();
    }
}

// Ends the registration: fingerprint and token are dropped so that a later one starts afresh. The
// tick does nothing in kDeclined, so a new address, or the same one set again, has to start it.
void ManagedClient::OnAuthDeclined(const BencodedDict& message) {
    if (AwaitingApproval())
        LogMessage(kProblems, "HVN[%p]: Auth req declined, server err: %s",
                   static_cast<void*>(this), message.GetText("message").c_str());
    registration_pending_ = true;
    context_.fingerprint.reset();
    context_.client_token.clear();
    if (connection_) {
        // Passing through kNotConnected lets waiting confirmations and the host learn of the lost
        // link before the refusal is announced.
        SetState(kNotConnected, std::string());
        DropConnection();
    }
    SetState(kDeclined, std::string());
    if (context_.applied_policy_id != -1) {
        context_.applied_policy_id = -1;
        context_.stored_policy = BencodedDict();
    }
}

// ---------------------------------------------------------------------------
// The tick and the core's events

void ManagedClient::OnSecondsTick(int64_t) {
    if (state_ == kNotConfigured || state_ == kDeclined) return;
    // Comes before the reports because it may change the state that they depend on.
    CheckConnection(false);
    const int64_t now = Now();
    if (state_ == kConnected) {
        if (full_status_timer_.Fires(now)) {
            SendStatus(true);
            // A full status includes what a partial one would say, so the partial timer starts
            // over as well.
            status_timer_.last = now;
            full_status_timer_.last = now;
            full_status_timer_.interval = 180 + clock_.random() % 120;
        } else if (status_timer_.Fires(now)) {
            status_timer_.last = now;
            SendStatus(false);
            // The interval is read again after each report, so a changed setting counts from the
            // following one.
            status_timer_.interval = SettingsOf(run_context_)->agent_status_update_interval.load();
        }
        if (resources_timer_.Fires(now)) {
            resources_timer_.last = now;
            SendResources();
            resources_timer_.interval =
                SettingsOf(run_context_)->agent_resources_update_interval.load();
        }
        if (stats_timer_.Fires(now)) {
            stats_timer_.last = now;
            SendStats();
            stats_timer_.interval = SettingsOf(run_context_)->agent_stats_update_interval.load();
        }
        if (connected_tick_) connected_tick_(now);
    }
    // Runs without a connection too, so a message whose link is gone still reaches its deadline.
    RunDueTimeouts(false);
    if (now - last_policy_dump_ > kPolicyDumpSeconds) {
        last_policy_dump_ = now;
        if (context_.stored_policy.GetCount() > 0 && IsDebugLogEnabled(kProblems)) {
            DebugLog(kProblems, "HVN[%p]: Latest policy: %s", static_cast<void*>(this),
                     MaskSecrets(BencEntity::ToJsonString(context_.stored_policy)).c_str());
        }
    }
    // Retries a stored policy that is newer than the applied one, once more than 30 seconds have
    // passed since the last attempt. It does not depend on being connected.
    if (now - last_policy_application_ > kReapplySeconds && context_.stored_policy.GetCount() > 0 &&
        context_.applied_policy_id < context_.stored_policy.GetInt64("id", -1))
        ReapplyPolicy();
}

// Zero, negative values and anything above a day (86400 seconds) fall back to the default. The
// link's timeout follows at once: an interval of 60 gives 180, room for missed pings.
void ManagedClient::SetPingInterval(int64_t seconds) {
    // Every tick would ping with no interval at all.
    ping_interval_ =
        seconds > 0 && seconds <= 24 * 3600 ? static_cast<uint32_t>(seconds) : kDefaultPingSeconds;
    if (connection_) connection_->SetTimeout(3 * ping_interval_);
}

void ManagedClient::SetEventsServer(const std::string& url) {
    // The choice is stored in the context, from which Init restores it. An empty address sends
    // events over this client's own connection.
    context_.events_server_url = url;
    if (url.empty())
        uploader_->SetEventsSender(GetEventsSenderFunc());
    else
        uploader_->SetEventsServer(url);
}

void ManagedClient::ReapplyPolicy() {
    if (context_.stored_policy.GetCount() == 0) return;
    DebugLog(kTrace, "HVN[%p]: Reapplying policy", static_cast<void*>(this));
    BencodedDict copy;
    copy.CopyFrom(context_.stored_policy);
    // The tags are removed from the copy alone, so the stored policy keeps them while a repeated
    // application leaves the device's tags as they are.
    copy.Erase("tags");
    last_policy_application_ = Now();
    if (receiver_->ApplyPolicy(copy)) context_.applied_policy_id = copy.GetInt64("id", -1);
    OnPolicyApplied();
}

// The history is taken and filtered anew, and the next reports are whole:
// the policy may have changed what the server is told of.
void ManagedClient::OnPolicyApplied() {
    uploader_->Start();
    context_.last_status = BencodedDict();
    context_.last_resources = BencodedDict();
}

// The next tick sends a full status, "paused" with it.
void ManagedClient::OnSyncPaused() {
    full_status_timer_.last = 0;
}

void ManagedClient::OnSyncResumed() {
    full_status_timer_.last = 0;
}

// Sends a partial status outside the timer; shares marked as changed up to now go with it.
void ManagedClient::OnCoreStateChanged() {
    DebugLog(kTrace, "HVN[%s][%Ld]: errors core state has been changed", Name(),
             context_.applied_policy_id);
    if (state_ == kConnected) SendStatus(false);
}

void ManagedClient::OnAgentTagsChanged() {
    SendTags();
}

void ManagedClient::MarkTransferChanged(BaseTransfer* transfer) {
    if (transfer == nullptr) return;
    // The id is stored and not the pointer, so the transfer may end before the next status is
    // written. Repeated changes collapse into one entry of the set.
    const std::string id = host_->TransferId(transfer);
    if (!id.empty()) changed_.insert(id);
}

// ---------------------------------------------------------------------------
// Reports

void ManagedClient::SendStatus(bool full) {
    if (state_ == kNotConfigured) return;
    BencodedDict report;
    report.SetInt64("policy_id", context_.applied_policy_id);
    report.AddList("shares");
    report.SetBool("paused", false);
    // Null asks the host for every share, while a set limits it to the ids in it. An empty set
    // therefore means no shares at all, as SendShareError uses it.
    host_->WriteStatus(full ? nullptr : &changed_, &report);
    // Cleared after full reports as well, since these already covered the marked shares.
    changed_.clear();
    WriteEventsBacklog(*report.AddDict("events")->AsDict(), clock_.wall(),
                       uploader_->GetOldestEventTime(), uploader_->GetCachedEventsCount(),
                       uploader_->GetSendInterval());
    SendStatusDelta(report);
}

void ManagedClient::SendShareError(const std::string& folder_id, const std::string& share_id,
                                   int32_t code, const std::string& text) {
    // Outside kConnected the error is dropped; this also keeps SendMessage from opening a
    // connection for it.
    if (state_ != kConnected) return;
    BencodedDict report;
    report.SetInt64("policy_id", context_.applied_policy_id);
    BencodedDict* share = report.AddList("shares")->AsList()->AppendDict();
    share->SetText("id", share_id);
    BencodedDict* error = share->AddList("errors")->AsList()->AppendDict();
    error->SetText("code", SyncErrorToName(static_cast<SYNC_ERROR>(code)));
    error->SetText("description",
                   text.empty() ? SyncErrorToText(static_cast<SYNC_ERROR>(code)) : text);
    // Only the core's errors: the whole status is the timers' to send.
    BencodedDict core;
    // changed_ is neither passed nor cleared here, so marked shares still wait for the next
    // status.
    host_->WriteStatus(&kNoShares, &core);
    if (const BencodedList* errors = core.GetList("errors")) report.InsertCopy("errors", *errors);
    DebugLog(kTrace, "HVN[%s][%Ld]: sending error message - share: \"%s\", code: %d", Name(),
             context_.applied_policy_id, folder_id.c_str(), code);
    SendStatusDelta(report);
}

BaseTransfer* ManagedClient::FindJob(const std::string& id) const {
    return jobs_->FindJob(id);
}

// A share counts as still present if it is a job or one of the host's transfers. The caller passes
// the list so that it is fetched once and not for every entry.
bool ManagedClient::IsReported(const std::string& id, const std::set<std::string>& listed) const {
    return jobs_->FindJob(id) != nullptr || listed.count(id) > 0;
}

// Sends what differs from the last report. Shares are matched by id, because their position in the
// list may change and a partial report names just some of them.
void ManagedClient::SendStatusDelta(const BencodedDict& report) {
    BencodedDict& last = context_.last_status;
    BencodedDict out;
    // Must be read before the comparison below, which is given the last report in changeable form,
    // and before a "shares" list is added to it.
    const bool was_empty = last.GetCount() == 0;
    BuildReportDelta(last, report, out, {"shares"});
    const BencodedList* shares = report.GetList("shares");
    if (!was_empty && shares != nullptr) {
        BencodedList* last_shares = last.GetList("shares");
        if (last_shares == nullptr) last_shares = last.AddList("shares")->AsList();
        const std::set<std::string> listed = host_->ListTransferIds();
        // Goes backwards so that erasing an entry does not shift those still to be visited.
        // Removal depends on the share being gone, not on its absence from this report, since a
        // partial report leaves out unchanged shares.
        for (size_t i = last_shares->GetCount(); i-- > 0;) {
            const BencodedDict* entry = last_shares->GetDictAt(i);
            if (entry == nullptr || !IsReported(entry->GetText("id"), listed))
                last_shares->EraseAt(i);
        }
        BencodedList changed;
        for (size_t i = 0; i < shares->GetCount(); ++i) {
            const BencodedDict* entry = shares->GetDictAt(i);
            if (entry == nullptr) continue;
            const std::string id = entry->GetText("id");
            BencodedDict* previous = nullptr;
            for (size_t j = 0; j < last_shares->GetCount() && previous == nullptr; ++j) {
                BencodedDict* candidate = last_shares->GetDictAt(j);
                if (candidate != nullptr && candidate->GetText("id") == id) previous = candidate;
            }
            if (previous != nullptr) {
                BencodedDict delta;
                if (BuildReportDelta(*previous, *entry, delta, {})) {
                    // The id is equal on both sides and so no difference; it is added by hand
                    // because the server could not tell otherwise which share the delta belongs
                    // to.
                    delta.SetText("id", id);
                    changed.Append(delta);
                }
            } else {
                // A share seen for the first time is sent whole and remembered. If the last report
                // has A and this one brings a changed A and a new B, the message holds A's
                // differences with its id, and all of B.
                changed.AppendDict()->CopyFrom(*entry);
                last_shares->AppendDict()->CopyFrom(*entry);
            }
        }
        if (changed.GetCount() > 0) out.Insert("shares", changed);
    }
    // Without differences no message goes out and the count of status reports stays.
    if (out.GetCount() == 0) return;
    out.SetText("m", "status");
    SendMessage(out, false);
    ++status_reports_;
}

void ManagedClient::SendResources() {
    BencodedDict report;
    host_->WriteResources(&report);
    BencodedDict out;
    // The report is compared with the last one on this connection; if nothing differs, no message
    // is sent.
    if (!BuildReportDelta(context_.last_resources, report, out, {})) return;
    out.SetText("m", "resources");
    SendMessage(out, false);
}

void ManagedClient::SendStats() {
    const std::shared_ptr<GeneralSettings> general = SettingsOf(run_context_);
    const int64_t seconds = general->agent_stats_update_interval.load();
    // An interval of 0 turns the statistics off just as the setting does.
    if (!general->collect_stats.load() || seconds == 0) return;
    BencodedDict stats;
    if (!host_->WriteStats(seconds, &stats)) return;
    BencodedDict message;
    message.SetText("m", "stats");
    // The statistics travel as JSON text inside one field and are sent whole each time, not as a
    // difference.
    message.SetText("stats", BencEntity::ToJsonString(stats));
    SendMessage(message, false);
}

bool ManagedClient::WriteAgentStats(int64_t seconds, BencodedDict* stats) {
    return host_->WriteStats(seconds, stats);
}

void ManagedClient::SendTags() {
    BencodedDict message;
    message.SetText("m", "tags");
    BencodedList* tags = message.AddList("tags")->AsList();
    tags->CopyFrom(host_->DescribeDevice().tags);
    SendMessage(message, false);
}

void ManagedClient::OnDeviceNameChanged(const std::string&) {
    // In these states the server is told at once. In the others the new name goes out with the
    // hello of the next established link, so none is opened for it.
    if (state_ == kConnecting || state_ == kConnected || state_ == kPendingApproval) SendHello();
}
