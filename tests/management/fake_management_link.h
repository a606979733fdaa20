// A management connection inside the test: what the client sends is kept
// as text, and the test plays the server's part by calling the client's
// link events itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/management/management_link.h"
#include "tests/support/mini_json.h"

namespace management_test {

// The connector and the link share one record, so a test can still read what was sent, and whether
// the link was closed, after the client has destroyed its link.
struct FakeLinkRecord {
    ManagementLinkRequest request;
    std::vector<std::string> sent;
    bool closed = false;
    uint32_t timeout = 0;
    int64_t last_send = 0;
    std::shared_ptr<ByteVector> peer_fingerprint;
};

class FakeLink : public ManagementLink {
public:
    FakeLink(std::shared_ptr<FakeLinkRecord> record, const int64_t* now)
        : record_(std::move(record)), now_(now) {}
    void Send(const std::string& payload) override {
        // The clock is read through the pointer at each send, so a test moves the send time by
        // changing its own variable, which must outlive the link.
        record_->sent.push_back(payload);
        record_->last_send = *now_;
    }
    void Close() override { record_->closed = true; }
    void SetTimeout(uint32_t seconds) override { record_->timeout = seconds; }
    int64_t GetLastSendTime() const override { return record_->last_send; }
    std::shared_ptr<ByteVector> GetPeerFingerprint() const override {
        return record_->peer_fingerprint;
    }
    SockAddr GetLocalAddress() const override { return SockAddr(); }
    SockAddr GetRemoteAddress() const override {
        bool ok = false;
        return SockAddr::Parse("127.0.0.1:8444", &ok);
    }

private:
    std::shared_ptr<FakeLinkRecord> record_;
    const int64_t* now_;
};

class FakeConnector : public ManagementConnector {
public:
    explicit FakeConnector(const int64_t* now) : now_(now) {}
    std::unique_ptr<ManagementLink> Open(const ManagementLinkRequest& request,
                                         ManagementLinkEvents* events) override {
        // The events pointer is kept even when the open is refused, so a test can still reach the
        // client's handler. A refusal adds no record and leaves current pointing at the link
        // opened before, if there was one.
        events_ = events;
        if (refuse) return nullptr;
        auto record = std::make_shared<FakeLinkRecord>();
        record->request = request;
        record->peer_fingerprint = server_fingerprint;
        links.push_back(record);
        auto link = std::make_unique<FakeLink>(record, now_);
        // Ownership goes to the caller and this raw pointer only observes, so it dangles once the
        // client drops the link. The record in links stays usable.
        current = link.get();
        return link;
    }
    // The sent messages of the newest link, parsed.
    std::vector<minijson::Value> Sent() const {
        std::vector<minijson::Value> parsed;
        if (links.empty()) return parsed;
        for (const std::string& text : links.back()->sent) {
            minijson::Value value;
            // Text that does not parse is left out, so an index here can differ from the index in
            // the record's sent list.
            if (minijson::Parse(text, &value)) parsed.push_back(value);
        }
        return parsed;
    }
    std::vector<std::string> SentTypes() const {
        std::vector<std::string> types;
        for (const minijson::Value& value : Sent()) types.push_back(value["m"].text);
        return types;
    }

    std::vector<std::shared_ptr<FakeLinkRecord>> links;
    ManagementLink* current = nullptr;
    ManagementLinkEvents* events_ = nullptr;
    // Each record opened shares this object instead of copying it. Assign a new pointer before
    // Open to give the next link another fingerprint; links already opened keep the old one.
    std::shared_ptr<ByteVector> server_fingerprint =
        std::make_shared<ByteVector>(ByteVector(32, 0xAB));
    bool refuse = false;

private:
    const int64_t* now_;
};

}  // namespace management_test
