/*
 * Gives each request an identity taken from its "id" value and sends its replies through one
 * function. The Complete variants each hand SendReply a small lambda that adds one field to a
 * reply already carrying the request id; values go to the response cache before the callback gets
 * them, errors do not. The cancel command compares the same identities to find running requests
 * and leaves it to each one how it stops.
 */
#include "sync/jobs/job_engine_request.h"

#include <cstring>

#include "sync/jobs/job_engine_cache.h"
#include "sync/util/benc_json.h"

namespace HalvernCpu {

RequestId::RequestId(const BencEntity& id) {
    Fill(id);
}

RequestId::RequestId(const std::string& key) {
    BencJson parsed(key.data(), key.size());
    const BencodedList& result = parsed.GetResult();
    // An empty result list gives null here, so text that yields no value fails the same check as
    // broken JSON or a first value that is not an object.
    const BencEntity* first = result.GetCount() > 0 ? result.GetAt(0) : nullptr;
    if (!parsed.Succeeded() || first == nullptr || !first->IsDict())
        throw std::runtime_error("RequestId failed parsing json " + key);
    Fill(*first);
}

void RequestId::Fill(const BencEntity& id) {
    // The copy comes first: the key and the job are both read from id_, not from the caller's
    // entity.
    id_.CopyFrom(id);
    // The writer prints keys in sorted order: equal objects, equal keys.
    key_ = BencEntity::ToJsonString(id_);
    const BencodedDict* dict = id_.AsDict();
    const BencEntity* job = dict != nullptr ? dict->Find("job") : nullptr;
    // A missing or non-text "job" leaves job_ empty instead of failing, so an id without a job is
    // still usable as a key.
    job_ = job != nullptr && job->IsString() ? job->GetText() : std::string();
}

AbstractRequest::AbstractRequest(const BencodedDict& request, ITaskCallback* callback)
    : callback_(callback) {
    const BencEntity* id = request.Find("id");
    if (id != nullptr) request_id_ = RequestId(*id);
    request_.CopyFrom(request);
}

AbstractRequest::~AbstractRequest() = default;

void AbstractRequest::Cancel(bool) {
    // shared_from_this works only while a shared_ptr owns the request, so a command must be
    // created into one before it can be cancelled or can reply.
    callback_->RemoveRequest(shared_from_this());
}

AbstractRequest* AbstractRequest::ConflictsWith(const AbstractRequest&) {
    return nullptr;
}

AbstractRequest* AbstractRequest::SameTransferAs(const AbstractRequest&) {
    return nullptr;
}

std::string AbstractRequest::Trim(const std::string& text) {
    // Stored as a C string: it ends at its first zero byte.
    std::string value(text.c_str());
    const char* spaces = " \t\r\n";
    const size_t first = value.find_first_not_of(spaces);
    if (first == std::string::npos) return std::string();
    const size_t last = value.find_last_not_of(spaces);
    // For " \tok\n" the first kept index is 2 and the last is 3, so 3 - 2 + 1 = 2 characters
    // remain: "ok".
    return value.substr(first, last - first + 1);
}

void AbstractRequest::Complete(const std::string& text) {
    const std::string value = Trim(text);
    SendReply([&value](BencodedDict& reply) { reply.SetText("value", value); }, true);
}

void AbstractRequest::Complete(const BencEntity& value) {
    SendReply([&value](BencodedDict& reply) { reply.InsertCopy("value", value); }, true);
}

BencEntity AbstractRequest::ReadOutput(const ByteVector& output) {
    const char* text = reinterpret_cast<const char*>(output.data());
    const size_t size = output.size();
    BencEntity value;
    if (size > 0) {
        BencJson parsed(text, size);
        const BencodedList& result = parsed.GetResult();
        // Output that parses but holds no value is treated like output that is not JSON and goes
        // on to the text path below.
        if (parsed.Succeeded() && result.GetCount() > 0 && result.GetAt(0) != nullptr) {
            value.CopyFrom(*result.GetAt(0));
            return value;
        }
    }
    // Output bytes need not end in a zero, so the scan is bounded by their size; the size test
    // also keeps a null data pointer away from strnlen.
    const size_t length = size > 0 ? strnlen(text, size) : 0;
    const std::string trimmed = Trim(std::string(text != nullptr ? text : "", length));
    value = BencEntity(trimmed.c_str(), trimmed.size());
    return value;
}

void AbstractRequest::CompleteWithOutput(const ByteVector& output) {
    const BencEntity value = ReadOutput(output);
    Complete(value);
}

void AbstractRequest::CompleteWithError(const std::string& text) {
    SendReply([&text](BencodedDict& reply) { reply.SetString("error", text.data(), text.size()); },
              false);
}

void AbstractRequest::SendReply(const std::function<void(BencodedDict&)>& fill, bool cache) {
    BencodedDict reply;
    reply.InsertCopy("reqId", request_id_.GetId());
    fill(reply);
    if (cache) {
        if (ICache* store = callback_->GetResponseCache()) store->Put(request_id_, reply);
    }
    // The callback may drop the last other owner of this request.
    std::shared_ptr<AbstractRequest> self = shared_from_this();
    callback_->OnRequestCompleted(self, reply);
}

bool CancelRequestsFunction::Run(RunningRequests& running) {
    const BencodedList* list = GetRequest().GetList("cancel");
    if (list == nullptr) throw std::runtime_error("cancel function is incorrectly formatted");
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencEntity* item = list->GetAt(i);
        // The list is checked as it is walked: the ids before a malformed item have been handled
        // by the time this throws.
        if (item == nullptr || !item->IsDict())
            throw std::runtime_error("cancel function is incorrectly formatted");
        const RequestId id(*item);
        // A snapshot: a cancelled request leaves the running list.
        const RunningRequests snapshot = running;
        for (const std::shared_ptr<AbstractRequest>& request : snapshot) {
            if (request && request->GetRequestId() == id) {
                request->Cancel(true);
                // One id cancels at most one request. An id that matches nothing is passed over,
                // and the command still replies "ok".
                break;
            }
        }
    }
    Complete(std::string("ok"));
    // The reply has gone out already, so the command must not stay in the running list.
    return false;
}

}  // namespace HalvernCpu
