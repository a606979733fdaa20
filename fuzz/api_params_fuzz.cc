// Feeds arbitrary bytes to the local API's parameter readers and route
// matcher: the first line is a request target matched against a route table
// shaped like the version-2 one, the rest a JSON body whose keys the readers
// and the unknown-parameter check take. Nothing may crash, and a path
// parameter is only ever a segment of the target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/api/desktop/route_registry.h"
#include "sync/api/desktop/sync_api_common.h"
#include "sync/util/benc_json.h"

namespace {

// The one handler behind every row of kRows. It runs each reader on each key whatever type the
// value has, so a list reaches the number readers and a number the list readers.
int Reads(uintptr_t, int, BencodedDict& params, std::string& type, std::string& reply,
          ApiConnection*) {
    using namespace SyncApiCommon;
    const char* names[] = {"#fid", "name", "path", "ids"};
    BencodedDict answer;
    int status = CheckAllowedParams(names, 4, params, answer);
    bool flag = false;
    std::string text;
    int64_t number = 0;
    uint64_t unsigned_number = 0;
    std::vector<std::string> texts;
    std::vector<int64_t> numbers;
    for (const auto& entry : params) {
        const char* key = entry.first.c_str();
        (void)ReadBool(key, params, &flag);
        (void)ReadString(key, params, &text);
        (void)ReadInt64(key, params, &number);
        (void)ReadUInt64(key, params, &unsigned_number);
        (void)ReadStringList(key, params, &texts);
        (void)ReadInt64List(key, params, &numbers);
        // Stops after four values, so a long list does not dominate the run.
        for (size_t i = 0; i < GetParamCount(key, params) && i < 4; ++i)
            (void)GetParamText(key, i, params);
    }
    // Zero from the parameter check means it had no objection and becomes 200; any other status is
    // returned as it came.
    if (status == 0) status = 200;
    MakeJsonReply(reply, answer, type);
    return status;
}

// The rows overlap on purpose of matching: "activity" also fits the {fid} segment, and some paths
// appear under two methods.
const RouteDefinition kRows[] = {
    {0, "/api/v2/folders", Reads, 1},
    {0, "/api/v2/folders/activity", Reads, 1},
    {0, "/api/v2/folders/{fid}", Reads, 1},
    {6, "/api/v2/folders/{fid}", Reads, 1},
    {0, "/api/v2/folders/{fid}/files/{fileid}", Reads, 1},
    {5, "/api/v2/folders/{fid}/files/{fileid}", Reads, 1},
    {3, "/api/v2/folders/{fid}/knownhosts/{hid}", Reads, 1},
    {0, "/api/v2/client/settings/advanced/{pname}", Reads, 1},
};

}  // namespace

int ApiParamsFuzzOne(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Without a newline the whole input is the target and the body is empty.
    const size_t end = input.find('\n');
    const std::string target = input.substr(0, end);
    const std::string body = end == std::string::npos ? std::string() : input.substr(end + 1);
    RouteRegistry registry;
    std::unique_ptr<RouteTable> table = registry.Register(kRows, sizeof(kRows) / sizeof(kRows[0]));
    BencodedDict params;
    BencJson json(body.data(), body.size());
    // A body that does not parse to a dictionary leaves params empty, and the target is still
    // dispatched.
    if (const BencodedDict* dict = json.GetResultDict()) params.CopyFrom(*dict);
    (void)registry.IsRoutePath(target);
    std::string type, reply;
    // Methods 1, 2, 4 and 7 have no row, so the lookup that finds nothing is walked too.
    for (int32_t method = 0; method <= 7; ++method) {
        // Dispatch may add path parameters to the dictionary, so each method starts from a new
        // copy and params stays as the body gave it.
        BencodedDict copy;
        copy.CopyFrom(params);
        (void)registry.DispatchRoute(target, method, 1, copy, type, reply, nullptr);
        for (const char* key : {"#fid", "#fileid", "#hid", "#pname"}) {
            const BencEntity* value = copy.Find(key);
            // A key the body already held may carry a value from there, so only keys added by the
            // dispatch are checked.
            if (value == nullptr || params.Find(key) != nullptr) continue;
            size_t len = 0;
            const char* bytes = value->GetStringBytes(&len);
            // For /api/v2/folders/ab12/files/7 the values ab12 and 7 both occur in the target. A
            // value that is not a string traps as well.
            if (bytes == nullptr || target.find(std::string(bytes, len)) == std::string::npos)
                __builtin_trap();
        }
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ApiParamsFuzzOne(data, size);
}
#endif
