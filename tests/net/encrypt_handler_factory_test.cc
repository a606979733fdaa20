/*
 * Pins which encryption handler a connection gets. CipherList splits the semicolon-separated
 * setting and tells whether SRP is allowed; the two Choose functions turn that list, together with
 * the folder key and peer or with the first received bytes, into a HandlerChoice, and are checked
 * against tables. The last test goes through the creating functions, where the list comes from the
 * run context's settings, and reads the protocol name and role off the finished handler.
 */
#include "sync/net/encrypt_handler_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/core/run_context.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/cipher_list.h"
#include "sync/net/srp_encrypt_handler.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/tls_encrypt_handlers.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {

// The pointer lives only as long as the string. Called with a literal, that is a temporary which
// ends with the full expression, so the result must be used up within it.
const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// The choice looks at the first byte: in the tables below 0x00 and 0x10 count as old peers and
// 0x20 as a current one. The last byte keeps the id from being all zero when first_byte is 0.
PeerID PeerOfVersion(uint8_t first_byte) {
    PeerID peer;
    peer.bytes[0] = first_byte;
    peer.bytes[19] = 1;
    return peer;
}

// The token has to match byte for byte: lower case or a trailing blank turns it into an ordinary
// name, which is passed on to OpenSSL with the others. When the token stood alone and nothing is
// left for OpenSSL, the list falls back to PSK-AES128-GCM-SHA256.
TEST(CipherListTest, SrpIsEnabledOnlyByTheExactTokenAndNeverReachesOpenSSL) {
    struct Case {
        const char* text;
        bool srp;
        const char* openssl;
    } cases[] = {
        {"VIVU-ROZ;DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384", true,
         "DHE-PSK-AES128-GCM-SHA256:DHE-PSK-AES256-GCM-SHA384"},
        {"VIVU-ROZ", true, "PSK-AES128-GCM-SHA256"},
        {"", false, "PSK-AES128-GCM-SHA256"},
        {"vivu-roz;PSK-AES256-GCM-SHA384", false, "vivu-roz:PSK-AES256-GCM-SHA384"},
        {"PSK-AES256-GCM-SHA384;VIVU-ROZ;DHE-PSK-AES128-GCM-SHA256", true,
         "PSK-AES256-GCM-SHA384:DHE-PSK-AES128-GCM-SHA256"},
        {"VIVU-ROZ ;X", false, "VIVU-ROZ :X"},
    };
    for (const Case& c : cases) {
        CipherList list(c.text);
        EXPECT_EQ(list.HasSrp(), c.srp) << c.text;
        EXPECT_EQ(list.ToOpenSSLString(), c.openssl) << c.text;
    }
}

// The kind of key decides first: a managed folder gets peer TLS even towards an old peer, and an
// unknown kind gets no handler. Within kind 0, SRP needs both the token in the list and a reason,
// which is an old peer or an encrypted-folder secret; otherwise the choice is PSK.
TEST(HandlerChoiceTest, OutgoingConnectionsFollowKeyPeerAndList) {
    CipherList with_srp("VIVU-ROZ;DHE-PSK-AES128-GCM-SHA256");
    CipherList without_srp("DHE-PSK-AES128-GCM-SHA256");
    struct Case {
        const char* label;
        const CipherList* list;
        int kind;
        bool encrypted_secret;
        uint8_t first_byte;
        HandlerChoice choice;
    } cases[] = {
        {"current peer, ordinary secret", &with_srp, 0, false, 0x20, HandlerChoice::kPsk},
        {"old peer", &with_srp, 0, false, 0x10, HandlerChoice::kSrp},
        {"oldest peer", &with_srp, 0, false, 0x00, HandlerChoice::kSrp},
        {"encrypted-folder secret", &with_srp, 0, true, 0x20, HandlerChoice::kSrp},
        {"old peer, SRP off", &without_srp, 0, false, 0x10, HandlerChoice::kPsk},
        {"encrypted secret, SRP off", &without_srp, 0, true, 0x20, HandlerChoice::kPsk},
        {"managed folder", &with_srp, 1, false, 0x10, HandlerChoice::kPeerTls},
        {"unknown kind", &with_srp, 7, false, 0x20, HandlerChoice::kNone},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            ChooseOutgoingHandler(*c.list, c.kind, c.encrypted_secret, PeerOfVersion(c.first_byte)),
            c.choice)
            << c.label;
    }
}

// Five bytes are enough to recognise an SRP magic, provided the list allows SRP. Anything else
// waits until 48 bytes are there and then becomes peer TLS if it is a hello, or PSK if not, random
// bytes included.
TEST(HandlerChoiceTest, IncomingBytesDecideAtFiveOrFortyEightBytes) {
    CipherList with_srp("VIVU-ROZ;DHE-PSK-AES128-GCM-SHA256");
    CipherList without_srp("DHE-PSK-AES128-GCM-SHA256");
    // The explicit length 4 keeps the leading zero bytes. The whole is 4 + 11 + 37 = 52 bytes, so
    // cutting it to 47 leaves it one short of the limit.
    std::string hello = std::string("\0\0\0\x60", 4) + "d5:share32:" + std::string(37, 'a');
    std::string tls_hello = "\x16\x03\x01\x00\xc8\x01" + std::string(60, '\x03');
    struct Case {
        const char* label;
        const CipherList* list;
        std::string bytes;
        HandlerChoice choice;
    } cases[] = {
        {"4 bytes", &with_srp, "VANS", HandlerChoice::kWait},
        {"SRP magic", &with_srp, "VANSN", HandlerChoice::kSrp},
        {"the other magic", &with_srp, "PSYNC\0", HandlerChoice::kSrp},
        {"SRP magic, SRP off", &without_srp, std::string("VANSN\0", 6) + std::string(50, 'x'),
         HandlerChoice::kPsk},
        {"hello before 48 bytes", &with_srp, hello.substr(0, 47), HandlerChoice::kWait},
        {"hello at 48 bytes", &with_srp, hello, HandlerChoice::kPeerTls},
        {"hello, SRP off", &without_srp, hello, HandlerChoice::kPeerTls},
        {"short PSK hello, SRP off", &without_srp, tls_hello.substr(0, 20), HandlerChoice::kWait},
        {"PSK ClientHello", &with_srp, tls_hello, HandlerChoice::kPsk},
        {"random bytes", &with_srp, std::string(64, '\x7f'), HandlerChoice::kPsk},
        {"5 random bytes", &with_srp, "abcde", HandlerChoice::kWait},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseIncomingHandler(*c.list, Bytes(c.bytes), c.bytes.size()), c.choice)
            << c.label;
    }
    // 2 asks for more bytes, 1 means a hello, 0 means something else.
    EXPECT_EQ(PeerTLSEncryptHandler::DetectHello(Bytes(hello), 47), 2);
    EXPECT_EQ(PeerTLSEncryptHandler::DetectHello(Bytes(hello), 48), 1);
    EXPECT_EQ(PeerTLSEncryptHandler::DetectHello(Bytes(tls_hello), 48), 0);
}

TEST(HandlerFactoryTest, TheRunContextsSettingsChooseAndTheRoleIsSet) {
    auto context = std::make_shared<RunContext>();
    context->discovery = std::make_shared<SyncDiscovery>();
    // An encrypted-folder secret, hence SRP below although the peer is a current one.
    auto encrypted = FolderKey::CreateFromSecret(SyncSecret::GenerateD());
    ASSERT_NE(encrypted, nullptr);
    auto handler = CreateEncryptHandler(context, encrypted, PeerOfVersion(0x20), true,
                                        EncryptHandler::kRoleConnecting);
    ASSERT_NE(handler, nullptr);
    EXPECT_STREQ(handler->GetProtocolName(), "SRP");
    EXPECT_EQ(handler->GetRole(), EncryptHandler::kRoleConnecting);
    EXPECT_EQ(CreateEncryptHandler(context, nullptr, PeerID(), true, 0), nullptr);

    // Starts at a value neither outcome uses, so the 0 for undecided must have been written by the
    // call.
    int32_t decided = 7;
    EXPECT_EQ(CreateIncomingEncryptHandler(context, Bytes("VANS"), 4, &decided), nullptr);
    EXPECT_EQ(decided, 0);
    auto incoming = CreateIncomingEncryptHandler(context, Bytes("VANSN"), 5, &decided);
    ASSERT_NE(incoming, nullptr);
    EXPECT_EQ(decided, 1);
    EXPECT_STREQ(incoming->GetProtocolName(), "SRP");
    EXPECT_EQ(incoming->GetRole(), EncryptHandler::kRoleAccepting);

    std::string hello = std::string("\0\0\0\x60", 4) + "d5:share32:" + std::string(37, 'a');
    std::string other(64, '\x16');
    struct Case {
        std::string bytes;
        const char* protocol;
    } cases[] = {{hello, "TLS"}, {other, "TLS-PSK"}};
    for (const Case& c : cases) {
        decided = 0;
        auto made = CreateIncomingEncryptHandler(context, Bytes(c.bytes), c.bytes.size(), &decided);
        ASSERT_NE(made, nullptr) << c.protocol;
        EXPECT_EQ(decided, 1);
        EXPECT_STREQ(made->GetProtocolName(), c.protocol);
        EXPECT_EQ(made->GetRole(), EncryptHandler::kRoleAccepting);
    }
    auto ordinary = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    auto current = CreateEncryptHandler(context, ordinary, PeerOfVersion(0x20), true, 0);
    ASSERT_NE(current, nullptr);
    EXPECT_STREQ(current->GetProtocolName(), "TLS-PSK");
    // Read anew for the next handler: the same context now yields TLS-PSK, even though the
    // encrypted secret and the old peer would both call for SRP.
    context->settings->Set<std::string>(TS_tunnel_ciphers,
                                        std::string("DHE-PSK-AES128-GCM-SHA256"));
    auto no_srp = CreateEncryptHandler(context, encrypted, PeerOfVersion(0x10), true, 0);
    ASSERT_NE(no_srp, nullptr);
    EXPECT_STREQ(no_srp->GetProtocolName(), "TLS-PSK");
    decided = 0;
    // With SRP off the magic is plain data, so 5 bytes no longer decide; the 56-byte opening
    // passes 48 and gets PSK.
    EXPECT_EQ(CreateIncomingEncryptHandler(context, Bytes("VANSN"), 5, &decided), nullptr);
    EXPECT_EQ(decided, 0);
    std::string opening = std::string("VANSN\0", 6) + std::string(50, 'x');
    auto psk = CreateIncomingEncryptHandler(context, Bytes(opening), opening.size(), &decided);
    ASSERT_NE(psk, nullptr);
    EXPECT_STREQ(psk->GetProtocolName(), "TLS-PSK");
}

}  // namespace
