/*
 * Takes one device through a chain of HTTP exchanges, one at a time on the same object: its
 * description, the list of its mappings, deletes and adds for TCP and then UDP, and the external
 * address; or, for a removal, the deletes alone. Connect and OnEvent move a request and its reply,
 * Complete hands the body to its reader, and OnResult picks the next request from phase_ and the
 * result code. Results go straight into the client, its device entry and the settings. Finish ends
 * the chain, and connection failures reach it through Fail and DeviceError.
 */
#include "sync/net/mapping/upnp_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/net/network_errors.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"

namespace {

constexpr uint32_t kFetchLogFailure = 0x80000000 | LOG_PORTMAP;
const char kIpService[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char kPppService[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

bool SameNoCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

std::string Dotted(uint32_t address) {
    in_addr value = {htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof(text));
    return text;
}

// inet_pton takes the four-part decimal form only, so a host name is refused and no lookup takes
// place. On failure the output keeps its value, so a malformed address in a reply leaves the field
// at its reset state.
bool ParseDotted(const std::string& text, uint32_t* out) {
    in_addr value = {};
    if (inet_pton(AF_INET, text.c_str(), &value) != 1) return false;
    *out = ntohl(value.s_addr);
    return true;
}

// A decimal number within [0, limit]; false for anything else.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* out) {
    // Nineteen digits stay below 10 to the 19th, which fits into 64 bits, so the sum cannot
    // overflow before the limit is tested.
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > limit) return false;
    *out = value;
    return true;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

const char* ActionName(int32_t action) {
    switch (action) {
        case UpnpFetch::kAddPortMapping:
            return "AddPortMapping";
        case UpnpFetch::kDeletePortMapping:
            return "DeletePortMapping";
        case UpnpFetch::kGetGenericPortMappingEntry:
            return "GetGenericPortMappingEntry";
        default:
            return "GetExternalIPAddress";
    }
}

}  // namespace

// The text is split at the first slash after the scheme and the host part at its colon. Without a
// slash the path becomes a single slash; without a colon the port keeps the default of UpnpUrl. An
// empty port, 0 or a number above 65535 is refused, and the output is written on success only.
bool UpnpUrl::Parse(const std::string& text, UpnpUrl* out) {
    static const char kScheme[] = "http://";
    if (text.size() < sizeof(kScheme) - 1 ||
        strncasecmp(text.c_str(), kScheme, sizeof(kScheme) - 1) != 0)
        return false;
    const std::string rest = text.substr(sizeof(kScheme) - 1);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    UpnpUrl url;
    url.path = slash == std::string::npos ? "/" : rest.substr(slash);
    const size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        uint64_t port = 0;
        if (!ParseNumber(authority.substr(colon + 1), 65535, &port) || port == 0) return false;
        url.port = static_cast<uint16_t>(port);
    }
    if (!ParseDotted(authority.substr(0, colon), &url.host)) return false;
    *out = url;
    return true;
}

// A flat scan and not an XML parser: a tag carries the text up to the next tag, nesting is lost
// and entities stay undecoded. An element holding x gives a start tag with content x, then an end
// tag. Attributes and a closing slash are cut from the name, but a namespace prefix stays. A last
// tag without its closing bracket is dropped, as can happen in a body cut at its bound.
std::vector<UpnpTag> UpnpScanTags(const std::string& body) {
    std::vector<UpnpTag> tags;
    size_t at = body.find('<');
    while (at != std::string::npos) {
        const size_t close = body.find('>', at);
        if (close == std::string::npos) break;
        UpnpTag tag;
        std::string inside = body.substr(at + 1, close - at - 1);
        if (!inside.empty() && inside[0] == '/') {
            tag.end = true;
            inside.erase(0, 1);
        }
        tag.name = inside.substr(0, inside.find_first_of(" \t\r\n/"));
        const size_t next = body.find('<', close);
        tag.content =
            body.substr(close + 1, (next == std::string::npos ? body.size() : next) - close - 1);
        tags.push_back(std::move(tag));
        at = next;
    }
    return tags;
}

// Entering live_ holds up the client's schedule until the destructor takes the fetch out again,
// and the shared pointer keeps the client alive for as long.
UpnpFetch::UpnpFetch(NetworkThread& network, std::shared_ptr<UpnpClient> client, size_t device)
    : Socket(network), client_(std::move(client)), device_(device) {
    client_->live_.push_back(this);
}

UpnpFetch::~UpnpFetch() {
    client_->FetchEnded(this);
}

uint32_t UpnpFetch::GetEventMask() {
    switch (step_) {
        case kConnecting:
        case kSending:
            return kEventWritable;
        case kReadingHead:
        case kReadingBody:
            return kEventReadable;
        default:
            return 0;
    }
}

// Several paths may end here for one fetch, so the flag makes a repeated call harmless. share_ is
// not released here but with the object, so a Stop round waits until its fetches are destroyed.
void UpnpFetch::Finish() {
    if (finished_) return;
    finished_ = true;
    step_ = kIdle;
    Socket::close(false);
    add_flags(kNeedsService);
}

uint32_t UpnpFetch::InternalClient() const {
    return client_->LocalAddress();
}

// Each request gets a new connection, and the state of the previous exchange is cleared first.
// That includes out_, so callers must fill it after this returns. A connect that fails at once
// ends the fetch through Fail and leaves step_ at kIdle, which is why callers test for kConnecting
// before they store a request.
void UpnpFetch::Connect(uint32_t host, uint16_t port) {
    Socket::close(false);
    in_.clear();
    out_.clear();
    sent_ = 0;
    head_length_ = 0;
    content_length_ = -1;
    at_end_ = false;
    if (!make_socket(AF_INET, SOCK_STREAM, 0)) {
        Fail(errno, nullptr);
        return;
    }
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(host);
    if (::connect(fd(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 &&
        errno != EINPROGRESS) {
        Fail(errno, nullptr);
        return;
    }
    step_ = kConnecting;
    set_timeout_seconds(UpnpClient::kConnectSeconds);
    update_events();
}

void UpnpFetch::StartDescription(const UpnpUrl& location) {
    location_ = location;
    action_ = kDescribe;
    phase_ = kPhaseDescription;
    Connect(location.host, location.port);
    if (step_ != kConnecting) return;
    const std::string host = Dotted(location.host);
    out_ = "GET " + location.path + " HTTP/1.1\r\nHost: " + host + ":" +
           std::to_string(location.port) + "\r\nConnection: close\r\n\r\n";
}

// The TCP port leaves the device entry before the request is sent, so a later RemoveMappings does
// not ask for the same removal again, even if this one fails. UDP follows from OnResult on the
// same fetch.
void UpnpFetch::StartRemoval(std::shared_ptr<void> share) {
    share_ = std::move(share);
    remove_port_ = device().mapped_tcp;
    remove_tcp_ = true;
    device().mapped_tcp = 0;
    SendAction(kDeletePortMapping, kPhaseRemoveAtStop);
}

void UpnpFetch::SendAction(Action action, Phase phase) {
    action_ = action;
    phase_ = phase;
    // The reply fields start afresh, or a value missing from this reply would be taken from the
    // one before. -1 stands for no verdict read yet.
    error_code_ = -1;
    reply_ = Mapping();
    reply_external_address_ = 0;
    client_->active_ = true;
    UpnpUrl control;
    // The control point must be a host of the local subnet as well.
    if (!UpnpUrl::Parse(device().control_url, &control) || !client_->InSubnet(control.host)) {
        OnResult(kCannotSend);
        return;
    }
    const char* service = device().ppp ? kPppService : kIpService;
    std::string arguments;
    // Deletes have their own protocol and port in remove_tcp_ and remove_port_, because a delete
    // may run in the middle of a mapping, when tcp_ and external_port_ have to survive for the add
    // that follows.
    const char* protocol = (action == kDeletePortMapping ? remove_tcp_ : tcp_) ? "TCP" : "UDP";
    if (action == kAddPortMapping) {
        // The external port may have been moved past a conflict, while the internal one stays the
        // client's port. A lease duration of 0 asks for a mapping without expiry, so the delete
        // actions are what takes it away again.
        arguments = "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                    std::to_string(external_port_) + "</NewExternalPort><NewProtocol>" + protocol +
                    "</NewProtocol><NewInternalPort>" + std::to_string(client_->port_) +
                    "</NewInternalPort><NewInternalClient>" + Dotted(InternalClient()) +
                    "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>"
                    "Vantrel Vudi (" +
                    protocol +
                    ")</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>";
    } else if (action == kDeletePortMapping) {
        arguments = "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                    std::to_string(remove_port_) + "</NewExternalPort><NewProtocol>" + protocol +
                    "</NewProtocol>";
    } else if (action == kGetGenericPortMappingEntry) {
        arguments =
            "<NewPortMappingIndex>" + std::to_string(entry_index_) + "</NewPortMappingIndex>";
    }
    const char* name = ActionName(action);
    const std::string body =
        std::string("<?xml version=\"1.0\"?>\r\n") +
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n<u:" +
        name + " xmlns:u=\"" + service + "\">\r\n" + arguments + "</u:" + name +
        ">\r\n</s:Body>\r\n</s:Envelope>\r\n";
    Connect(control.host, control.port);
    if (step_ != kConnecting) return;
    DebugLog(LOG_PORTMAP, "UPnP: Sending SOAP Data: %S", body.c_str());
    out_ = "POST " + control.path + " HTTP/1.1\r\nHOST: " + Dotted(control.host) + ":" +
           std::to_string(control.port) + "\r\nCONTENT-LENGTH: " + std::to_string(body.size()) +
           "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + service + "#" +
           name + "\"\r\n\r\n" + body;
}

void UpnpFetch::OnTimeout() {
    if (step_ != kIdle) Fail(ECONNABORTED, "application protocol level timeout");
}

void UpnpFetch::Fail(int code, const char* text) {
    step_ = kIdle;
    Socket::close(false);
    set_timeout_seconds(0);
    DeviceError(code != 0 ? code : ECONNABORTED, text);
}

// A hang-up counts as readable, since data may still be waiting and the end of the stream has to
// be noticed. The handlers may close the socket or already open the one for the next request, so
// the events are renewed only if there is a descriptor now.
void UpnpFetch::OnEvent(uint32_t events) {
    if ((events & kEventWritable) != 0 && (step_ == kConnecting || step_ == kSending)) OnWritable();
    if ((events & (kEventReadable | kEventHangup)) != 0 &&
        (step_ == kReadingHead || step_ == kReadingBody))
        OnReadable();
    if (fd() >= 0) update_events();
}

void UpnpFetch::OnWritable() {
    if (step_ == kConnecting) {
        const int error = get_socket_error();
        if (error != 0) {
            Fail(error, nullptr);
            return;
        }
        step_ = kSending;
    }
    // After a partial send, sent_ marks where the next writable event goes on. MSG_NOSIGNAL turns
    // a connection closed by the peer into an error code; the SIGPIPE it replaces would by default
    // end the process.
    while (sent_ < out_.size()) {
        ssize_t n = ::send(fd(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            Fail(errno, nullptr);
            return;
        }
        sent_ += static_cast<size_t>(n);
    }
    step_ = kReadingHead;
}

void UpnpFetch::OnReadable() {
    char buffer[4096];
    for (;;) {
        // What lies beyond the body's bound is never read.
        const size_t bound = UpnpClient::kMaxHead + UpnpClient::kMaxBody;
        if (in_.size() >= bound) break;
        ssize_t n = ::recv(fd(), buffer, std::min(sizeof(buffer), bound - in_.size()), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            Fail(errno, nullptr);
            return;
        }
        if (n == 0) {
            at_end_ = true;
            break;
        }
        in_.append(buffer, static_cast<size_t>(n));
    }
    // ParseHead also returns true for a head that is still incomplete and then leaves step_ as it
    // was; false means that it has already failed the fetch.
    if (step_ == kReadingHead) {
        if (!ParseHead()) return;
        if (step_ == kReadingHead) {
            if (at_end_) Fail(ECONNABORTED, "EOF");
            return;
        }
    }
    const size_t body = in_.size() - head_length_;
    // A reply is complete when the body reaches 16383 bytes, when it reaches the announced length,
    // or, if none was announced, when the peer closes. With a length of 500 and 300 bytes read, a
    // close is therefore an error and not a short reply.
    const bool complete =
        body >= UpnpClient::kMaxBody ||
        (content_length_ >= 0 && body >= static_cast<uint64_t>(content_length_)) ||
        (content_length_ < 0 && at_end_);
    if (complete) {
        Complete();
    } else if (at_end_) {
        Fail(ECONNABORTED, "EOF");
    }
}

bool UpnpFetch::ParseHead() {
    const size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (in_.size() > UpnpClient::kMaxHead) {
            Fail(EPROTO, "reply head too long");
            return false;
        }
        return true;
    }
    head_length_ = end + 4;
    size_t at = 0;
    while (at < end) {
        size_t line_end = in_.find("\r\n", at);
        if (line_end == std::string::npos || line_end > end) line_end = end;
        const std::string line = in_.substr(at, line_end - at);
        at = line_end + 2;
        static const char kLength[] = "content-length:";
        if (strncasecmp(line.c_str(), kLength, sizeof(kLength) - 1) != 0) continue;
        uint64_t length = 0;
        if (!ParseNumber(Trim(line.substr(sizeof(kLength) - 1)), INT64_MAX, &length)) {
            Fail(EPROTO, "bad Content-Length");
            return false;
        }
        content_length_ = static_cast<int64_t>(length);
    }
    step_ = kReadingBody;
    return true;
}

// The step goes idle and the connection is closed before the body is read, since the handler may
// start the next request on this same object. A SOAP fault arrives here like any other body; its
// error code, not the HTTP status line, decides the outcome.
void UpnpFetch::Complete() {
    step_ = kIdle;
    set_timeout_seconds(0);
    Socket::close(false);
    std::string body = in_.substr(head_length_);
    if (body.size() > UpnpClient::kMaxBody) body.resize(UpnpClient::kMaxBody);
    in_ = std::move(body);
    DebugLog(LOG_PORTMAP, "UPnP: Got Reply: %S", in_.c_str());
    if (action_ == kDescribe) {
        HandleDescription();
    } else {
        HandleActionReply();
    }
}

// Searches the description for the IP service first and then again for the PPP service, so PPP is
// used only where no IP service matches. A service is judged at its end tag, which lets its type
// and control URL come in either order. The type has to match exactly, including the version at
// its end.
void UpnpFetch::HandleDescription() {
    const std::vector<UpnpTag> tags = UpnpScanTags(in_);
    auto cut = [](const std::string& text) { return text.substr(0, UpnpClient::kMaxField); };
    std::string control;
    bool found = false;
    bool ppp = false;
    for (const char* wanted : {kIpService, kPppService}) {
        std::string type;
        std::string url;
        for (const UpnpTag& tag : tags) {
            if (tag.end) {
                if (SameNoCase(tag.name, "service") && type == wanted) {
                    found = true;
                    break;
                }
                continue;
            }
            if (SameNoCase(tag.name, "servicetype")) type = cut(Trim(tag.content));
            if (SameNoCase(tag.name, "controlurl")) url = cut(Trim(tag.content));
            if (SameNoCase(tag.name, "friendlyname")) names_.friendly_name = cut(tag.content);
            if (SameNoCase(tag.name, "manufacturer")) names_.manufacturer = cut(tag.content);
            if (SameNoCase(tag.name, "modelname")) names_.model_name = cut(tag.content);
            if (SameNoCase(tag.name, "modelnumber")) names_.model_number = cut(tag.content);
        }
        if (found) {
            control = url;
            // Comparing the addresses is enough here, as wanted is a pointer to one of the two
            // constants.
            ppp = wanted == kPppService;
            break;
        }
    }
    const std::string base =
        "http://" + Dotted(location_.host) + ":" + std::to_string(location_.port) + "/";
    if (!found) {
        const std::string where =
            base + (location_.path.empty() || location_.path[0] != '/' ? location_.path
                                                                       : location_.path.substr(1));
        DebugLog(LOG_PORTMAP, "UPnP: The device \"%S\" is not a UPnP router (%S)",
                 names_.friendly_name.c_str(), where.c_str());
        OnResult(kNotARouter);
        return;
    }
    // A relative control URL is completed with the host and port of the description; with or
    // without a leading slash, exactly one slash ends up between port and path. An absolute one is
    // kept as it is, and SendAction tests its host.
    if (strncasecmp(control.c_str(), "http:", 5) != 0)
        control = base + (!control.empty() && control[0] == '/' ? control.substr(1) : control);
    if (device().control_url.empty())
        DebugLog(LOG_PORTMAP, "UPnP: Discovered new device: \"%S\" %S",
                 names_.friendly_name.c_str(), control.c_str());
    device().control_url = control;
    device().ppp = ppp;
    if (client_->port_ == 0) {
        Finish();
        return;
    }
    // The listing is read once and serves both protocols: existing_ holds TCP and UDP entries
    // alike and stays in place when NextProtocol turns to UDP.
    tcp_ = true;
    external_port_ = client_->port_;
    entry_index_ = 0;
    existing_.clear();
    SendAction(kGetGenericPortMappingEntry, kPhaseListing);
}

void UpnpFetch::HandleActionReply() {
    for (const UpnpTag& tag : UpnpScanTags(in_)) {
        if (tag.end) {
            // The closing body tag turns -1 into success. The error code of a fault lies inside
            // the body, so it is read earlier and stays. A reply that breaks off before this tag
            // keeps -1 and is not taken for success.
            if (SameNoCase(tag.name, "s:Body") && error_code_ == -1) error_code_ = 0;
            continue;
        }
        const std::string value = Trim(tag.content);
        uint64_t number = 0;
        if (SameNoCase(tag.name, "errorcode")) {
            error_code_ =
                ParseNumber(value, 0x7FFFFFFF, &number) ? static_cast<int32_t>(number) : 501;
        } else if (SameNoCase(tag.name, "NewExternalIPAddress")) {
            ParseDotted(value, &reply_external_address_);
        } else if (SameNoCase(tag.name, "NewInternalClient")) {
            ParseDotted(value, &reply_.client);
        } else if (SameNoCase(tag.name, "NewExternalPort")) {
            if (ParseNumber(value, 65535, &number)) reply_.external = static_cast<uint16_t>(number);
        } else if (SameNoCase(tag.name, "NewInternalPort")) {
            if (ParseNumber(value, 65535, &number)) reply_.internal = static_cast<uint16_t>(number);
        } else if (SameNoCase(tag.name, "NewProtocol")) {
            reply_.tcp = value == "TCP";
        }
    }
    OnResult(error_code_);
}

std::string UpnpFetch::MappingText(bool tcp, uint16_t external) const {
    return std::string(tcp ? "TCP" : "UDP") + " port " + std::to_string(external) + " -> " +
           Dotted(InternalClient()) + ":" + std::to_string(client_->port_);
}

std::string UpnpFetch::RemovalText() const {
    return std::string(remove_tcp_ ? "TCP" : "UDP") + " port " + std::to_string(remove_port_);
}

void UpnpFetch::DeviceError(int32_t code, const char* text) {
    std::string reason;
    if (code > 0) reason = text != nullptr ? text : Network_ErrorText(code);
    DebugLog(kFetchLogFailure, "UPnP: Device error \"%S\": (%d) %s", device().location.c_str(),
             code, reason.c_str());
    GeneralSettings& general = network().General();
    // The cached host is forgotten only if it is the device that failed; trouble with another
    // device leaves the known router in place for the next pass.
    if (device().location == general.upnp_cached_host.Copy()) general.upnp_cached_host.Set("");
    Finish();
}

// Writes one mapping to three places that have to agree: the device entry, from which it is later
// removed, the client's atomic, which other threads may read, and the settings. With several
// routers the client's value is that of the last one recorded.
void UpnpFetch::Record(bool tcp, uint16_t external) {
    if (tcp) {
        device().mapped_tcp = external;
        client_->mapped_tcp_.store(external);
        network().General().upnp_external_tcp_port.store(external);
    } else {
        device().mapped_udp = external;
        client_->mapped_udp_.store(external);
        network().General().upnp_external_udp_port.store(external);
    }
}

// Each branch has to send another action or call Finish; otherwise the fetch would stay in live_
// and hold up the client's schedule. SendAction calls this directly when it cannot send, so it may
// run nested inside itself, and the branches touch nothing more after sending.
void UpnpFetch::OnResult(int32_t code) {
    if (code == kCannotSend || code == kNotARouter) {
        DeviceError(code, nullptr);
        return;
    }
    switch (phase_) {
        case kPhaseListing:
            if (code == 0) {
                // Stops at a device that repeats its last entry. Two stored entries are needed for
                // that: if the same entry comes back for index 0, 1 and 2, the first two are
                // stored and the third ends the listing. Otherwise index 255 is the last one asked
                // for.
                if (entry_index_ >= 1 && existing_.size() >= 2 &&
                    existing_.back().external == reply_.external &&
                    existing_.back().tcp == reply_.tcp) {
                    ChooseAndMap();
                    return;
                }
                existing_.push_back(reply_);
                if (entry_index_ < UpnpClient::kLastListingIndex) {
                    ++entry_index_;
                    SendAction(kGetGenericPortMappingEntry, kPhaseListing);
                    return;
                }
            }
            // A non-zero code is expected here, as a device answers with an error once the index
            // lies past its last entry. An empty listing leads on to mapping as well.
            ChooseAndMap();
            return;
        case kPhaseDeleteBeforeAdd:
        case kPhaseRemoveAtStop:
            if (code != 0) {
                DebugLog(kFetchLogFailure, "UPnP: ERROR removing %S: (%d) %S",
                         RemovalText().c_str(), code, UpnpClient::ErrorText(code));
            } else {
                DebugLog(LOG_PORTMAP, "UPnP: Removed %S", RemovalText().c_str());
            }
            // The result of a delete is only logged. Before an add the entry may not have existed
            // at all, and in a removal the UDP mapping must get its turn even when the TCP one
            // failed.
            if (phase_ == kPhaseDeleteBeforeAdd) {
                SendAction(kAddPortMapping, kPhaseAdd);
            } else if (remove_tcp_ && device().mapped_udp != 0) {
                remove_tcp_ = false;
                remove_port_ = device().mapped_udp;
                device().mapped_udp = 0;
                SendAction(kDeletePortMapping, kPhaseRemoveAtStop);
            } else {
                Finish();
            }
            return;
        case kPhaseAdd: {
            const std::string text = MappingText(tcp_, external_port_);
            if (code == 0) {
                DebugLog(LOG_PORTMAP, "UPnP: Mapped %S", text.c_str());
                retry_allowed_ = false;
                Record(tcp_, external_port_);
                DebugLog(LOG_PORTMAP, "UPnP: %S mapped successfully.", text.c_str());
                client_->router_ = names_;
                network().General().upnp_cached_host.Set(device().location);
                DebugLog(LOG_PORTMAP, "UPnP: Host '%S' added to cache.", device().location.c_str());
                NextProtocol();
            } else if (retry_allowed_) {
                DebugLog(kFetchLogFailure,
                         "UPnP: ERROR mapping %S. Deleting mapping and trying again: (%d) %S",
                         text.c_str(), code, UpnpClient::ErrorText(code));
                // Each protocol gets one delete and one second add. Clearing the flag before the
                // delete makes a second refusal end the fetch, where it would otherwise loop.
                retry_allowed_ = false;
                remove_port_ = external_port_;
                remove_tcp_ = tcp_;
                SendAction(kDeletePortMapping, kPhaseDeleteBeforeAdd);
            } else {
                DebugLog(kFetchLogFailure, "UPnP: ERROR mapping %S: (%d) %S", text.c_str(), code,
                         UpnpClient::ErrorText(code));
                client_->active_ = false;
                Finish();
            }
            return;
        }
        case kPhaseExternalAddress:
            // The address is asked for after the mappings, so a failure here leaves them standing.
            if (code == 0 && reply_external_address_ != 0) {
                DebugLog(LOG_PORTMAP, "UPnP: Got external IP: %I", reply_external_address_);
                client_->external_address_.store(reply_external_address_);
                network().General().upnp_external_ip.Set(Dotted(reply_external_address_));
                if (client_->environment_.on_external_address)
                    client_->environment_.on_external_address(reply_external_address_);
            } else {
                DebugLog(kFetchLogFailure, "UPnP: Unable to get external IP.");
            }
            client_->active_ = false;
            Finish();
            return;
        default:
            Finish();
            return;
    }
}

// Walks up from the client's port past ports that already have an entry for this protocol. With
// 20000 and 20001 mapped for another computer the choice is 20002; 65535 is followed by 1025. An
// entry that leads to this machine and the client's port is recorded without a request, while one
// to another internal port of this machine counts as taken.
void UpnpFetch::ChooseAndMap() {
    const uint32_t self = InternalClient();
    uint16_t port = client_->port_;
    for (int32_t bump = 0; bump < UpnpClient::kPortBumps; ++bump) {
        bool taken = false;
        for (const Mapping& mapping : existing_) {
            if (mapping.tcp != tcp_ || mapping.external != port) continue;
            if (mapping.client == self && mapping.internal == client_->port_) {
                Record(tcp_, port);
                DebugLog(LOG_PORTMAP, "UPnP: %S is already mapped. Not re-mapping.",
                         MappingText(tcp_, port).c_str());
                NextProtocol();
                return;
            }
            taken = true;
            break;
        }
        if (!taken) break;
        port = port == 65535 ? 1025 : static_cast<uint16_t>(port + 1);
    }
    external_port_ = port;
    retry_allowed_ = true;
    // An earlier mapping of this client on the device is deleted first, so that a changed port
    // does not leave the old one open. The entry is cleared before the request goes out, and the
    // add then follows from OnResult.
    uint16_t& earlier = tcp_ ? device().mapped_tcp : device().mapped_udp;
    if (earlier != 0) {
        remove_port_ = earlier;
        remove_tcp_ = tcp_;
        earlier = 0;
        SendAction(kDeletePortMapping, kPhaseDeleteBeforeAdd);
        return;
    }
    SendAction(kAddPortMapping, kPhaseAdd);
}

// The search for a UDP port starts at the client's port again and not at the TCP result, so the
// two external ports can differ: TCP may end at 20002 while UDP gets 20000.
void UpnpFetch::NextProtocol() {
    if (tcp_ && !client_->tcp_only_) {
        tcp_ = false;
        ChooseAndMap();
        return;
    }
    AskExternalAddress();
}

void UpnpFetch::AskExternalAddress() {
    DebugLog(LOG_PORTMAP, "UPnP: Getting external IP");
    SendAction(kGetExternalIPAddress, kPhaseExternalAddress);
}
