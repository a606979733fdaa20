// The TLS handlers in pairs over memory: pre-shared keys between two devices
// of one folder, certificates between two devices of a managed folder (with
// the hello that names it), and what wrong keys, unknown shares, refused
// peers and bad bytes end in.
#include "sync/net/tls_encrypt_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/test_identities.h"
#include "tests/net/tls_test_support.h"

namespace {

using tlstest::RecordingSink;

using tlstest::Pump;
using tlstest::Send;

// A connection key whose pre-shared bytes are not the folder's.
class WrongBytesKey : public FolderEncryptionKey {
public:
    // The key still stands for the real folder, so the accepting side can find the share from the
    // identity and the handshake breaks over the key bytes alone.
    explicit WrongBytesKey(std::shared_ptr<FolderKey> key) : FolderEncryptionKey(key, 1) {}
    // A constant of 32 bytes in place of the folder's own key material; both devices then derive
    // different secrets.
    ByteVector GetKeyBytes() const override { return ByteVector(32, 0x5A); }
};

class PSKHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use the folder without checking it again.
        ASSERT_NE(registered_.key, nullptr);
        context_ = registered_.context;
        folder_ = registered_.key;
    }

    // The connecting side is given its key at construction, since it has to name the folder in its
    // first flight.
    std::unique_ptr<PSKEncryptHandler> Connecting(std::shared_ptr<EncryptionKey> key) {
        auto handler = std::make_unique<PSKEncryptHandler>(context_, std::move(key), PeerID());
        // Role 0 connects and role 1 accepts, in both kinds of handler tested here.
        handler->SetRole(0);
        return handler;
    }
    // Gets the context but no key: which folder is meant comes out of the identity the peer sends,
    // looked up among the folders of the context.
    std::unique_ptr<PSKEncryptHandler> Accepting() {
        auto handler = std::make_unique<PSKEncryptHandler>(context_);
        handler->SetRole(1);
        return handler;
    }

    tlstest::RegisteredFolder registered_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<FolderKey> folder_;
    RecordingSink client_sink_, server_sink_;
};

TEST_F(PSKHandlerTest, TwoDevicesOfOneFolderConnectAndCarryDataInOrder) {
    auto client = Connecting(std::make_shared<FolderEncryptionKey>(folder_, 0));
    auto server = Accepting();
    ASSERT_TRUE(client->IsReady());
    ASSERT_TRUE(server->IsReady());
    EXPECT_STREQ(client->GetProtocolName(), "TLS-PSK");
    EXPECT_EQ(client->GetKeyType(), 0);

    EXPECT_FALSE(client->Handshake(&client_sink_));
    EXPECT_FALSE(client_sink_.to_peer.empty());
    Pump(*client, client_sink_, *server, server_sink_);
    // After Pump the handshake is complete, and the call serves as the question whether this end
    // is connected.
    ASSERT_TRUE(client->Handshake(&client_sink_));
    ASSERT_TRUE(server->Handshake(&server_sink_));
    // The accepting side found the folder by the identity.
    ASSERT_NE(server->GetKey(), nullptr);
    // Compares pointers: the accepting side has to use the registered folder object itself, not an
    // equal copy.
    EXPECT_EQ(server->GetKey()->GetFolderKey(), folder_);

    // A TLS record holds at most 16384 bytes of plaintext, so this text needs at least seven. The
    // letters repeat every 26 bytes and 16384 leaves a remainder of 4, so neighbouring full
    // records begin at different letters and a swap would show in the comparison.
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(Send(*client, client_sink_, "one,"));
    ASSERT_TRUE(Send(*client, client_sink_, big));
    ASSERT_TRUE(Send(*server, server_sink_, "back"));
    Pump(*client, client_sink_, *server, server_sink_);
    EXPECT_EQ(server_sink_.plain, "one," + big);
    EXPECT_EQ(client_sink_.plain, "back");
    EXPECT_FALSE(client->GetError().IsError());
    EXPECT_FALSE(server->GetError().IsError());
    // Neither sink was told of an error at any point, which the handlers' final state alone would
    // not prove.
    EXPECT_EQ(client_sink_.errors_raised + server_sink_.errors_raised, 0);
}

TEST_F(PSKHandlerTest, AWrongKeyFailsBothEnds) {
    auto client = Connecting(std::make_shared<WrongBytesKey>(folder_));
    auto server = Accepting();
    client->Handshake(&client_sink_);
    Pump(*client, client_sink_, *server, server_sink_);
    // A TLS error at both ends, unlike the unknown share in the next test: here the folder was
    // found and only the secrets disagree.
    EXPECT_EQ(client->GetError().code, SE_ENC_TLS_ERROR);
    EXPECT_EQ(server->GetError().code, SE_ENC_TLS_ERROR);
    EXPECT_EQ(server->GetError().source, "PSKEncryptHandler");
    EXPECT_GE(client_sink_.errors_raised, 1);
    EXPECT_GE(server_sink_.errors_raised, 1);
    // The failed state lasts: neither another handshake step nor a write is taken up again.
    EXPECT_FALSE(client->Handshake(&client_sink_));
    EXPECT_FALSE(Send(*client, client_sink_, "never"));
}

TEST_F(PSKHandlerTest, AnUnknownShareIsANegotiationFailure) {
    // A folder made from a new secret and never registered in the context, so the accepting side
    // has nothing to match the identity with.
    auto stranger = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    auto client = Connecting(std::make_shared<FolderEncryptionKey>(stranger, 0));
    auto server = Accepting();
    client->Handshake(&client_sink_);
    Pump(*client, client_sink_, *server, server_sink_);
    // The two ends report different codes. The accepting side knows that the share is unknown,
    // while the client only sees its TLS handshake refused.
    EXPECT_EQ(server->GetError().code, SE_ENC_NEGOTIATION_ERROR);
    EXPECT_EQ(client->GetError().code, SE_ENC_TLS_ERROR);
    EXPECT_GE(server_sink_.errors_raised, 1);
}

TEST_F(PSKHandlerTest, BadBytesFailTheAcceptingSide) {
    std::string random_bytes;
    // Fixed bytes, the same in each run, beginning with 5 and 102.
    for (int i = 0; i < 200; ++i) random_bytes.push_back(static_cast<char>((i * 97 + 5) & 0xff));
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"random bytes", random_bytes},
        {"an SRP opening", "PSYNC" + std::string(40, '\0')},
        {"a record longer than any allowed",
         std::string("\x16\x03\x03\xff\xff", 5) + std::string(30, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new handler for each case, because a failed one stays failed. The temporary lives
        // until the end of the full expression, and so through the whole call.
        tlstest::ExpectRefused(*Accepting(), c.bytes, SE_ENC_TLS_ERROR);
    }
}

// A list OpenSSL takes no cipher from ("VIVU-ROZ" in the wrong letter case
// is passed on as a cipher name) leaves the handler unable to start: the
// connection fails instead of waiting for ever.
TEST_F(PSKHandlerTest, ACipherListOpenSslRefusesFailsTheConnection) {
    // Set before any handler is made. Both ends use the same context, so the accepting handler
    // further down meets the same list.
    ASSERT_TRUE(context_->settings->Set<std::string>(TS_tunnel_ciphers, "vivu-roz"));
    auto client = Connecting(std::make_shared<FolderEncryptionKey>(folder_, 0));
    EXPECT_FALSE(client->IsReady());
    EXPECT_FALSE(client->Handshake(&client_sink_));
    EXPECT_EQ(client->GetError().code, SE_ENC_TLS_ERROR);
    // Raised by the Handshake call, and once only. Without it the owner of the connection would
    // see just a false, which also stands for a handshake still under way.
    EXPECT_EQ(client_sink_.errors_raised, 1);
    EXPECT_TRUE(client_sink_.to_peer.empty());
    auto server = Accepting();
    std::string bytes(64, '\x16');
    size_t length = bytes.size();
    // The accepting side starts nothing by itself, so it reports its error on the first bytes it
    // is given, whatever they are.
    EXPECT_FALSE(
        server->Decrypt(reinterpret_cast<const uint8_t*>(bytes.data()), &length, &server_sink_));
    EXPECT_EQ(server->GetError().code, SE_ENC_TLS_ERROR);
    EXPECT_FALSE(Send(*server, server_sink_, "never"));
}

TEST_F(PSKHandlerTest, AHandshakeCutShortLeavesNoConnectionAndNoError) {
    auto client = Connecting(std::make_shared<FolderEncryptionKey>(folder_, 0));
    auto server = Accepting();
    client->Handshake(&client_sink_);
    std::string hello = client_sink_.TakeToPeer();
    // Half of the first record: the accepting side waits for the rest.
    size_t length = hello.size() / 2;
    EXPECT_FALSE(
        server->Decrypt(reinterpret_cast<const uint8_t*>(hello.data()), &length, &server_sink_));
    // The missing error is what marks this as waiting; the false from Decrypt would look the same
    // after a failure.
    EXPECT_FALSE(server->GetError().IsError());
    EXPECT_FALSE(server->Handshake(&server_sink_));
    EXPECT_TRUE(server_sink_.to_peer.empty());
}

// ---- managed folders ----

class PeerTLSHandlerTest : public ::testing::Test {
protected:
    // The folder is made once for the suite, while SetUp takes a new access list from it for each
    // test, so entries added in one test do not reach another.
    static void SetUpTestSuite() { folder_ = new acltest::Folder(); }
    static void TearDownTestSuite() { delete folder_; }

    void SetUp() override {
        std::shared_ptr<FolderACL> acl = folder_->NewList();
        ASSERT_NE(acl, nullptr);
        // Identity 1 was given access by the creator; identity 2 never was.
        ASSERT_NE(acl->AddEntry(
                      AccessACLEntry::Create(SharedTestIdentity(1), *folder_->Root(), PeerID(), 0)),
                  nullptr);
        // The three keys share one folder and one list and differ in the identity they act for: 0
        // created the folder, 1 is the member added above, 2 has no entry.
        creator_ = folder_->Key(0, acl);
        member_ = folder_->Key(1, acl);
        outsider_ = folder_->Key(2, acl);
        ASSERT_TRUE(creator_->IsValid() && member_->IsValid() && outsider_->IsValid());
        context_ = std::make_shared<RunContext>();
        context_->discovery = std::make_shared<SyncDiscovery>();
        // Only the creator's key is registered, so an accepting handler of this context always
        // presents identity 0. The member's and the outsider's keys go to the connecting side
        // directly.
        context_->discovery->RegisterShare(creator_);
    }
    void TearDown() override { context_->discovery->UnregisterShare(creator_); }

    std::unique_ptr<PeerTLSEncryptHandler> Connecting(std::shared_ptr<FolderKey> key) {
        auto handler = std::make_unique<PeerTLSEncryptHandler>(std::move(key), PeerID());
        handler->SetRole(0);
        return handler;
    }
    std::unique_ptr<PeerTLSEncryptHandler> Accepting() {
        auto handler = std::make_unique<PeerTLSEncryptHandler>(context_);
        handler->SetRole(1);
        return handler;
    }
    // The hello a connecting side sends for `id`.
    static std::string HelloFor(const ByteVector& id) {
        // A bencoded dictionary with the one key "share". For an id of 32 bytes it takes 8 for
        // "d5:share", 3 for "32:", 32 for the id and 1 for the closing "e", 44 in all.
        std::string dict =
            "d5:share" + std::to_string(id.size()) + ":" + std::string(id.begin(), id.end()) + "e";
        uint32_t size = static_cast<uint32_t>(dict.size());
        // The dictionary's size as four bytes, highest first: 44 becomes 00 00 00 2c. The braces
        // build the string from a list of characters, so its zero bytes are kept and do not end
        // it.
        std::string header = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
        return header + dict;
    }

    static acltest::Folder* folder_;
    std::shared_ptr<ManagedFolderKey> creator_, member_, outsider_;
    std::shared_ptr<RunContext> context_;
    RecordingSink client_sink_, server_sink_;
};

acltest::Folder* PeerTLSHandlerTest::folder_ = nullptr;

TEST_F(PeerTLSHandlerTest, AMemberConnectsThroughTheHelloAndEarlyDataFollowsInOrder) {
    auto client = Connecting(member_);
    auto server = Accepting();
    EXPECT_STREQ(client->GetProtocolName(), "TLS");
    // Written before any handshake: kept, then sent in order.
    ASSERT_TRUE(Send(*client, client_sink_, "early,"));
    ASSERT_TRUE(Send(*client, client_sink_, "still early"));
    // The hello and the first TLS record go out together.
    std::string first = client_sink_.to_peer;
    // 4 bytes of size and 44 of dictionary; anything beyond these 48 is the start of TLS. `first`
    // is a copy, so the sink still holds the bytes for Pump.
    ASSERT_GE(first.size(), 48u);
    EXPECT_EQ(first.substr(0, 4 + 44), HelloFor(creator_->GetId()));
    Pump(*client, client_sink_, *server, server_sink_);
    ASSERT_TRUE(client->Handshake(&client_sink_));
    ASSERT_TRUE(server->Handshake(&server_sink_));
    ASSERT_TRUE(Send(*server, server_sink_, "reply"));
    Pump(*client, client_sink_, *server, server_sink_);
    EXPECT_EQ(server_sink_.plain, "early,still early");
    EXPECT_EQ(client_sink_.plain, "reply");
    // Each side knows the other's user.
    ASSERT_NE(server->GetPeerCertificate(), nullptr);
    ASSERT_NE(client->GetPeerCertificate(), nullptr);
    // The user comes from the certificate each end presented: the accepting side sees the member,
    // identity 1, and the client the creator, identity 0.
    EXPECT_EQ(server->GetPeerCertificate()->GetSubjectId(), SharedTestIdentity(1)->GetId());
    EXPECT_EQ(client->GetPeerCertificate()->GetSubjectId(), SharedTestIdentity(0)->GetId());
    EXPECT_EQ(server->GetKey()->GetFolderKey(), creator_);
    EXPECT_FALSE(server->GetError().IsError());
    EXPECT_EQ(server_sink_.errors_raised + client_sink_.errors_raised, 0);
}

TEST_F(PeerTLSHandlerTest, AHelloSplitOverSeveralReadsIsBuffered) {
    auto client = Connecting(member_);
    auto server = Accepting();
    client->Handshake(&client_sink_);
    std::string first = client_sink_.TakeToPeer();
    // Each split falls into another part of the 48 bytes: 2 inside the size field, 9 inside the
    // word "share", 30 inside the id, which covers offsets 15 to 46, and 47 just before the
    // closing "e".
    for (size_t split : {size_t(2), size_t(9), size_t(30), size_t(47)}) {
        SCOPED_TRACE(split);
        RecordingSink sink;
        // The same client bytes are replayed to a new server each time. That works because a
        // ClientHello depends on nothing the server has said; these servers' answers are dropped.
        auto fresh_server = Accepting();
        size_t length = split;
        EXPECT_FALSE(
            fresh_server->Decrypt(reinterpret_cast<const uint8_t*>(first.data()), &length, &sink));
        EXPECT_FALSE(fresh_server->GetError().IsError());
        length = first.size() - split;
        fresh_server->Decrypt(reinterpret_cast<const uint8_t*>(first.data() + split), &length,
                              &sink);
        EXPECT_FALSE(fresh_server->GetError().IsError());
        // The server answered the ClientHello that followed the hello.
        EXPECT_FALSE(sink.to_peer.empty());
    }
    // And a whole connection over a hello given byte by byte.
    for (char byte : first) {
        // Set anew for each byte, since Decrypt writes its own count into the variable.
        size_t length = 1;
        server->Decrypt(reinterpret_cast<const uint8_t*>(&byte), &length, &server_sink_);
    }
    // Goes on with `server`, the one that got the hello byte by byte and whose answer is the only
    // one the client receives.
    Pump(*client, client_sink_, *server, server_sink_);
    EXPECT_TRUE(client->Handshake(&client_sink_));
    EXPECT_TRUE(server->Handshake(&server_sink_));
}

TEST_F(PeerTLSHandlerTest, APeerTheAccessListRefusesFailsBothSides) {
    auto client = Connecting(outsider_);
    auto server = Accepting();
    // Written ahead of the handshake, so it is held back by the handler. It must not surface at a
    // server that refuses this peer.
    ASSERT_TRUE(Send(*client, client_sink_, "must not arrive"));
    Pump(*client, client_sink_, *server, server_sink_);
    EXPECT_EQ(server->GetError().code, SE_ENC_PEER_VERIFY_ERROR);
    // Two codes are accepted: the client may learn that the other side turned it away or may
    // itself end in a verification error.
    int client_code = client->GetError().code;
    EXPECT_TRUE(client_code == SE_ENC_FORBIDDEN_BY_REMOTE ||
                client_code == SE_ENC_PEER_VERIFY_ERROR)
        << client_code;
    EXPECT_TRUE(server_sink_.plain.empty());
    // Both ends were told, so the connection closes rather than waits.
    EXPECT_GE(server_sink_.errors_raised, 1);
    EXPECT_GE(client_sink_.errors_raised, 1);
}

TEST_F(PeerTLSHandlerTest, ABadHelloIsANegotiationFailure) {
    auto unmanaged = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    // Registered beside the managed folder, so the lookup finds it, and the refusal has to come
    // from its not being a managed one.
    context_->discovery->RegisterShare(unmanaged);
    // As long as a real id, so the hello is well formed and only the lookup can fail.
    ByteVector unknown(32, 0x42);
    std::string over_long = HelloFor(creator_->GetId());
    // Raises the announced size from 44 to 0x7f00002c, more than two billion bytes. The handler
    // has to refuse that at once and not wait for a hello of such a size.
    over_long[0] = '\x7f';
    // In the last case the announced 44 bytes are really there, 11 of text and 33 of filling, but
    // the string inside claims 99, so the size check passes and the parser has to refuse. The four
    // size bytes are given with their count, as the literal begins with a zero byte.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"an unknown share", HelloFor(unknown) + std::string(10, 'x')},
        {"an unmanaged folder's share", HelloFor(unmanaged->GetId())},
        {"no hello at all", std::string(60, 'q')},
        {"an over-long length", over_long},
        {"a dictionary that does not parse",
         std::string("\x00\x00\x00\x2c", 4) + "d5:share99:" + std::string(33, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = Accepting();
        // All cases share one code, the negotiation error. That sets a bad hello apart from the
        // TLS error that bad bytes cause in the pre-shared key handler.
        tlstest::ExpectRefused(*server, c.bytes, SE_ENC_NEGOTIATION_ERROR);
        // Nothing of TLS was started for a refused hello.
        EXPECT_FALSE(server->Handshake(&server_sink_));
        EXPECT_TRUE(server_sink_.to_peer.empty());
    }
    // TearDown removes only the creator's key, so this share is taken out by the test that
    // registered it.
    context_->discovery->UnregisterShare(unmanaged);
}

}  // namespace
