// What every REST handler of the local API shares: the reply writer, the
// refusal of parameters a route does not know, the error replies with their
// fixed texts, and the typed readers that take one parameter out of a
// request's parameter dictionary.
//
// Pure functions over the dictionaries they are given; handlers call them on
// the core message thread, tests and the fuzzer on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"

// What a typed reader made of a parameter.
enum ParamReadResult : int {
    kParamRead = 0,
    kParamMissing = 1,
    // Present, of a type the reader does not take.
    kParamWrongType = 2,
    // Present as a text that does not convert.
    kParamNotConverted = 3,
};

namespace SyncApiCommon {

// The reply's JSON text, with the media type of every REST reply.
const std::string& MakeJsonReply(std::string& reply, const BencodedDict& dict,
                                 std::string& content_type);

// 0 when the request's parameters are acceptable; otherwise 400 with the
// invalid-parameter error naming the first unknown key. The keys "##PATH",
// "##METHOD" and "token" are always accepted.
int CheckAllowedParams(const char* const* names, size_t count, const BencodedDict& params,
                       BencodedDict& reply);

// Each writes "status" 2, "error" and "message" into the reply and returns
// the HTTP status named beside it.
int SetInvalidParameterError(BencodedDict& reply, const std::string& name);            // 400
int SetMissingParameterError(BencodedDict& reply, const std::string& name);            // 400
int SetInvalidValueError(BencodedDict& reply, const std::string& name);                // 400
int SetMissingOneOfError(BencodedDict& reply, const std::vector<std::string>& names);  // 400
int SetObjectNotFoundError(BencodedDict& reply, const std::string& id);                // 404
int SetNotFoundError(BencodedDict& reply, const std::string& key, const std::string& kind,
                     const std::string& value);  // 404
int SetAlreadyExistsError(BencodedDict& reply, const std::string& kind,
                          const std::string& value);  // 400
// The caller picks the HTTP status of these two.
void SetError(BencodedDict& reply, int32_t code, const std::string& message);
// `details`, when given, follows the code's text: what went wrong in this
// case.
void SetSyncError(BencodedDict& reply, SYNC_ERROR code, const std::string& details = std::string());

// The typed readers write `out` only when they answer kParamRead (the list
// readers append what they read before a bad element).
ParamReadResult ReadBool(const char* name, const BencodedDict& params, bool* out);
ParamReadResult ReadString(const char* name, const BencodedDict& params, std::string* out);
ParamReadResult ReadInt64(const char* name, const BencodedDict& params, int64_t* out);
ParamReadResult ReadUInt64(const char* name, const BencodedDict& params, uint64_t* out);
ParamReadResult ReadStringList(const char* name, const BencodedDict& params,
                               std::vector<std::string>* out);
ParamReadResult ReadInt64List(const char* name, const BencodedDict& params,
                              std::vector<int64_t>* out);

// 0 when missing, the length of a list, 1 for any other value.
size_t GetParamCount(const char* name, const BencodedDict& params);
// A string parameter (index 0) or the string at `index` of a list; null
// when there is none.
const char* GetParamText(const char* name, size_t index, const BencodedDict& params);
// "true" is true; "false" and, after a soft assertion, any other text false.
bool IsTrueText(const std::string& text);

}  // namespace SyncApiCommon
