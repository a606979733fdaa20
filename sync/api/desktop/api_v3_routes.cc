/*
 * Answers the client API's routes from a constant table of handlers. Each handler looks up the
 * device through the connection and answers 503 with an empty body while the core's state is not
 * loaded. A handler returns the HTTP status and leaves the body in the reply, and LocalApi sends
 * both. No state is kept here: pause and tags live in the device, and the token in LocalApi, which
 * calls MakeToken while it holds none.
 */
#include "sync/api/desktop/api_v3_routes.h"

#include <openssl/rand.h>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/local_api.h"
#include "sync/api/desktop/sync_api_common.h"
#include "sync/core/agent_tags.h"
#include "sync/http/http_request_reader.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"

namespace SyncApiV3 {

namespace {

constexpr size_t kTokenBytes = 16;

// The device, or null while the core is not there to answer.
ApiDevice* DeviceOf(ApiConnection* connection) {
    if (connection == nullptr || !connection->core().IsStateLoaded()) return nullptr;
    return &connection->core().device();
}

// The content type stays as the caller set it; clearing the reply makes sure no partial body goes
// out with the status.
int Unavailable(std::string& reply) {
    reply.clear();
    return 503;
}

int Reply(const BencodedDict& dict, std::string& content_type, std::string& reply) {
    SyncApiCommon::MakeJsonReply(reply, dict, content_type);
    return 200;
}

// Static storage keeps the pointer from GetRouteRows valid for the whole run, and the count
// follows the array's size.
const RouteDefinition kRows[] = {
    {kHttpGet, "/api/v3/token", GetToken, 1},       {kHttpGet, "/api/v3/client", GetClient, 1},
    {kHttpPatch, "/api/v3/client", PatchClient, 1}, {kHttpPatch, "/api/v3/tags", PatchTags, 1},
    {kHttpGet, "/api/v3/tags", GetTags, 1},
};

}  // namespace

const RouteDefinition* GetRouteRows(size_t* count) {
    *count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

// 16 bytes are 128 bits, which at 5 bits a character fill 26 characters; standard Base32 pads that
// to 32, so six '=' come off.
std::string MakeToken() {
    ByteVector bytes(kTokenBytes);
    // RAND_bytes answers 1 only on success; after any other answer the buffer must not become a
    // token.
    HARD_ASSERT(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1);
    std::string token = Base32Encode(bytes);
    while (!token.empty() && token.back() == '=') token.pop_back();
    return token;
}

int GetToken(uintptr_t, int, BencodedDict&, std::string& content_type, std::string& reply,
             ApiConnection* connection) {
    if (DeviceOf(connection) == nullptr) return Unavailable(reply);
    BencodedDict out;
    out.SetText("token", connection->api().client_api_token());
    return Reply(out, content_type, reply);
}

int GetClient(uintptr_t, int, BencodedDict&, std::string& content_type, std::string& reply,
              ApiConnection* connection) {
    ApiDevice* device = DeviceOf(connection);
    if (device == nullptr) return Unavailable(reply);
    BencodedDict out;
    std::string address;
    std::string state;
    // Without a management server the reply has no "server" entry at all, rather than an empty
    // one.
    if (device->GetManagementServer(&address, &state)) {
        BencodedDict* server = out.AddDict("server")->AsDict();
        server->SetText("addr", address);
        server->SetText("state", state);
    }
    out.SetBool("paused", device->IsTransfersStopped());
    const int32_t left = device->GetClientApiStopSeconds();
    if (left > 0) out.SetInt("resume_timer", left);
    return Reply(out, content_type, reply);
}

int PatchClient(uintptr_t, int, BencodedDict& params, std::string&, std::string& reply,
                ApiConnection* connection) {
    ApiDevice* device = DeviceOf(connection);
    if (device == nullptr) return Unavailable(reply);
    reply.clear();
    int64_t timer = 0;
    // A missing or unreadable timer counts as 0 and does not refuse the request.
    if (SyncApiCommon::ReadInt64("resume_timer", params, &timer) != kParamRead) timer = 0;
    bool paused = false;
    // Without a readable "paused" nothing is changed, even if a timer was given, and the answer is
    // still 200.
    if (SyncApiCommon::ReadBool("paused", params, &paused) != kParamRead) return 200;
    device->SetClientApiPaused(paused, static_cast<int32_t>(timer));
    return 200;
}

int PatchTags(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& reply,
              ApiConnection* connection) {
    ApiDevice* device = DeviceOf(connection);
    if (device == nullptr) return Unavailable(reply);
    reply.clear();
    const BencodedList* list = params.GetList("tags");
    if (list == nullptr) return 400;
    // The whole list is loaded before the device is touched, so one bad entry leaves the old tags
    // in place.
    auto [valid, tags] = AgentTags::Load(*list);
    if (!valid) return 400;
    device->SetAgentTags(tags);
    return Reply(BencodedDict(), content_type, reply);
}

int GetTags(uintptr_t, int, BencodedDict&, std::string& content_type, std::string& reply,
            ApiConnection* connection) {
    ApiDevice* device = DeviceOf(connection);
    if (device == nullptr) return Unavailable(reply);
    BencodedDict out;
    BencodedList tags = device->GetAgentTags().ToBencoding();
    for (size_t i = 0; i < tags.GetCount(); ++i) {
        BencEntity* tag = tags.GetAt(i);
        // An entry that is no dictionary is passed on as it is.
        if (tag != nullptr && tag->AsDict() != nullptr) tag->AsDict()->Erase("modified");
    }
    out.Insert("tags", tags);
    return Reply(out, content_type, reply);
}

}  // namespace SyncApiV3
