// Feeds arbitrary bytes to the readers of socket addresses that arrive from
// peers, servers and the settings file: the compact form of records and
// packets, the text form, and the address lists with masks that restrict the
// web user interface. The input is a compact address, an address text and an
// address list, each framed as fuzz/support/fuzz_input.h says.
//
// A compact address written back is the same bytes; a text address printed
// and read again is the same address; every entry of a list the validator
// accepts matches its own address, and an IPv4 address is in a list exactly
// when its IPv4-mapped IPv6 form is (unless the list names a mapped address).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "fuzz/support/serializer.h"
#include "sync/http/webui_settings.h"
#include "sync/util/net/address_list.h"
#include "sync/util/net/sock_addr.h"
#include "sync/util/net/sock_addr_parse.h"
#include "sync/util/strfmt.h"

namespace {

fuzz_reach::Path g_compact_read("compact address read, written back");
fuzz_reach::Path g_text_read("address text read, printed, read again");
fuzz_reach::Path g_list_checked("accepted address list matches each of its entries");

std::string CompactOf(const SockAddr& address) {
    const std::optional<std::string> bytes =
        fuzz_serializer::Written([&address](SyncSerializer& out) { out.AppendSockAddr(address); });
    if (!bytes) __builtin_trap();
    // The serializer writes a bencoded string: the length and ':' go.
    return bytes->substr(bytes->find(':') + 1);
}

SockAddr Mapped(const SockAddr& v4) {
    uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    for (int i = 0; i < 4; ++i) bytes[12 + i] = v4.address[12 + i];
    return SockAddr::FromIPv6(bytes, v4.port);
}

void CheckCompact(const std::string& bytes) {
    SockAddr address;
    address.port = 7;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const bool read = address.FromCompact(data, bytes.size());
    const size_t n = bytes.size();
    if (read != (n == 4 || n == 6 || n == 16 || n == 18)) __builtin_trap();
    if (!read) {
        if (address != SockAddr()) __builtin_trap();
        return;
    }
    const std::string written = CompactOf(address);
    const std::string expected = n == 4 || n == 16 ? bytes + std::string(2, '\0') : bytes;
    if (written != expected) __builtin_trap();
    g_compact_read.Hit();
}

void CheckText(const std::string& text) {
    SockAddr address;
    if (!ParseSockAddr(text, &address)) {
        if (address != SockAddr()) __builtin_trap();
        return;
    }
    // An IPv4-mapped address prints as IPv4.
    const SockAddr expected = address.IsV4Mapped() ? address.ToIPv4() : address;
    SockAddr again;
    if (!ParseSockAddr(Strfmt_String("%A", &address), &again) || again != expected)
        __builtin_trap();
    g_text_read.Hit();
}

// The address an entry of an accepted list names (its mask left out), read
// as the validator reads it.
bool EntryAddress(const std::string& entry, SockAddr* address) {
    if (entry.find(':') != std::string::npos) {
        in6_addr parsed{};
        if (inet_pton(AF_INET6, entry.c_str(), &parsed) != 1) return false;
        *address = SockAddr::FromIPv6(parsed.s6_addr, 0);
        return true;
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, entry.substr(0, entry.find('/')).c_str(), &parsed) != 1) return false;
    *address = SockAddr::FromIPv4(ntohl(parsed.s_addr), 0);
    return true;
}

// Whether some entry of the list is an IPv4-mapped IPv6 address: such an
// entry matches only an IPv6 peer, so an IPv4 peer and its mapped form are
// told apart there by design.
bool NamesMappedAddress(const std::string& list) {
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string entry = list.substr(start, comma - start);
        SockAddr address;
        if (entry.find(':') != std::string::npos && EntryAddress(entry, &address) &&
            address.IsV4Mapped())
            return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

void CheckList(const std::string& list, const std::string& text) {
    SockAddr probe;
    if (ParseSockAddr(text, &probe) && probe.family == AF_INET && !NamesMappedAddress(list) &&
        IsAddressInList(probe, list.c_str()) != IsAddressInList(Mapped(probe), list.c_str()))
        __builtin_trap();
    if (list.empty() || ValidateAddressList(list) != 0) return;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        SockAddr own;
        if (!EntryAddress(list.substr(start, comma - start), &own) ||
            !IsAddressInList(own, list.c_str()))
            __builtin_trap();
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    g_list_checked.Hit();
}

}  // namespace

int AddressFuzzOne(const uint8_t* data, size_t size) {
    fuzz_input::Reader input(data, size);
    const std::string compact = input.Value();
    const std::string text = input.Value();
    const std::string list = input.Value();
    CheckCompact(compact);
    CheckText(text);
    CheckList(list, text);
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return AddressFuzzOne(data, size);
}
#endif
