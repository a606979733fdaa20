/*
 * Plays the gateway from a single thread: Run polls the search socket, the HTTP listener and a
 * wake pipe. A search goes to AnswerSearch, whose reply tells the client where to fetch the
 * description. An HTTP request goes to Respond, which passes it to Describe for a GET or to
 * Control for an action on table_. The behaviour, table, action list and counters are shared with
 * the test's thread under mutex_, while held_ is Run's alone until the destructor has joined.
 * Connections are served one after another, so a slow client also holds up searches.
 */
#include "net/mapping/fake_upnp_device.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace fake_gateway {
namespace {

const char kIpType[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char kPppType[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// Takes host order and swaps it for inet_ntop: 0x7F000001 gives 127.0.0.1.
std::string DottedText(uint32_t address) {
    in_addr value = {htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof(text));
    return text;
}

// The text between <name> and </name>, or empty.
std::string Element(const std::string& body, const std::string& name) {
    // The tag has to match exactly, without a prefix or attributes. For a NewProtocol element
    // holding TCP at the start of the body, the opening tag is 13 characters and the closing one
    // begins at 16, which leaves 3 characters. Callers can't tell a missing element from an empty
    // one.
    const std::string open = "<" + name + ">";
    const size_t begin = body.find(open);
    if (begin == std::string::npos) return std::string();
    const size_t end = body.find("</" + name + ">", begin);
    if (end == std::string::npos) return std::string();
    return body.substr(begin + open.size(), end - begin - open.size());
}

// Walks the head line by line and returns the value of the first header with this name, ignoring
// case. Lines without a colon are passed over, and a header that is absent gives the same empty
// string as one without a value.
std::string HeaderValue(const std::string& head, const char* name) {
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(at, end - at);
        // Steps over the line break. After the last line this lands past the end of the head,
        // which ends the loop.
        at = end + 2;
        const size_t colon = line.find(':');
        // strncasecmp compares only as many characters as stand before the colon, so the length
        // check is needed too: without it a header called CONTENT would pass for CONTENT-LENGTH.
        if (colon == std::string::npos || strncasecmp(line.c_str(), name, colon) != 0 ||
            strlen(name) != colon)
            continue;
        size_t value = line.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
    }
    return std::string();
}

// Content-Length is the body's size in bytes, and the close header agrees with Run, which closes
// the connection after one reply.
std::string HttpReply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string Envelope(const std::string& inside) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inside + "</s:Body></s:Envelope>";
}

// The HTTP status is 500 for every code, so a client can tell the failures apart only by the
// errorCode element in the body.
std::string Fault(int code) {
    return HttpReply("500 Internal Server Error",
                     Envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</"
                              "faultstring><detail><UPnPError "
                              "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                              std::to_string(code) +
                              "</errorCode><errorDescription>failed</errorDescription></"
                              "UPnPError></detail></s:Fault>"));
}

}  // namespace

UpnpDevice::UpnpDevice(uint32_t address, uint16_t ssdp_port, bool join_group) : address_(address) {
    ssdp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    http_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each early return leaves ok_ false and the thread unstarted. The destructor then closes
    // whatever descriptors were opened.
    if (ssdp_fd_ < 0 || http_fd_ < 0 || pipe(wake_) != 0) return;
    int one = 1;
    setsockopt(ssdp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in bound = {};
    bound.sin_family = AF_INET;
    // On Linux a socket bound to a unicast address does not receive datagrams sent to a multicast
    // group, so joining needs the wildcard address.
    bound.sin_addr.s_addr = htonl(join_group ? INADDR_ANY : address);
    bound.sin_port = htons(ssdp_port);
    socklen_t length = sizeof(bound);
    if (bind(ssdp_fd_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
        getsockname(ssdp_fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return;
    ssdp_port_ = ntohs(bound.sin_port);
    if (join_group) {
        ip_mreq group = {};
        group.imr_multiaddr.s_addr = htonl(0xEFFFFFFA);
        group.imr_interface.s_addr = htonl(address);
        if (setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) return;
    }
    sockaddr_in http = {};
    http.sin_family = AF_INET;
    http.sin_addr.s_addr = htonl(address);
    length = sizeof(http);
    if (bind(http_fd_, reinterpret_cast<sockaddr*>(&http), sizeof(http)) != 0 ||
        listen(http_fd_, 16) != 0 ||
        getsockname(http_fd_, reinterpret_cast<sockaddr*>(&http), &length) != 0)
        return;
    http_port_ = ntohs(http.sin_port);
    // The ports and ok_ are settled before the thread starts and do not change afterwards, so they
    // are read without the lock.
    ok_ = true;
    thread_ = std::thread([this] { Run(); });
}

UpnpDevice::~UpnpDevice() {
    if (thread_.joinable()) {
        char stop = 1;
        (void)!write(wake_[1], &stop, 1);
        thread_.join();
    }
    // Run adds to held_ without the lock, so the list may be walked only after the join.
    for (int fd : held_) close(fd);
    for (int fd : {ssdp_fd_, http_fd_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

std::string UpnpDevice::Location() const {
    return "http://" + DottedText(address_) + ":" + std::to_string(http_port_) + "/rootDesc.xml";
}

void UpnpDevice::SetBehaviour(const Behaviour& behaviour) {
    std::lock_guard<std::mutex> hold(mutex_);
    behaviour_ = behaviour;
}

// Appends without the conflict check that AddPortMapping makes, so a test can put another client's
// mapping in the way first.
void UpnpDevice::AddMapping(const UpnpMappingEntry& entry) {
    std::lock_guard<std::mutex> hold(mutex_);
    table_.push_back(entry);
}

std::vector<UpnpMappingEntry> UpnpDevice::Mappings() {
    std::lock_guard<std::mutex> hold(mutex_);
    return table_;
}

std::vector<UpnpAction> UpnpDevice::Actions() {
    std::lock_guard<std::mutex> hold(mutex_);
    return actions_;
}

int UpnpDevice::Count(const std::string& action) {
    std::lock_guard<std::mutex> hold(mutex_);
    int count = 0;
    // Control records an action before it decides the outcome, so refused calls are counted as
    // well.
    for (const UpnpAction& item : actions_)
        if (item.name == action) ++count;
    return count;
}

int UpnpDevice::SearchCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return searches_;
}

int UpnpDevice::DescriptionCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return descriptions_;
}

void UpnpDevice::AnswerSearch(const std::string& text, const sockaddr_in& from) {
    // Only the first word is checked. The search target is not read, so every search is answered
    // as a root device.
    if (text.compare(0, 8, "M-SEARCH") != 0) return;
    std::string location;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++searches_;
        location = behaviour_.location;
    }
    if (location.empty()) location = Location();
    const std::string reply =
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
        "upnp:rootdevice\r\nUSN: uuid:fake::upnp:rootdevice\r\nLOCATION: " +
        location + "\r\n\r\n";
    sendto(ssdp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
           sizeof(from));
}

// Respond calls this with mutex_ held, so it must not take the lock itself and works from the copy
// it is given.
std::string UpnpDevice::Describe(const Behaviour& behaviour) {
    const std::string control =
        behaviour.control_url.empty() ? std::string("/ctl/Conn") : behaviour.control_url;
    std::string service;
    // With kNone the description offers no connection service, so a client finds nothing to map
    // ports with. The common interface service comes first in every case, which means a client has
    // to choose by type and not by position.
    if (behaviour.service == Service::kNone) {
        service =
            "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</"
            "serviceType><controlURL>/ctl/L3F</controlURL></service>";
    } else {
        service = std::string("<service><serviceType>") +
                  (behaviour.service == Service::kIp ? kIpType : kPppType) +
                  "</serviceType><serviceId>urn:upnp-org:serviceId:WANConn1</serviceId>"
                  "<controlURL>" +
                  control +
                  "</controlURL><eventSubURL>/evt/Conn</eventSubURL><SCPDURL>/Conn.xml</"
                  "SCPDURL></service>";
    }
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<friendlyName>" +
           behaviour.friendly_name +
           "</friendlyName><manufacturer>Test Maker</manufacturer><modelName>Model "
           "T</modelName><modelNumber>7</modelNumber><serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</"
           "serviceType><controlURL>/ctl/CmnIfCfg</controlURL></service>" +
           service + "</serviceList></device></root>";
}

// Takes the action from the SOAPACTION header, records it and runs it against the table. It locks
// mutex_ itself, so the caller must not hold it.
std::string UpnpDevice::Control(const std::string& head, const std::string& body) {
    UpnpAction action;
    std::string soap = HeaderValue(head, "SOAPACTION");
    if (soap.size() >= 2 && soap.front() == '"' && soap.back() == '"')
        soap = soap.substr(1, soap.size() - 2);
    // The service type stands before the hash and the action name after it. Without a hash the
    // whole value becomes the service and the name stays empty, which ends in fault 401.
    const size_t hash = soap.find('#');
    action.service = soap.substr(0, hash);
    action.name = hash == std::string::npos ? std::string() : soap.substr(hash + 1);
    action.body = body;
    // Every name gets an entry, with an empty string for an argument the body lacks.
    for (const char* name : {"NewPortMappingIndex", "NewExternalPort", "NewProtocol",
                             "NewInternalPort", "NewInternalClient", "NewPortMappingDescription",
                             "NewRemoteHost", "NewEnabled", "NewLeaseDuration"})
        action.arguments[name] = Element(body, name);
    // Held until the return, so a test that sees an action in Actions() also finds its effect in
    // Mappings().
    std::lock_guard<std::mutex> hold(mutex_);
    actions_.push_back(action);
    // The reply repeats the service type the client sent; it is not compared with the one in the
    // description.
    const std::string ok_start =
        "<u:" + action.name + "Response xmlns:u=\"" + action.service + "\">";
    const std::string ok_end = "</u:" + action.name + "Response>";
    if (action.name == "GetGenericPortMappingEntry") {
        // atoi gives 0 for an empty string, so a request without an index lists the first entry.
        size_t index = static_cast<size_t>(atoi(action.arguments["NewPortMappingIndex"].c_str()));
        // With two entries, index 5 becomes 1, so a client that lists until it meets a fault never
        // meets one. An empty table still gives 714.
        if (index >= table_.size() && behaviour_.repeat_listing && !table_.empty())
            index = table_.size() - 1;
        if (index >= table_.size()) return Fault(714);
        const UpnpMappingEntry& entry = table_[index];
        return HttpReply(
            "200 OK",
            Envelope(ok_start + "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                     std::to_string(entry.external) + "</NewExternalPort><NewProtocol>" +
                     entry.protocol + "</NewProtocol><NewInternalPort>" +
                     std::to_string(entry.internal) + "</NewInternalPort><NewInternalClient>" +
                     entry.client + "</NewInternalClient><NewEnabled>1</NewEnabled>" + ok_end));
    }
    if (action.name == "AddPortMapping") {
        // Counts down in the shared behaviour and not in a copy: with failing_adds at 2, two calls
        // fail and the third reaches the table. A failed call leaves the table as it was.
        if (behaviour_.failing_adds > 0) {
            --behaviour_.failing_adds;
            return Fault(behaviour_.add_error);
        }
        UpnpMappingEntry entry;
        entry.external = static_cast<uint16_t>(atoi(action.arguments["NewExternalPort"].c_str()));
        entry.protocol = action.arguments["NewProtocol"];
        entry.client = action.arguments["NewInternalClient"];
        entry.internal = static_cast<uint16_t>(atoi(action.arguments["NewInternalPort"].c_str()));
        entry.description = action.arguments["NewPortMappingDescription"];
        for (UpnpMappingEntry& existing : table_) {
            // The external port and protocol together are the key, so TCP 6000 and UDP 6000 are
            // separate entries. The same client replaces its own entry, while another client is
            // refused with 718.
            if (existing.external == entry.external && existing.protocol == entry.protocol) {
                if (existing.client != entry.client) return Fault(718);
                existing = entry;
                return HttpReply("200 OK", Envelope(ok_start + ok_end));
            }
        }
        table_.push_back(entry);
        return HttpReply("200 OK", Envelope(ok_start + ok_end));
    }
    if (action.name == "DeletePortMapping") {
        const uint16_t port =
            static_cast<uint16_t>(atoi(action.arguments["NewExternalPort"].c_str()));
        // The client's address plays no part here: whoever names the port and protocol removes the
        // entry.
        for (size_t i = 0; i < table_.size(); ++i) {
            if (table_[i].external == port &&
                table_[i].protocol == action.arguments["NewProtocol"]) {
                // Later entries move down by one, so what was listed at index 3 is then at index
                // 2.
                table_.erase(table_.begin() + static_cast<std::ptrdiff_t>(i));
                return HttpReply("200 OK", Envelope(ok_start + ok_end));
            }
        }
        return Fault(714);
    }
    if (action.name == "GetExternalIPAddress") {
        return HttpReply("200 OK", Envelope(ok_start + "<NewExternalIPAddress>" +
                                            DottedText(behaviour_.external_address) +
                                            "</NewExternalIPAddress>" + ok_end));
    }
    return Fault(401);
}

std::string UpnpDevice::Respond(const std::string& request) {
    const size_t end = request.find("\r\n\r\n");
    const std::string head = request.substr(0, end);
    Behaviour behaviour;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The lock is released after the copy because Control takes it again, and a std::mutex
        // can't be locked twice by one thread.
        behaviour = behaviour_;
    }
    if (!behaviour.raw_reply.empty()) {
        // The action is still recorded and still changes the table; only its own reply is dropped
        // in favour of the raw one.
        if (head.compare(0, 4, "POST") == 0) Control(head, request.substr(end + 4));
        return behaviour.raw_reply;
    }
    // The path is not looked at, so a GET for any path receives the description, and any other
    // method is treated as an action.
    if (head.compare(0, 4, "GET ") == 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        ++descriptions_;
        return HttpReply("200 OK", Describe(behaviour));
    }
    return Control(head, request.substr(end + 4));
}

void UpnpDevice::Run() {
    for (;;) {
        pollfd watched[3] = {{ssdp_fd_, POLLIN, 0}, {http_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(watched, 3, -1) < 0) continue;
        if (watched[2].revents != 0) return;
        if ((watched[0].revents & POLLIN) != 0) {
            char buffer[2048];
            sockaddr_in from = {};
            socklen_t length = sizeof(from);
            ssize_t got = recvfrom(ssdp_fd_, buffer, sizeof(buffer), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
            if (got > 0) AnswerSearch(std::string(buffer, static_cast<size_t>(got)), from);
        }
        // One poll can report both sockets, so the search is answered first and the connection is
        // then served in the same round.
        if ((watched[1].revents & POLLIN) == 0) continue;
        int client = accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        bool silent;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // Read anew for each connection, so a change of behaviour applies from the next one
            // accepted.
            silent = behaviour_.silent;
        }
        if (silent) {
            // The descriptor stays open so that the client waits for an answer instead of seeing
            // the connection close.
            held_.push_back(client);
            continue;
        }
        // One request per connection: the head, then the body its length
        // announces. A client that stops sending is dropped after a while.
        timeval wait = {5, 0};
        // The limit is for each recv, not for the whole request. Without it a stalled client would
        // block this thread, and the destructor's join with it.
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        std::string request;
        char buffer[4096];
        for (;;) {
            // Looked for again after each recv, since the head may arrive in pieces. If the blank
            // line starts at 200 and the announced length is 50, the request is complete at 254
            // bytes. A GET without a length counts as 0 and is complete at the blank line.
            const size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::string length = HeaderValue(request.substr(0, end), "CONTENT-LENGTH");
                if (request.size() >= end + 4 + static_cast<size_t>(atoi(length.c_str()))) break;
            }
            ssize_t got = recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<size_t>(got));
        }
        const std::string reply = Respond(request);
        size_t sent = 0;
        while (sent < reply.size()) {
            // MSG_NOSIGNAL turns a connection the client has closed into an error return;
            // otherwise SIGPIPE could end the test process. send may take only part of the reply,
            // hence the loop.
            ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        close(client);
    }
}

}  // namespace fake_gateway
