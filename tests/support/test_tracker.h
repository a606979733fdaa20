// The project's test tracker: reads framed bencoded requests (a 4-byte
// big-endian length, then the dictionary; length 0 is a keep-alive),
// remembers each device that asked for a folder ("share") with the address
// it came from, and answers every "get_peers" with the other devices of
// that folder:
//   {"share": id, "peers": [{"p", "lp", "up", "tcp_list", "utp_list", "la",
//    "la_list"}]}
// and sends the same to the devices already known when a new one asks.
// where "tcp_list" and "utp_list" hold the address the device's connection
// came from. It can be told to stop answering, and to send a raw frame.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/mini_bencode.h"
#include "tests/support/test_tcp_server.h"

namespace testserver {

class TestTracker : public TcpServer {
public:
    struct Request {
        minibenc::Value message;
        std::string from_ip;
    };

    ~TestTracker() override { Stop(); }

    void SetAnswering(bool answering) {
        std::lock_guard<std::mutex> hold(mutex_);
        answering_ = answering;
    }
    // Also sent in every answer when not 0.
    void SetTime(int64_t time) {
        std::lock_guard<std::mutex> hold(mutex_);
        time_ = time;
    }
    std::vector<Request> Requests() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }
    size_t RequestCount() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_.size();
    }
    size_t KeepAlives() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return keep_alives_;
    }
    size_t CorruptFrames() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return corrupt_;
    }
    // Frames the payload and sends it on every open connection.
    void SendToAll(const std::string& payload) {
        for (int fd : Connections()) Send(fd, Frame(payload));
    }
    static std::string Frame(const std::string& payload) {
        std::string out;
        const auto length = static_cast<uint32_t>(payload.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(length >> shift));
        return out + payload;
    }
    static std::string Compact(const std::string& ip, uint16_t port) {
        in_addr address = {};
        inet_pton(AF_INET, ip.c_str(), &address);
        std::string out(reinterpret_cast<const char*>(&address), 4);
        out.push_back(static_cast<char>(port >> 8));
        out.push_back(static_cast<char>(port));
        return out;
    }

protected:
    void OnData(int fd, Peer& peer) override {
        while (peer.unread.size() >= 4) {
            uint32_t length = 0;
            for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(peer.unread[i]);
            if (peer.unread.size() < 4 + length) return;
            const std::string payload = peer.unread.substr(4, length);
            peer.unread.erase(0, 4 + length);
            if (length == 0) {
                ++keep_alives_;
                continue;
            }
            minibenc::Value message;
            if (!minibenc::Decode(payload, &message) || message.kind != minibenc::Value::kDict) {
                ++corrupt_;
                continue;
            }
            requests_.push_back({message, peer.ip});
            if (message.StrOf("m") == "get_peers") Answer(fd, peer, message);
        }
    }

private:
    struct Device {
        std::string ip;
        minibenc::Value request;
        int fd = -1;
    };

    void Answer(int fd, const Peer& peer, const minibenc::Value& request) {
        const std::string share = request.StrOf("share");
        const std::string id = request.StrOf("peer");
        const bool known = devices_[share].count(id) != 0;
        devices_[share][id] = {peer.ip, request, fd};
        if (!answering_) return;
        Send(fd, Frame(minibenc::Encode(PeersFor(share, id))));
        // The devices that asked before hear of a new one at once, rather
        // than with their next request minutes later.
        if (known) return;
        for (const auto& [other, device] : devices_[share])
            if (other != id) Send(device.fd, Frame(minibenc::Encode(PeersFor(share, other))));
    }

    minibenc::Value PeersFor(const std::string& share, const std::string& id) {
        minibenc::Value reply = minibenc::Value::Dict();
        reply.dict["share"] = minibenc::Value::Str(share);
        if (time_ != 0) reply.dict["time"] = minibenc::Value::Int(time_);
        minibenc::Value peers = minibenc::Value::List();
        for (const auto& [other, device] : devices_[share]) {
            if (other == id) continue;
            minibenc::Value entry = minibenc::Value::Dict();
            entry.dict["p"] = minibenc::Value::Str(other);
            const int64_t lp = device.request.IntOf("lp");
            const int64_t up = device.request.IntOf("up");
            entry.dict["lp"] = minibenc::Value::Int(lp);
            entry.dict["up"] = minibenc::Value::Int(up);
            minibenc::Value tcp = minibenc::Value::List();
            tcp.list.push_back(minibenc::Value::Str(Compact(device.ip, static_cast<uint16_t>(lp))));
            entry.dict["tcp_list"] = tcp;
            if (up != 0) {
                minibenc::Value utp = minibenc::Value::List();
                utp.list.push_back(
                    minibenc::Value::Str(Compact(device.ip, static_cast<uint16_t>(up))));
                entry.dict["utp_list"] = utp;
            }
            for (const char* key : {"la", "la_list"})
                if (const minibenc::Value* value = device.request.Get(key))
                    entry.dict[key] = *value;
            peers.list.push_back(entry);
        }
        reply.dict["peers"] = peers;
        return reply;
    }

    bool answering_ = true;
    int64_t time_ = 0;
    std::vector<Request> requests_;
    size_t keep_alives_ = 0;
    size_t corrupt_ = 0;
    // share -> peer id -> device
    std::map<std::string, std::map<std::string, Device>> devices_;
};

}  // namespace testserver
