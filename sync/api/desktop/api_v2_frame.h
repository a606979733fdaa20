// The frame every version-2 handler of the local API follows: the reply
// envelope ("path", "method", "status", "data" or "error" and "message"),
// the core lock held to the end, the gate that answers while the core is
// still loading, the refusal of unknown parameters, the rule that turns a
// parameter reader's result into an error reply, and the JSON rendering.
//
// Threads: core message thread (handlers run there).
#pragma once

#include <cstddef>
#include <string>

#include "sync/api/desktop/sync_api_common.h"
#include "sync/core/core_lock.h"
#include "sync/util/benc_entity.h"

class ApiCore;
class ApiConnection;

// 0 to go on; 503 after rendering the loading reply. Copies "##PATH" and
// "##METHOD" into the reply first. A null core is one still loading.
int BeginV2Reply(const BencodedDict& params, BencodedDict& reply, std::string& content_type,
                 std::string& body, const ApiCore* core);

// Turns a reader's result into the request's first error: a wrong type or
// form is an invalid value, a missing required parameter is missing.
void CheckV2Param(const char* name, int read_result, bool required, int& result,
                  BencodedDict& reply);

// The folder-relative path a file id names (URL-safe Base64 of the path),
// up to its first zero byte; empty when it does not decode.
std::string DecodeV2FileId(const std::string& text);

// Whether the request is a PUT (every parameter of the route required).
bool IsV2Put(const BencodedDict& params);

// One handler's run: logs "Dispatching <operation>", holds the core lock,
// and renders the reply when the handler finishes.
class V2Request {
public:
    V2Request(const char* operation, BencodedDict& params, std::string& content_type,
              std::string& body, ApiConnection* connection);
    V2Request(const V2Request&) = delete;
    V2Request& operator=(const V2Request&) = delete;

    // The loading gate and the unknown-parameter check: 0 to go on, or the
    // status of the reply they rendered.
    int Begin(const char* const* names, size_t count);
    // Renders the reply and returns `status`.
    int Finish(int status);
    // Success: "status" 0 and, when given, "data".
    int Succeed(int status);

    BencodedDict& params() { return params_; }
    BencodedDict& reply() { return reply_; }
    ApiConnection* connection() const { return connection_; }
    ApiCore* core() const;

private:
    CoreLock lock_;
    BencodedDict& params_;
    std::string& content_type_;
    std::string& body_;
    ApiConnection* connection_;
    BencodedDict reply_;
};

// The answer of a route whose work this program does not offer yet: the
// loading gate, then error 2 "not available" with HTTP 501.
int AnswerV2NotAvailable(const char* operation, BencodedDict& params, std::string& content_type,
                         std::string& body, ApiConnection* connection);
