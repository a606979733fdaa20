// Feeds arbitrary bytes to the command-style API: the first line names the
// command, the rest is a JSON object of its parameters (texts, lists and
// numbers alike, as a repeated query name or a stray type arrives). The
// command runs against a core that holds nothing, so every parameter check,
// the folder lookup and the JSON readers are walked. Nothing may crash, a
// reply is always JSON, and an error code comes with no reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/api/desktop/sync_api.h"
#include "sync/util/benc_json.h"

int ApiCommandsFuzzOne(const uint8_t* data, size_t size) {
    static SyncApi* const api = new SyncApi(std::make_shared<NullApiCore>());
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    const std::string name = input.substr(0, end);
    const std::string body = end == std::string::npos ? std::string() : input.substr(end + 1);
    // Ending the program is nothing a fuzz run may ask.
    if (name == "shutdown") return 0;
    BencodedDict params;
    BencJson json(body.data(), body.size());
    if (const BencodedDict* dict = json.GetResultDict()) params.CopyFrom(*dict);
    std::string reply;
    const int code = api->Dispatch(name, params, &reply);
    if (code != 0) {
        if (!reply.empty()) __builtin_trap();
        (void)api->GetErrorMessage(code, name);
        return 0;
    }
    BencJson check(reply.data(), reply.size());
    if (!check.Succeeded()) __builtin_trap();
    (void)api->ChangesState(name);
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ApiCommandsFuzzOne(data, size);
}
#endif
