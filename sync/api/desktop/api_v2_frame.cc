/*
 * Builds the replies of version-2 local API calls, from the loading gate to the final JSON. A
 * handler creates a V2Request, calls Begin and returns at once if that gives a status; otherwise
 * it fills the request's reply dictionary and ends with Finish or Succeed. Parameter errors travel
 * through one result variable that keeps the first failure. After Begin has returned 0 the core
 * exists and is loaded, so handlers can use core() without a null check.
 */
#include "sync/api/desktop/api_v2_frame.h"

#include <strings.h>

#include <vector>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/local_api.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"

namespace {

// Scratch bound of a decoded file id.
constexpr size_t kMaxFileIdBytes = 250000;

void CopyText(const BencodedDict& from, const char* from_key, BencodedDict& to,
              const char* to_key) {
    size_t len = 0;
    const BencEntity* value = from.Find(from_key);
    const char* bytes = value != nullptr ? value->GetStringBytes(&len) : nullptr;
    to.SetString(to_key, bytes != nullptr ? bytes : "", bytes != nullptr ? len : 0);
}

}  // namespace

int BeginV2Reply(const BencodedDict& params, BencodedDict& reply, std::string& content_type,
                 std::string& body, const ApiCore* core) {
    CopyText(params, "##PATH", reply, "path");
    CopyText(params, "##METHOD", reply, "method");
    if (core != nullptr && core->IsStateLoaded()) return 0;
    reply.SetInt64("status", 1);
    reply.SetText("message", "The application is currently loading.");
    SyncApiCommon::MakeJsonReply(body, reply, content_type);
    return 503;
}

void CheckV2Param(const char* name, int read_result, bool required, int& result,
                  BencodedDict& reply) {
    // The first error wins: a handler can check several parameters in a row and look at `result`
    // once at the end, and later failures do not overwrite the reply.
    if (result != 0) return;
    switch (read_result) {
        case kParamRead:
            return;
        case kParamWrongType:
        case kParamNotConverted:
            result = SyncApiCommon::SetInvalidValueError(reply, name);
            return;
        case kParamMissing:
            if (required) result = SyncApiCommon::SetMissingParameterError(reply, name);
            return;
        default:
            SOFT_ASSERT(false);
            SyncApiCommon::SetError(
                reply, 3, std::string("unknown error processing parameter '") + name + "'");
            result = 400;
            return;
    }
}

std::string DecodeV2FileId(const std::string& text) {
    // Four characters carry three bytes. The unpadded id "L2E" has 3 characters, so the bound is
    // 2, just enough for the path "/a".
    const size_t bound = text.size() * 3 / 4;
    if (bound + 1 >= kMaxFileIdBytes) return std::string();
    // The extra byte keeps the vector non-empty, so data() is a valid pointer even for an empty
    // text.
    std::vector<char> bytes(bound + 1);
    const int n = Base64Decode(bytes.data(), bound, text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) > bound) return std::string();
    std::string path(bytes.data(), static_cast<size_t>(n));
    return path.substr(0, path.find('\0'));
}

bool IsV2Put(const BencodedDict& params) {
    const BencEntity* method = params.Find("##METHOD");
    return method != nullptr && method->IsString() &&
           strcasecmp(method->GetText().c_str(), "PUT") == 0;
}

V2Request::V2Request(const char* operation, BencodedDict& params, std::string& content_type,
                     std::string& body, ApiConnection* connection)
    : params_(params), content_type_(content_type), body_(body), connection_(connection) {
    // One line per call: the detail log's.
    DebugLog(LOG_API | LOG_DETAIL3, "Dispatching %s", operation);
}

ApiCore* V2Request::core() const {
    return connection_ != nullptr ? &connection_->core() : nullptr;
}

int V2Request::Begin(const char* const* names, size_t count) {
    const int loading = BeginV2Reply(params_, reply_, content_type_, body_, core());
    // The loading reply is already rendered at this point, whereas a refused parameter has only
    // filled the reply and still needs Finish.
    if (loading != 0) return loading;
    const int refused = SyncApiCommon::CheckAllowedParams(names, count, params_, reply_);
    if (refused != 0) return Finish(refused);
    return 0;
}

int V2Request::Finish(int status) {
    SyncApiCommon::MakeJsonReply(body_, reply_, content_type_);
    return status;
}

int V2Request::Succeed(int status) {
    reply_.Erase("status");
    reply_.SetInt64("status", 0);
    return Finish(status);
}

// Calls BeginV2Reply directly instead of Begin, so parameter names are not checked here and a
// request with unknown ones also gets the 501.
int AnswerV2NotAvailable(const char* operation, BencodedDict& params, std::string& content_type,
                         std::string& body, ApiConnection* connection) {
    V2Request request(operation, params, content_type, body, connection);
    const int loading = BeginV2Reply(params, request.reply(), content_type, body, request.core());
    if (loading != 0) return loading;
    SyncApiCommon::SetError(request.reply(), 2, "not available");
    return request.Finish(501);
}
