// Records the traffic of two parties as the seeds of the targets that take a
// conversation: both sides are the system's own classes talking to each
// other, and what one side receives is written in the target's input form.
// Keys and clocks are fixed: a new recording writes the same bytes, but for
// what the system draws at random (a tunnel's stream ids).
//
// Run from the fuzz build: fuzz_record_traffic <source tree>/fuzz/seeds
// [target...]. It replaces only the seed folders of the targets it records
// (those named, or all of them); the invitation target's also replaces
// "invitation_fixture.inc", the invited device's identity, made anew.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/invitation_fixture.h"
#include "fuzz/support/merge_fixture.h"
#include "fuzz/support/metadata_fixture.h"
#include "fuzz/support/scratch.h"
#include "fuzz/support/seed_writer.h"
#include "sync/core/run_context.h"
#include "sync/discovery/relay_connection.h"
#include "sync/discovery/sync_message_socket.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/folder_status/availability_info.h"
#include "sync/fs/availability_records.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/net/sync_packet.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/master_invite.h"
#include "sync/transfer/peer_message_connection.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"
#include "sync/utp/utp1_context.h"
#include "sync/utp/utp2_context.h"
#include "sync/utp/utp3_socket.h"
#include "tests/mocks/fake_access_request_host.h"
#include "tests/mocks/fake_folder.h"
#include "tests/net/pipe_test_support.h"
#include "tests/utp/utp3_link.h"
#include "tests/utp/utp_engine_link.h"

namespace {

// ---- merges ------------------------------------------------------------------

// One whole merge of the target's device with the peer: the messages the
// target's device received. `tamper` may change a message to it.
std::vector<BencodedDict> MergeMessages(bool own_master,
                                        const std::function<void(BencodedDict&, int)>& tamper) {
    using fuzz_merge::Own;
    using fuzz_merge::Peer;
    SetCachedWallSeconds(fuzz_merge::kNow);
    auto own_tree = Own().NewTree();
    auto peer_tree = Peer().NewTree();
    auto own = Own().NewMerge(own_tree.get(), own_master, Peer().device());
    auto peer = Peer().NewMerge(peer_tree.get(), !own_master, Own().device());
    std::vector<BencodedDict> received;
    BencodedDict message;
    (own_master ? own : peer)->WriteInitialRequest(message);
    bool to_own = !own_master;
    for (int step = 0; step < 1000 && message.Find("m"); ++step) {
        if (to_own) {
            if (tamper) tamper(message, static_cast<int>(received.size()));
            received.emplace_back();
            received.back().CopyFrom(message);
        }
        SyncFolderMergeController& receiver = to_own ? *own : *peer;
        const BencodedDict wire(BencEntity::SerializeToByteVector(message));
        BencodedDict reply;
        const bool go_on = receiver.ProcessRemoteMessage(wire, reply, nullptr, nullptr);
        (to_own ? Own() : Peer()).TakeTaken();
        if (!go_on) break;
        message = std::move(reply);
        to_own = !to_own;
    }
    if (received.size() < 2) Seeds::Fail("a merge ended at once");
    return received;
}

// The merge target's form: the role, then each message.
std::string Text(const ByteVector& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string RecordMerge(bool own_master,
                        const std::function<void(BencodedDict&, int)>& tamper = nullptr) {
    fuzz_input::Writer seed;
    seed.Byte(own_master ? 1 : 0);
    for (const BencodedDict& message : MergeMessages(own_master, tamper))
        seed.Value(message.SerializeToString());
    return seed.Bytes();
}

void Merges(Seeds& seeds) {
    seeds.Target("merge_fuzz");
    seeds.Put("slave.merge", RecordMerge(false));
    seeds.Put("master.merge", RecordMerge(true));
    // The peer claims the tree state of a hash this device recorded: the
    // answer comes from the history of states.
    seeds.Put("slave-stale-hash.merge", RecordMerge(false, [](BencodedDict& message, int) {
                  if (message.GetText("m") == "get_root")
                      message.SetByteVector("hash", fuzz_merge::Own().NewTree()->GetTreeHash());
              }));
}

// ---- tunnels -----------------------------------------------------------------

// One side of a tunnel between two devices, its stack's bottom recording
// what it writes.
struct TunnelEnd {
    TunnelEnd(pipetest::TaskQueue& thread, const PeerID& local, const PeerID& remote,
              uint32_t version)
        : config(thread.MakeConfig()) {
        config->AddTimer = [](std::shared_ptr<ThreadTimer>) {};
        bottom = new pipetest::RecordingBottom();
        bottom->Report(DataPipe::OPEN);
        tunnel = new TunnelConnection(config, context, remote, local, version, 0, SockAddr());
        tunnel->SetLower(bottom);
        tunnel->SetIncomingStreamCallback(
            [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                accepted.push_back(stream);
            });
    }
    // What it wrote since the last call.
    std::string Fresh() {
        const std::string all = bottom->Written();
        std::string fresh = all.substr(read);
        read = all.size();
        return fresh;
    }
    std::shared_ptr<TunnelledSocket> Open() {
        auto stream = std::make_shared<TunnelledSocket>(config, context);
        if (!tunnel->OpenStream(stream)) Seeds::Fail("no stream opened");
        return stream;
    }

    std::shared_ptr<DataPipeThreadConfig> config;
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    pipetest::RecordingBottom* bottom = nullptr;
    TunnelConnection* tunnel = nullptr;
    std::vector<std::shared_ptr<TunnelledSocket>> accepted;
    size_t read = 0;
};

// Carries what each end wrote to the other until both are quiet; what
// reached `own` is appended to `seed`.
void Pump(pipetest::TaskQueue& thread, TunnelEnd& own, TunnelEnd& other, std::string& seed) {
    for (int round = 0; round < 20; ++round) {
        thread.RunAll();
        const std::string to_other = own.Fresh();
        const std::string to_own = other.Fresh();
        if (to_other.empty() && to_own.empty()) return;
        if (!to_other.empty()) other.bottom->Send(to_other);
        if (!to_own.empty()) {
            seed += to_own;
            own.bottom->Send(to_own);
        }
    }
}

void SendText(TunnelledSocket& stream, const std::string& text) {
    ArenaSpan span = stream.AllocateSpan(text.size());
    memcpy(span.data(), text.data(), text.size());
    stream.Send(std::move(span));
}

// The tunnel target's device (0x20) and a peer (0x30) talk: the peer accepts
// the device's stream and answers on it, opens streams of its own, sends on
// them and closes one. The seed is what reached the device, behind the
// target's first byte.
std::string RecordTunnel(bool v2, uint8_t piece_choice, size_t big) {
    pipetest::TaskQueue thread;
    PeerID device, peer;
    device.bytes[0] = 0x20;
    device.bytes[19] = 7;
    peer.bytes[0] = 0x30;
    peer.bytes[19] = 7;
    const uint32_t version = v2 ? 0x02060000 : 0x02050003;
    TunnelEnd own(thread, device, peer, version);
    TunnelEnd other(thread, peer, device, version);
    std::string seed(1, static_cast<char>((piece_choice << 1) | (v2 ? 1 : 0)));
    auto pump = [&] { Pump(thread, own, other, seed); };
    auto mine = own.Open();
    SendText(*mine, "d1:m2:ide");
    pump();
    if (other.accepted.empty()) Seeds::Fail("the peer accepted no stream");
    SendText(*other.accepted[0], "d1:m2:id4:time10:1700000000e");
    auto first = other.Open();
    auto second = other.Open();
    SendText(*first, "hello");
    SendText(*second, std::string(big, 'x'));
    pump();
    first->Close();
    pump();
    SendText(*second, "tail");
    pump();
    for (TunnelEnd* end : {&own, &other}) {
        end->tunnel->Close();
        pipetest::StopAndDelete(end->tunnel, [&thread] { thread.RunAll(); });
    }
    thread.RunAll();
    return seed;
}

// ---- a folder's messages -------------------------------------------------------

// The folder target's peer (device 2) opens message connections to the
// folder's device (1) over a tunnel, as a device that starts a merge does:
// its "id", then the messages of a merge as master; a notification of its
// state; and the notice of a refused signature. Each connection sends
// through the system's own message connection.
std::string RecordFolderMessages(uint8_t piece_choice, bool with_merge, bool with_notices) {
    pipetest::TaskQueue thread;
    PeerID device = fuzz_merge::DeviceId(1);
    PeerID peer = fuzz_merge::DeviceId(2);
    TunnelEnd own(thread, device, peer, 0x02070000);
    TunnelEnd other(thread, peer, device, 0x02070000);
    std::string seed(1, static_cast<char>(piece_choice));
    auto pump = [&] { Pump(thread, own, other, seed); };
    std::vector<std::shared_ptr<PeerMessageConnection>> connections;
    auto connect = [&] {
        auto connection = std::make_shared<PeerMessageConnection>(nullptr, nullptr, "seed");
        connection->AcceptIncoming(other.Open());
        connections.push_back(connection);
        return connection;
    };
    if (with_merge) {
        auto merge = connect();
        BencodedDict id;
        id.SetText("m", "id");
        id.SetString("peer", reinterpret_cast<const char*>(peer.bytes), PeerID::kSize);
        id.SetText("name", "peer device");
        id.SetText("v", "3.1.2");
        id.SetByteVector("share", fuzz_merge::Peer().key()->GetId());
        id.Insert("tags", BencodedList());
        merge->SendMessage(id);
        for (const BencodedDict& message : MergeMessages(false, nullptr))
            merge->SendMessage(message);
        pump();
    }
    if (with_notices) {
        BencodedDict notify;
        notify.SetText("m", "state_notify");
        notify.SetByteVector("tree_hash", fuzz_merge::Peer().NewTree()->GetTreeHash());
        notify.SetByteVector("have_pieces_hash", ByteVector(20, 0x11));
        connect()->SendMessage(notify);
        BencodedDict notice;
        notice.SetText("m", "bad_signature");
        notice.SetText("f", "docs/a.txt");
        connect()->SendMessage(notice);
        pump();
    }
    for (auto& connection : connections) connection->Close();
    pump();
    for (TunnelEnd* end : {&own, &other}) {
        end->tunnel->Close();
        pipetest::StopAndDelete(end->tunnel, [&thread] { thread.RunAll(); });
    }
    thread.RunAll();
    return seed;
}

void FolderMessages(Seeds& seeds) {
    seeds.Target("folder_messages_fuzz");
    seeds.Put("merge-whole.folder", RecordFolderMessages(255, true, false));
    seeds.Put("merge-pieces.folder", RecordFolderMessages(3, true, false));
    seeds.Put("notices.folder", RecordFolderMessages(255, false, true));
}

// ---- the stream engine's datagrams ---------------------------------------------

// The uTP target's side (port 1000) and a peer (port 2000) of one of the
// first two generations on one link: the side connects and sends 3000 bytes
// as the target's does, or listens; the peer accepts or connects and sends
// its own. The seed is each datagram the peer sent the side.
std::string RecordCallbackEngine(int generation, bool side_connects) {
    const utp_test::CallbackIndexes indexes =
        generation == 0 ? utp_test::kUtp1Indexes : utp_test::kUtp2Indexes;
    const int32_t on_accept = generation == 0 ? static_cast<int32_t>(UTP_ON_ACCEPT)
                                              : static_cast<int32_t>(UTP2_ON_ACCEPT);
    auto make = [](int generation) -> std::unique_ptr<UtpContext> {
        if (generation == 0) return Utp1::UTPContext::Create();
        return Utp2::UTP2Context::Create();
    };
    // A link each, which the recording joins: each side draws its random
    // numbers from a link of its own, so that the target's side, alone on
    // its link, draws what it drew here.
    utp_test::Link side_link;
    utp_test::Link peer_link;
    std::unique_ptr<UtpContext> side = make(generation);
    std::unique_ptr<UtpContext> peer = make(generation);
    side_link.Attach(side.get(), 1000, indexes);
    peer_link.Attach(peer.get(), 2000, indexes);
    // Each connected socket sends once it may: the side 3000 bytes when it
    // connected (as the target's does), the peer 2500.
    std::set<UtpSocket*> written;
    UtpSocket* side_socket = nullptr;
    auto on_state = [&written, &side_socket](UtpCallbackArgs& args) -> uint64_t {
        if (args.socket == nullptr || written.count(args.socket) != 0 ||
            (args.value != UTP_STATE_CONNECT && args.value != UTP_STATE_WRITABLE))
            return 0;
        const std::string data(args.socket == side_socket ? 3000 : 2500,
                               args.socket == side_socket ? 'h' : 'r');
        if (args.socket->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()) > 0)
            written.insert(args.socket);
        return 0;
    };
    side->SetCallback(on_accept, [](UtpCallbackArgs&) -> uint64_t { return 0; });
    // An accepted socket sends once the connection settled.
    std::vector<UtpSocket*> accepted;
    peer->SetCallback(on_accept, [&accepted](UtpCallbackArgs& args) -> uint64_t {
        accepted.push_back(args.socket);
        return 0;
    });
    for (UtpContext* context : {side.get(), peer.get()})
        context->SetCallback(UTP_ON_STATE_CHANGE, on_state);
    if (side_connects) {
        side_socket = side->CreateSocket();
        const sockaddr_in to = utp_test::LoopbackAddress(2000);
        side_socket->Connect(reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
        UtpSocket* socket = peer->CreateSocket();
        const sockaddr_in to = utp_test::LoopbackAddress(1000);
        socket->Connect(reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    fuzz_input::Writer seed;
    seed.Byte(static_cast<uint8_t>(generation | (side_connects ? 4 : 0)));
    size_t from_side = 0;
    size_t from_peer = 0;
    for (int step = 0; step < 300; ++step) {
        side_link.Step(1000);
        peer_link.Step(1000);
        if (step == 30) {
            for (UtpSocket* socket : accepted) {
                UtpCallbackArgs args;
                args.socket = socket;
                args.value = UTP_STATE_WRITABLE;
                on_state(args);
            }
        }
        const std::vector<utp_test::Datagram>& to_peer = side_link.SentBy(1000);
        for (; from_side < to_peer.size(); ++from_side)
            peer_link.Inject(2000, 1000, to_peer[from_side].bytes);
        const std::vector<utp_test::Datagram>& to_side = peer_link.SentBy(2000);
        for (; from_peer < to_side.size(); ++from_peer) {
            const std::vector<uint8_t>& bytes = to_side[from_peer].bytes;
            seed.Value(std::string(bytes.begin(), bytes.end()));
            side_link.Inject(1000, 2000, bytes);
        }
    }
    side.reset();
    peer.reset();
    return seed.Bytes();
}

// The same with two endpoints of the third generation; the peer sends 2500
// bytes either way. With `threads`, for the target's context whose threads
// read and deliver the datagrams.
std::string RecordThirdGeneration(bool side_connects, bool threads = false) {
    utp3_test::Link link;
    utp3_test::Endpoint side(&link, 1000);
    utp3_test::Endpoint peer(&link, 2000);
    link.Attach(&side);
    link.Attach(&peer);
    auto events = std::make_shared<utp3_test::Recorder>();
    std::vector<uint8_t> reply(2500);
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = utp3_test::Recorder::Pattern(i);
    std::shared_ptr<Utp3::ISocket> sender;
    std::shared_ptr<Utp3::Socket> kept;
    if (side_connects) {
        kept = side.Open(peer.address(), 4660);
        kept->SetEventHandler(events);
        auto listener = peer.Listener();
        listener->SetEventHandler(events);
        events->on_accept = [&](const std::shared_ptr<Utp3::ISocket>& socket) {
            socket->SetEventHandler(events);
            sender = socket;
        };
        kept->Connect(peer.address());
        for (int step = 0; step < 50 && !sender; ++step) link.Step();
        if (!sender) Seeds::Fail("no third-generation connection");
        for (int step = 0; step < 50; ++step) link.Step();
    } else {
        auto listener = side.Listener();
        listener->SetEventHandler(events);
        auto socket = peer.Open(side.address(), 4660);
        socket->SetEventHandler(events);
        socket->Connect(side.address());
        kept = listener;
        sender = socket;
        for (int step = 0; step < 50; ++step) link.Step();
    }
    sender->Write(Utp3::UserData{reply.data(), reply.size()});
    for (int step = 0; step < 300; ++step) link.Step();
    // The recorder holds the accepted sockets, which hold the recorder.
    events->on_accept = nullptr;
    events->accepted.clear();
    sender.reset();
    fuzz_input::Writer seed;
    seed.Byte(static_cast<uint8_t>((threads ? 3 : 2) | (side_connects ? 4 : 0)));
    size_t count = 0;
    for (const auto& datagram : link.sent()) {
        if (datagram.to != side.address()) continue;
        seed.Value(std::string(datagram.bytes.begin(), datagram.bytes.end()));
        // A connection is accepted only at the tick after its first
        // datagram; the rest arrive sixteen to a round, so that a round's
        // wait for the threads is paid a few times an input only.
        if (threads && count++ % 16 == 0) seed.Value("");
    }
    return seed.Bytes();
}

void Datagrams(Seeds& seeds) {
    seeds.Target("utp_fuzz");
    seeds.Put("utp1-connects.utp", RecordCallbackEngine(0, true));
    seeds.Put("utp1-listens.utp", RecordCallbackEngine(0, false));
    seeds.Put("utp2-connects.utp", RecordCallbackEngine(1, true));
    seeds.Put("utp2-listens.utp", RecordCallbackEngine(1, false));
    seeds.Put("utp3-connects.utp", RecordThirdGeneration(true));
    seeds.Put("utp3-listens.utp", RecordThirdGeneration(false));
    seeds.Put("utp3-threads-connects.utp", RecordThirdGeneration(true, true));
    seeds.Put("utp3-threads-listens.utp", RecordThirdGeneration(false, true));
}

// ---- availability records -----------------------------------------------------

// The records of every version that a device with the availability target's
// tree writes for its peers.
void AvailabilityRecords(Seeds& seeds) {
    seeds.Target("availability_fuzz");
    auto tree = fuzz_merge::Own().NewTree();
    for (int version = 1; version <= 4; ++version) {
        std::unique_ptr<AvailabilityInfo> record = BuildAvailabilityInfo(version, *tree, nullptr);
        if (!record) Seeds::Fail("no availability record");
        const ByteVector& bits = record->GetData();
        std::string seed(1, static_cast<char>(version));
        seed.append(reinterpret_cast<const char*>(bits.data()), bits.size());
        seeds.Put("v" + std::to_string(version) + ".avail", seed);
    }
}

// ---- the router's answers ------------------------------------------------------

// NAT-PMP replies as a gateway sends them (RFC 6886: version 0, op 128 plus
// the request's, result, seconds since the gateway's start, then the
// external address or the mapping's ports and lifetime), and a UPnP
// gateway's device description as routers serve it. Neither has a server in
// this system to record from: they are written from the formats.
std::string Be(uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// A gateway's device description as routers serve it, at `host`, port 5000:
// an IP connection service with its control point there and a PPP one.
std::string GatewayDescription(const std::string& host) {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion>"
           "<URLBase>http://" +
           host +
           ":5000</URLBase><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<friendlyName>Home Router</friendlyName><manufacturer>Maker</manufacturer>"
           "<modelName>R1</modelName><modelNumber>1.0</modelNumber><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
           "<serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
           "<controlURL>http://" +
           host +
           ":5000/ctl/IPConn</controlURL>"
           "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>"
           "</service><service>"
           "<serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
           "<controlURL>/ctl/PPPConn</controlURL></service></serviceList>"
           "</device></deviceList></device></root>\r\n";
}

void RouterAnswers(Seeds& seeds) {
    seeds.Target("port_mapping_fuzz");
    const std::string address =
        std::string("\0\x80", 2) + Be(0, 2) + Be(7200, 4) + Be(0xC6336401, 4);
    auto mapping = [](uint8_t op, uint16_t result, uint16_t port) {
        return std::string(1, '\0') + std::string(1, static_cast<char>(128 + op)) + Be(result, 2) +
               Be(7200, 4) + Be(40000, 2) + Be(port, 2) + Be(result == 0 ? 3600 : 0, 4);
    };
    fuzz_input::Writer granted;
    granted.Byte(0).Value(address).Value(mapping(1, 0, 40000)).Value(mapping(2, 0, 40001));
    seeds.Put("nat-pmp-granted.bin", granted.Bytes());
    fuzz_input::Writer refused;
    refused.Byte(0).Value(mapping(2, 3, 0)).Value(mapping(1, 2, 0)).Value(address.substr(0, 11));
    seeds.Put("nat-pmp-refused.bin", refused.Bytes());
    const std::string description = GatewayDescription("192.168.1.1");
    seeds.Put("upnp-description.xml", std::string(1, '\x01') + description);
}

// A router of the UPnP client target's namespace (127.0.0.1, HTTP on port
// 5000) as routers answer: its search reply naming its description, the
// description, and the SOAP replies of the mapping flow (the end of the
// listing of mappings, the TCP and UDP mappings added, the external
// address), each a whole HTTP reply. Written from the formats, as the
// router's answers above.
std::string HttpReply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

std::string SoapReply(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
}

void UpnpRouter(Seeds& seeds) {
    seeds.Target("upnp_client_fuzz");
    const std::string search_reply =
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n"
        "USN: uuid:2b7c0a8e-0000-0000-0000-000000000001::upnp:rootdevice\r\nEXT:\r\n"
        "SERVER: Router/1.0 UPnP/1.0 Device/1.0\r\n"
        "LOCATION: http://127.0.0.1:5000/rootDesc.xml\r\n\r\n";
    const std::string description = GatewayDescription("127.0.0.1");
    const std::string no_entry = HttpReply(
        "500 Internal Server Error",
        SoapReply("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                  "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
                  "<errorCode>713</errorCode><errorDescription>SpecifiedArrayIndexInvalid"
                  "</errorDescription></UPnPError></detail></s:Fault>"));
    const std::string entry = HttpReply(
        "200 OK",
        SoapReply("<u:GetGenericPortMappingEntryResponse "
                  "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                  "<NewRemoteHost></NewRemoteHost><NewExternalPort>40000</NewExternalPort>"
                  "<NewProtocol>TCP</NewProtocol><NewInternalPort>40000</NewInternalPort>"
                  "<NewInternalClient>127.0.0.9</NewInternalClient><NewEnabled>1</NewEnabled>"
                  "<NewPortMappingDescription>other</NewPortMappingDescription>"
                  "<NewLeaseDuration>0</NewLeaseDuration>"
                  "</u:GetGenericPortMappingEntryResponse>"));
    const std::string added = HttpReply(
        "200 OK", SoapReply("<u:AddPortMappingResponse "
                            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>"));
    const std::string address =
        HttpReply("200 OK", SoapReply("<u:GetExternalIPAddressResponse "
                                      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                                      "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
                                      "</u:GetExternalIPAddressResponse>"));
    fuzz_input::Writer mapped;
    mapped.Byte(0).Value(search_reply).Value(HttpReply("200 OK", description));
    mapped.Value(no_entry).Value(added).Value(added).Value(address);
    seeds.Put("maps.upnp", mapped.Bytes());
    // Port 40000 is another computer's: the mapping steps past it.
    fuzz_input::Writer taken;
    taken.Byte(0).Value(search_reply).Value(HttpReply("200 OK", description));
    taken.Value(entry).Value(no_entry).Value(added).Value(added).Value(address);
    seeds.Put("port-taken.upnp", taken.Bytes());
    // Two routers answer, one of them at an address that nothing serves.
    std::string elsewhere = search_reply;
    elsewhere.replace(elsewhere.find("127.0.0.1:5000"), 14, "127.0.0.1:5001");
    fuzz_input::Writer two;
    two.Byte(1).Value(elsewhere).Value(search_reply).Value(HttpReply("200 OK", description));
    two.Value(no_entry).Value(added).Value(added).Value(address);
    seeds.Put("two-routers.upnp", two.Bytes());
}

// ---- a tracker's replies --------------------------------------------------------

// Replies of the shape trackers send, framed by the system's own message
// socket as the tracker's end of the connection would send them.
std::string Framed(const std::vector<BencodedDict>& messages, bool keep_alive, uint8_t piece) {
    pipetest::TaskQueue thread;
    auto config = thread.MakeConfig();
    config->AddTimer = [](std::shared_ptr<ThreadTimer>) {};
    class Quiet : public SyncMessageSocket::Listener {
    public:
        void OnConnected(SyncMessageSocket*) override {}
        void OnMessage(SyncMessageSocket*, const ByteVector&) override {}
        void OnClosed(SyncMessageSocket*, const DataPipeError&) override {}
    } quiet;
    auto* socket = new SyncMessageSocket(config, &quiet);
    auto* bottom = new pipetest::RecordingBottom();
    socket->SetLower(bottom);
    bottom->Report(DataPipe::OPEN);
    thread.RunAll();
    if (keep_alive) socket->Send(ArenaSpan());
    for (const BencodedDict& message : messages) {
        const std::string bytes = message.SerializeToString();
        socket->Send(ArenaSpan::CopyOf(bytes.data(), bytes.size()));
    }
    thread.RunAll();
    const std::string written = bottom->Written();
    socket->Close();
    pipetest::StopAndDelete(socket, [&thread] { thread.RunAll(); });
    thread.RunAll();
    return std::string(1, static_cast<char>(piece)) + written;
}

// A tracker's reply naming the merge fixture's folder with one peer, and its
// clock alone.
std::vector<BencodedDict> TrackerReplyMessages() {
    const ByteVector share = fuzz_merge::Own().key()->GetId();
    std::vector<BencodedDict> replies(2);
    BencodedDict& peers = replies[0];
    peers.SetByteVector("share", share);
    peers.SetInt64("time", fuzz_merge::kNow);
    BencodedList* list = peers.AddList("peers")->AsList();
    BencodedDict* entry = list->AppendDict();
    const PeerID peer = fuzz_merge::DeviceId(2);
    entry->SetString("p", reinterpret_cast<const char*>(peer.bytes), PeerID::kSize);
    entry->SetInt64("lp", 3838);
    entry->SetInt64("up", 3838);
    // 192.168.1.20:3838 and, as the device's own, 10.0.0.5:3838.
    const char wan[] = "\xC0\xA8\x01\x14\x0E\xFE";
    const char lan[] = "\x0A\x00\x00\x05\x0E\xFE";
    entry->AddList("tcp_list")->AsList()->AppendString(wan, 6);
    entry->AddList("utp_list")->AsList()->AppendString(wan, 6);
    entry->SetString("la", lan, 6);
    replies[1].SetInt64("time", fuzz_merge::kNow);
    replies[1].SetByteVector("share", share);
    replies[1].AddList("peers");
    return replies;
}

void TrackerReplies(Seeds& seeds) {
    seeds.Target("message_socket_fuzz");
    const std::vector<BencodedDict> replies = TrackerReplyMessages();
    seeds.Put("peers.frames", Framed({replies[0]}, false, 255));
    seeds.Put("keep-alive-and-time.frames", Framed({replies[1], replies[0]}, true, 0));
    seeds.Put("two-replies-in-pieces.frames", Framed({replies[0], replies[0]}, false, 3));
}

// ---- the local network and trackers, as a folder's discovery meets them ----------

// A LAN ping as the LAN discovery writes its batches, naming the discovery
// target's folder among others; the tracker replies of the message socket's
// seeds, unframed.
void DiscoveryMessages(Seeds& seeds) {
    seeds.Target("discovery_fuzz");
    const ByteVector share = fuzz_merge::Own().key()->GetId();
    const PeerID peer = fuzz_merge::DeviceId(2);
    BencodedDict ping;
    ping.SetText("m", "ping");
    ping.SetString("peer", peer.bytes, PeerID::kSize);
    ping.SetInt("port", 3838);
    BencodedList* shares = ping.Insert("shares", BencodedList())->AsList();
    shares->AppendByteVector(ByteVector(20, 0x77));
    shares->AppendByteVector(share);
    const ByteVector packet = SyncPacket::Encode(ping, 2);
    const ByteVector legacy = SyncPacket::Encode(ping, 1);
    fuzz_input::Writer lan;
    lan.Byte(0).Value(Text(packet)).Value(Text(legacy)).Value(Text(packet));
    seeds.Put("lan-pings.bin", lan.Bytes());
    for (const BencodedDict& reply : TrackerReplyMessages()) {
        fuzz_input::Writer tracker;
        tracker.Byte(1).Value(reply.SerializeToString());
        seeds.Put("tracker-" + std::to_string(seeds.Count()) + ".bin", tracker.Bytes());
    }
}

// ---- a relay server's packets ------------------------------------------------------

// What a relay server sends a device: another device's stream announced,
// its data and its close, and data for a stream the device never had. The
// system has no relay server of its own: the packets are written from the
// format with the header writer the device's side uses.
std::string RelayPacket(uint8_t type, uint8_t peer_last, uint32_t connection,
                        const std::string& payload) {
    RelayPacketHeader header;
    header.type = type;
    header.peer = fuzz_merge::DeviceId(peer_last);
    header.connection_id = connection;
    header.size = static_cast<uint16_t>(RelayPacketHeader::kSize + payload.size());
    uint8_t bytes[RelayPacketHeader::kSize];
    header.WriteTo(bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes) + payload;
}

void RelayPackets(Seeds& seeds) {
    seeds.Target("relay_fuzz");
    const std::string stream = RelayPacket(RELAY_OPEN, 2, 77, "") +
                               RelayPacket(RELAY_DATA, 2, 77, "hello through the relay") +
                               RelayPacket(RELAY_CLOSE, 2, 77, "");
    seeds.Put("stream.relay", std::string(1, '\xFF') + stream);
    seeds.Put("stream-in-pieces.relay", std::string(1, '\x01') + stream);
    seeds.Put("unknown-stream.relay", std::string(1, '\x10') +
                                          RelayPacket(RELAY_DATA, 3, 5, std::string(1400, 'd')) +
                                          RelayPacket(RELAY_ACCEPT, 3, 6, ""));
}

void Tunnels(Seeds& seeds) {
    seeds.Target("tunnel_fuzz");
    seeds.Put("v1-whole.tunnel", RecordTunnel(false, 127, 3000));
    seeds.Put("v2-whole.tunnel", RecordTunnel(true, 127, 3000));
    seeds.Put("v1-pieces.tunnel", RecordTunnel(false, 0, 200));
    seeds.Put("v2-pieces.tunnel", RecordTunnel(true, 1, 200));
}

// ---- invitations -----------------------------------------------------------------

std::string ArrayOf(const char* name, const std::string& bytes) {
    std::string out = std::string("const unsigned char ") + name + "[] = {";
    char hex[8];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) out += "\n   ";
        snprintf(hex, sizeof hex, " 0x%02x,", static_cast<unsigned char>(bytes[i]));
        out += hex;
    }
    return out + "\n};\n";
}

// The invited device (the fixture's new identity) asks the inviting device
// for access: on streams of a tunnel to it, through the push proxy, and the
// inviting device's own answers to it, written by its invitation.
void Invitations(Seeds& seeds) {
    auto identity = std::make_shared<UserIdentity>("invited device");
    BencodedDict stored;
    if (!identity->IsValid() || !identity->Save(stored)) Seeds::Fail("no identity");
    seeds.PutFile("invitation_fixture.inc",
                  "// Written by fuzz/seeds/record_traffic.cc: the invited device's identity,\n"
                  "// with its private keys, that the invitation seeds present.\n" +
                      ArrayOf("kInvitationIdentity", stored.SerializeToString()));
    seeds.Target("invitation_fuzz");
    const BencodedDict request = fuzz_invitation::Request(*identity, 0x03010002);

    // Two requests on streams of their own, and an old device's.
    for (uint8_t piece : {255, 5}) {
        // In whole packets to an invitation whose user granted the identity
        // already, in pieces to one whose user has not decided yet.
        const uint8_t choice = piece == 255
                                   ? fuzz_invitation::kStream | fuzz_invitation::kGrantedAlready |
                                         fuzz_invitation::kOffersReadWrite
                                   : fuzz_invitation::kStream;
        pipetest::TaskQueue thread;
        TunnelEnd own(thread, fuzz_invitation::kInviting, fuzz_invitation::kInvited, 0x02070000);
        TunnelEnd other(thread, fuzz_invitation::kInvited, fuzz_invitation::kInviting, 0x02070000);
        std::string seed(1, static_cast<char>(choice));
        seed.push_back(static_cast<char>(piece));
        std::vector<std::shared_ptr<PeerMessageConnection>> connections;
        for (int64_t version : {int64_t{0x03010002}, int64_t{0x02050000}}) {
            auto connection = std::make_shared<PeerMessageConnection>(nullptr, nullptr, "seed");
            connection->AcceptIncoming(other.Open());
            connection->SendMessage(fuzz_invitation::Request(*identity, version));
            connections.push_back(connection);
            Pump(thread, own, other, seed);
        }
        for (auto& connection : connections) connection->Close();
        Pump(thread, own, other, seed);
        for (TunnelEnd* end : {&own, &other}) {
            end->tunnel->Close();
            pipetest::StopAndDelete(end->tunnel, [&thread] { thread.RunAll(); });
        }
        thread.RunAll();
        seeds.Put("stream-" + std::to_string(piece) + ".invite", seed);
    }

    // The push proxy relays what devices asked while this one was away: to
    // an invitation whose user granted the identity already; and to one that
    // grants a proven identity at once, the request again with the proof of
    // the nonce its first answer gave.
    BencodedList relayed;
    relayed.AppendDict()->CopyFrom(request);
    relayed.AppendDict()->CopyFrom(fuzz_invitation::Request(*identity, 0x02050000));
    fuzz_input::Writer granted_already;
    granted_already.Byte(fuzz_invitation::kProxyRequests | fuzz_invitation::kGrantedAlready |
                         fuzz_invitation::kUserDecides);
    granted_already.Value(relayed.SerializeToString());
    seeds.Put("proxy-requests.invite", granted_already.Bytes());
    std::string proven = request.SerializeToString();
    proven.insert(proven.find("7:version"), fuzz_invitation::kProofPlaceholder);
    fuzz_input::Writer proving;
    proving.Byte(fuzz_invitation::kProxyRequests | fuzz_invitation::kOffersReadWrite);
    proving.Value("l" + request.SerializeToString() + "e").Value("l" + proven + "e");
    seeds.Put("proxy-proof.invite", proving.Bytes());

    // The inviting device's answers: its user has not decided yet, then has
    // granted read-write access.
    FakeAccessRequestHost host;
    auto list = std::make_shared<AccessRequestList>(host);
    auto context = std::make_shared<RunContext>();
    context->access_requests = list;
    FakeFolder folder("invited");
    folder.folder_key = FolderKey::CreateFromSecret(fuzz_invitation::FolderSecret());
    MasterInvite::Params params;
    params.secret = fuzz_invitation::InviteSecret();
    params.access_permissions = kAccessLevelReadWrite;
    params.ask_for_approval = 2;
    MasterInvite invite(context, &folder, params, nullptr, nullptr);
    if (!invite.IsValid()) Seeds::Fail("the invitation secret is not one");
    BencodedDict pending;
    invite.ProcessGetAccess(request, pending, SockAddr());
    if (pending.GetText("m") != "pending") Seeds::Fail("no pending answer");
    for (const auto& held : list->GetRequests()) held->SetGrantedPermissions(kAccessLevelReadWrite);
    BencodedDict granted;
    invite.ProcessGetAccess(request, granted, SockAddr());
    if (granted.GetText("m") != "access" || granted.GetByteVector("key").empty())
        Seeds::Fail("no granted answer");
    fuzz_input::Writer answers;
    answers.Byte(fuzz_invitation::kAnswers).Value(pending.SerializeToString());
    answers.Value(granted.SerializeToString());
    seeds.Put("answers.invite", answers.Bytes());
    BencodedDict rejected;
    rejected.SetText("m", "access");
    rejected.SetText("status", "rejected");
    fuzz_input::Writer refused;
    refused.Byte(fuzz_invitation::kAnswers).Value(pending.SerializeToString());
    refused.Value(rejected.SerializeToString());
    seeds.Put("refused.invite", refused.Bytes());
}

// ---- metadata a holding device sends ------------------------------------------

// Each file's "info" value as the folder's builder makes it, which a device
// holding the file sends when asked; one seed per folder and file, and one
// whose announced size is the file's but whose last bytes are missing.
void HeldMetadata(Seeds& seeds) {
    seeds.Target("metadata_received_fuzz");
    const fuzz_scratch::Folder scratch;
    auto context = std::make_shared<RunContext>();
    auto settings = std::make_shared<TransferSettings>(context->settings);
    for (const bool encrypted : {false, true}) {
        const fuzz_metadata::HeldFolder folder = fuzz_metadata::MakeHeldFolder(
            encrypted, scratch.Path() + (encrypted ? "/encrypted" : "/plain"), context, settings);
        for (const int large : {0, 1}) {
            const ByteVector& info = folder.files[large].info;
            const std::string bytes(reinterpret_cast<const char*>(info.data()), info.size());
            const char flags = static_cast<char>((encrypted ? 1 : 0) | (large ? 2 : 0));
            const std::string name =
                std::string(encrypted ? "encrypted" : "plain") + (large ? "-large" : "-small");
            seeds.Put(name + ".info", std::string(1, flags) + bytes);
            if (large) {
                seeds.Put(name + "-short.info", std::string(1, static_cast<char>(flags | 4)) +
                                                    bytes.substr(0, bytes.size() - 100));
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <source tree>/fuzz/seeds [target...]\n", argv[0]);
        return 2;
    }
    DebugOptions::Create();
    DebugOptions::Get()->SetLogMask(0);
    Seeds seeds(argv[1]);
    const std::vector<std::pair<std::string, void (*)(Seeds&)>> recorders = {
        {"merge_fuzz", Merges},
        {"tunnel_fuzz", Tunnels},
        {"folder_messages_fuzz", FolderMessages},
        {"utp_fuzz", Datagrams},
        {"availability_fuzz", AvailabilityRecords},
        {"port_mapping_fuzz", RouterAnswers},
        {"upnp_client_fuzz", UpnpRouter},
        {"message_socket_fuzz", TrackerReplies},
        {"discovery_fuzz", DiscoveryMessages},
        {"relay_fuzz", RelayPackets},
        {"invitation_fuzz", Invitations},
        {"metadata_received_fuzz", HeldMetadata},
    };
    const std::set<std::string> named(argv + 2, argv + argc);
    for (const auto& [target, record] : recorders)
        if (named.empty() || named.count(target) != 0) record(seeds);
    printf("record_traffic: %zu seeds written to %s\n", seeds.Count(), argv[1]);
    return 0;
}
