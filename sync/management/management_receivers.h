// Where the management client hands what it does not handle itself: the
// server's policies, actions and their cancels, events and job-engine
// requests, and the uploader of history events. Each has a null form that
// logs what it was given and does nothing with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/util/benc_entity.h"

class ManagementMessageReceiver {
public:
    virtual ~ManagementMessageReceiver() = default;
    // The policy message itself (its "id" is the policy's id). True when
    // the policy was taken; the client stores it only then.
    virtual bool ApplyPolicy(const BencodedDict& policy) = 0;
    virtual void HandleAction(const BencodedDict& action) = 0;
    // The answer to send back; false when there is none.
    virtual bool HandleActionCancel(const BencodedDict& cancel, BencodedDict* reply) = 0;
    virtual void HandleEvent(const BencodedDict& event) = 0;
    virtual void HandleJobRequest(const BencodedDict& request) = 0;
};

class NullManagementMessageReceiver : public ManagementMessageReceiver {
public:
    bool ApplyPolicy(const BencodedDict& policy) override;
    void HandleAction(const BencodedDict& action) override;
    bool HandleActionCancel(const BencodedDict& cancel, BencodedDict* reply) override;
    void HandleEvent(const BencodedDict& event) override;
    void HandleJobRequest(const BencodedDict& request) override;
};

// Sends one message and asks for its delivery confirmation: the reply
// callback gets the confirmation's "data" (null when it has none), the
// timeout callback runs when none came in time.
using ManagementConfirmedSender =
    std::function<void(const BencodedDict& message, std::function<void(const BencodedDict*)> reply,
                       std::function<void()> timeout)>;

class ManagementEventsUploader {
public:
    virtual ~ManagementEventsUploader() = default;
    virtual void SetEventsServer(const std::string& url) = 0;
    virtual void SetEventsSender(ManagementConfirmedSender sender) = 0;
    // Ends the request under way, if any.
    virtual void CancelRequest() = 0;
    // A policy was applied: records are taken from now on, filtered anew.
    virtual void Start() = 0;
    // The core saves its state: so does the uploader its index.
    virtual void SaveMetadata() = 0;
    // What the status report tells of the records waiting for upload: the
    // wall time of the oldest (0 when none waits), how many wait, and the
    // seconds between uploads.
    virtual int64_t GetOldestEventTime() const = 0;
    virtual uint64_t GetCachedEventsCount() const = 0;
    virtual int64_t GetSendInterval() const = 0;
};

class NullManagementEventsUploader : public ManagementEventsUploader {
public:
    void SetEventsServer(const std::string& url) override;
    void SetEventsSender(ManagementConfirmedSender sender) override;
    void CancelRequest() override {}
    void Start() override {}
    void SaveMetadata() override {}
    int64_t GetOldestEventTime() const override { return 0; }
    uint64_t GetCachedEventsCount() const override { return 0; }
    int64_t GetSendInterval() const override { return 0; }
};
