// The job engine's requests and replies: the identity of a request (the
// JSON text of its "id" object), the base of every command object with the
// one path by which it replies, and the "cancel" command.
//
// A command replies once, with a value or an error; a value is kept in the
// response cache before it is sent, so a request the server repeats is
// answered again without running twice. Errors are never kept.
//
// Threads: the core message thread or a caller holding the core lock.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/core/sync_core_listener.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

class ExecuteScriptJob;
class FolderKey;
class SyncFolder;
class BaseTransfer;
struct GeneralSettings;

namespace HalvernCpu {

class ICache;
class AbstractRequest;

class RequestId {
public:
    RequestId() = default;
    // From an "id" object (a dictionary).
    explicit RequestId(const BencEntity& id);
    // From a key text; throws std::runtime_error when its first value is not
    // a JSON object.
    explicit RequestId(const std::string& key);

    const std::string& GetKey() const { return key_; }
    const std::string& GetJob() const { return job_; }
    const BencEntity& GetId() const { return id_; }

    bool operator==(const RequestId& other) const { return key_ == other.key_; }
    bool operator<(const RequestId& other) const { return key_ < other.key_; }

private:
    void Fill(const BencEntity& id);

    std::string key_;
    std::string job_;
    BencEntity id_;
};

using RunningRequests = std::vector<std::shared_ptr<AbstractRequest>>;

// The job's side towards its commands.
class ITaskCallback {
public:
    virtual ~ITaskCallback() = default;
    // Sends the reply and drops the request; `request` is empty for a reply
    // from the response cache.
    virtual void OnRequestCompleted(const std::shared_ptr<AbstractRequest>& request,
                                    const BencodedDict& reply) = 0;
    // Drops the request without a reply.
    virtual void RemoveRequest(const std::shared_ptr<AbstractRequest>& request) = 0;
    // Never null on return; throws when no folder can be had.
    virtual BaseTransfer* GetOrCreateFolder(const std::string& secret, const std::string& location,
                                            const std::function<void(BencodedDict&)>& customise,
                                            int* error) = 0;
    virtual BaseTransfer* FindFolderBySecret(const std::string& secret) = 0;
    virtual void RemoveFolder(BaseTransfer* folder) = 0;
    // Takes the job over (it may leave it in place when it cannot).
    virtual void LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) = 0;
    // Where successful replies are kept; null keeps none.
    virtual ICache* GetResponseCache() = 0;
    // Alive while the callback is: a reply read from the store later is
    // dropped once it expired. Null: the caller sees to it.
    virtual std::shared_ptr<const void> GetLifetime() const { return nullptr; }
    // The general settings of the job's core.
    virtual const GeneralSettings& GetGeneralSettings() const = 0;
};

// The folder's policy transfer has not arrived: the command waits for it.
class TransferPending : public std::runtime_error {
public:
    explicit TransferPending(std::shared_ptr<FolderKey> key)
        : std::runtime_error("Transfer policy is not available yet"), key_(std::move(key)) {}
    const std::shared_ptr<FolderKey>& GetKey() const { return key_; }

private:
    std::shared_ptr<FolderKey> key_;
};

class AbstractRequest : public SyncCoreListener,
                        public std::enable_shared_from_this<AbstractRequest> {
public:
    // The message's "id" must be an object (the dispatcher and the job see
    // to it).
    AbstractRequest(const BencodedDict& request, ITaskCallback* callback);
    ~AbstractRequest() override;

    // True: the request stays running and completes later.
    virtual bool Run(RunningRequests& running) = 0;
    // Default: dropped without a reply.
    virtual void Cancel(bool remove_folder);
    virtual AbstractRequest* ConflictsWith(const AbstractRequest& other);
    virtual AbstractRequest* SameTransferAs(const AbstractRequest& other);

    const RequestId& GetRequestId() const { return request_id_; }
    const BencodedDict& GetRequest() const { return request_; }

    // "value" = the text trimmed of white space at both ends, up to its
    // first zero byte; kept.
    void Complete(const std::string& text);
    // "value" = a copy of the value; kept.
    void Complete(const BencEntity& value);
    // A script's output: its first JSON value when it reads as JSON, else
    // its text trimmed; kept.
    void CompleteWithOutput(const ByteVector& output);
    // "error" = the text unchanged; not kept.
    void CompleteWithError(const std::string& text);

    // The value CompleteWithOutput replies for the bytes.
    static BencEntity ReadOutput(const ByteVector& output);
    static std::string Trim(const std::string& text);

protected:
    ITaskCallback* GetCallback() const { return callback_; }

private:
    void SendReply(const std::function<void(BencodedDict&)>& fill, bool cache);

    RequestId request_id_;
    ITaskCallback* callback_;
    BencodedDict request_;
};

// "cancel": cancels the running requests its "cancel" list names.
class CancelRequestsFunction : public AbstractRequest {
public:
    CancelRequestsFunction(const BencodedDict& request, ITaskCallback* callback)
        : AbstractRequest(request, callback) {}
    bool Run(RunningRequests& running) override;
    void Cancel(bool) override {}
};

}  // namespace HalvernCpu
