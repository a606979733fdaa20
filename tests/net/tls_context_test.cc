// TLS connection contexts against each other over memory: the handshake and
// traffic, the fingerprint and authority checks of the connecting side, and
// what bad bytes and misuse do.
#include "sync/net/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sync/crypto/trusted_authorities.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/util/base64.h"
#include "tests/keys/acl_test_support.h"
#include "tests/net/tls_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

using tlstest::RecordingSink;

// Tells one notification from several by counting the OnConnected calls. Nothing here sets the
// count back, so a test that runs several connections over one listener has to clear it between
// them.
struct CountingListener : BaseTLSConnectionCtx::Listener {
    void OnConnected(EncryptHandlerReturnPipe* sink) override {
        ++connected;
        last_sink = sink;
    }
    int connected = 0;
    EncryptHandlerReturnPipe* last_sink = nullptr;
};

using tlstest::Pump;

// Takes the base type, so the fingerprint-checking client and the plain accepting context both go
// through it. The sealed bytes gather in `sink.to_peer` and reach the other end only when Pump, or
// a test that takes them with TakeToPeer, carries them over.
bool Send(TLSConnectionCtx& from, RecordingSink& sink, const std::string& text) {
    return tlstest::Send(from, sink, text);
}

// GoogleTest builds a new fixture object for each test, so listeners and sinks start empty there
// while the two certificates are shared by the whole suite. The member sinks serve one connection
// per test; tests that loop over several make local sinks, or bytes left over from one connection
// would be fed into the next.
class TLSConnectionCtxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_cert_ = new std::shared_ptr<X509SyncCertificate>(
            tlstest::SelfSigned(tlstest::Id("server-one"), 11));
        other_cert_ = new std::shared_ptr<X509SyncCertificate>(
            tlstest::SelfSigned(tlstest::Id("server-two"), 12));
    }
    static void TearDownTestSuite() {
        delete server_cert_;
        delete other_cert_;
    }

    // An accepting context presenting `certificate` (and `extra` as its
    // chain).
    std::unique_ptr<TLSConnectionCtx> Server(
        const std::shared_ptr<X509SyncCertificate>& certificate,
        std::vector<std::shared_ptr<X509SyncCertificate>> extra = {}) {
        // The context gets the address of a fixture member. Tests hold their contexts as locals,
        // which are destroyed before the fixture is, so the listener outlives them.
        auto server = std::make_unique<TLSConnectionCtx>(&server_listener_);
        server->SetRole(BaseTLSConnectionCtx::kRoleAccept);
        // Role and certificates are set before Init, because Init is where an unusable access
        // certificate shows: it returns false for one that lacks its private key.
        server->SetAccessCertificate(certificate);
        server->SetUnitCertificates(std::move(extra));
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does
        // not compile in a function that returns one.
        EXPECT_TRUE(server->Init());
        return server;
    }
    // Hands the client back before Init, so that a test can still add authorities to it and can
    // check the result of Init with ASSERT. An empty `pins` adds no fingerprint, and such a client
    // refuses every server unless `verify` is false or VerifyWithAuthorities gives it something
    // else to check against.
    std::unique_ptr<FingerprintCheckTLSConnectionCtx> Client(
        const std::vector<std::shared_ptr<ByteVector>>& pins, bool verify = true) {
        auto client = std::make_unique<FingerprintCheckTLSConnectionCtx>(&client_listener_);
        client->SetRole(BaseTLSConnectionCtx::kRoleConnect);
        client->SetVerifyPeer(verify);
        for (const auto& pin : pins) client->AddTrustedFingerprint(pin);
        return client;
    }
    // Runs the handshake; true when both ends are connected.
    bool Connect(TLSConnectionCtx& client, TLSConnectionCtx& server) {
        // The connecting side speaks first: this call puts its first flight into `client_sink_`,
        // which gives Pump something to carry. Its result is ignored because it is false while the
        // server's answer is outstanding.
        client.Handshake(&client_sink_);
        Pump(client, client_sink_, server, server_sink_);
        // Both ends are asked, since one end of a TLS handshake can be finished while the other
        // still waits or has refused.
        return client.IsConnected() && server.IsConnected();
    }

    // Pointers to shared_ptr, so the certificates are released in TearDownTestSuite and not by
    // static destructors after main, when OpenSSL may already have cleaned up.
    static std::shared_ptr<X509SyncCertificate>* server_cert_;
    static std::shared_ptr<X509SyncCertificate>* other_cert_;
    CountingListener server_listener_;
    CountingListener client_listener_;
    // In a sink, `to_peer` holds the sealed bytes its own end wants sent and `plain` what that end
    // has decrypted. Text sent by the client therefore turns up in `server_sink_.plain`.
    RecordingSink server_sink_;
    RecordingSink client_sink_;
};

std::shared_ptr<X509SyncCertificate>* TLSConnectionCtxTest::server_cert_ = nullptr;
std::shared_ptr<X509SyncCertificate>* TLSConnectionCtxTest::other_cert_ = nullptr;

TEST_F(TLSConnectionCtxTest, APinnedSelfSignedServerCarriesTrafficBothWays) {
    auto server = Server(*server_cert_);
    // The pin is the digest of the very certificate the server presents. No authority is involved,
    // so a self-signed certificate is enough.
    auto client = Client({(*server_cert_)->GetDigest()});
    ASSERT_TRUE(client->Init());

    // The first flight leaves in the call that made it.
    EXPECT_FALSE(client->Handshake(&client_sink_));
    EXPECT_FALSE(client_sink_.to_peer.empty());
    Pump(*client, client_sink_, *server, server_sink_);
    ASSERT_TRUE(client->IsConnected());
    ASSERT_TRUE(server->IsConnected());
    // Exactly one notification per end, although Pump may take each end through several handshake
    // steps.
    EXPECT_EQ(client_listener_.connected, 1);
    EXPECT_EQ(server_listener_.connected, 1);
    ASSERT_NE(client->GetPeerCertificate(), nullptr);
    // The digests are dereferenced to compare their bytes; comparing the shared pointers would
    // only tell whether both sides hold the same object.
    EXPECT_EQ(*client->GetPeerCertificate()->GetDigest(), *(*server_cert_)->GetDigest());

    // Two writes before anything is delivered. TLS carries a stream without message bounds, so the
    // server's text is the two joined in order, "ping-again".
    ASSERT_TRUE(Send(*client, client_sink_, "ping"));
    ASSERT_TRUE(Send(*client, client_sink_, "-again"));
    ASSERT_TRUE(Send(*server, server_sink_, "pong"));
    Pump(*client, client_sink_, *server, server_sink_);
    EXPECT_EQ(server_sink_.plain, "ping-again");
    EXPECT_EQ(client_sink_.plain, "pong");
    // Connected stays connected without further steps.
    EXPECT_TRUE(client->Handshake(&client_sink_));
    // Still 1: asking a connected context for its handshake again does not notify the listener a
    // second time.
    EXPECT_EQ(client_listener_.connected, 1);
}

TEST_F(TLSConnectionCtxTest, AShutdownReachesThePeerAsAnOrderlyClose) {
    auto server = Server(*server_cert_);
    auto client = Client({(*server_cert_)->GetDigest()});
    ASSERT_TRUE(client->Init());
    ASSERT_TRUE(Connect(*client, *server));
    ASSERT_TRUE(Send(*client, client_sink_, "last words"));
    // Takes the sealed record out of the sink undelivered, so that the data and the close can
    // reach the server in a single read.
    std::string data = client_sink_.TakeToPeer();
    client->Shutdown(&client_sink_);
    // The close notification leaves in the same call.
    ASSERT_FALSE(client_sink_.to_peer.empty());
    // The data has to stay in front of the close notification: TLS records are numbered
    // implicitly, and a record out of its turn does not decrypt.
    std::string closing = data + client_sink_.TakeToPeer();
    size_t length = closing.size();
    // `length` goes in as the number of sealed bytes and comes back as the number of plaintext
    // bytes delivered. The result is not checked; what counts is that the text before the close
    // still arrives and that neither end records a failure.
    server->Decrypt(reinterpret_cast<const uint8_t*>(closing.data()), &length, &server_sink_);
    EXPECT_EQ(server_sink_.plain, "last words");
    EXPECT_EQ(server->GetFailureKind(), BaseTLSConnectionCtx::kNoFailure);
    EXPECT_EQ(client->GetFailureKind(), BaseTLSConnectionCtx::kNoFailure);
}

TEST_F(TLSConnectionCtxTest, TheServersOwnFingerprintDecides) {
    // A leaf that names the pinned certificate as its issuer and sends it
    // along, signed with another key: the chain ends in the pinned
    // certificate, the server's own certificate is not the pinned one.
    acltest::FreshKey pinned_key, forger_key;
    const ByteVector pinned_id = tlstest::Id("pinned-server");
    // Self-signed: subject and issuer have the same id and number, and both key arguments belong
    // to the pinned server.
    auto pinned = acltest::Certificate(pinned_key.pkey, pinned_id, 21, pinned_key.pkey, pinned_id,
                                       21, true, pinned_key.privateKey);
    // The issuer's places repeat the pinned certificate's id and its number 21, but both keys are
    // the forger's. The leaf thus names the pinned certificate without carrying its signature.
    auto forged_leaf =
        acltest::Certificate(forger_key.pkey, tlstest::Id("forger"), 22, forger_key.pkey, pinned_id,
                             21, false, forger_key.privateKey);

    // `presented` is the server's own certificate and `chain` is what it sends behind it. The last
    // case puts the pinned certificate into `chain`, so a check that looked for the pin anywhere
    // in the chain would accept it and fail the test.
    const struct {
        const char* name;
        std::shared_ptr<X509SyncCertificate> presented;
        std::vector<std::shared_ptr<X509SyncCertificate>> chain;
        std::vector<std::shared_ptr<ByteVector>> pins;
        bool accepted;
    } cases[] = {
        {"no pins refuse every server", pinned, {}, {}, false},
        {"another certificate's pin", pinned, {}, {(*other_cert_)->GetDigest()}, false},
        {"the pin among others",
         pinned,
         {},
         {(*other_cert_)->GetDigest(), pinned->GetDigest()},
         true},
        {"pinned certificate sent after a forged leaf",
         forged_leaf,
         {pinned},
         {pinned->GetDigest()},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New sinks for each case; a refused handshake can leave undelivered bytes behind that
        // would spoil the next one.
        RecordingSink client_sink, server_sink;
        auto server = Server(c.presented, c.chain);
        auto client = Client(c.pins);
        ASSERT_TRUE(client->Init());
        client->Handshake(&client_sink);
        Pump(*client, client_sink, *server, server_sink);
        EXPECT_EQ(client->IsConnected(), c.accepted);
        if (!c.accepted) {
            // The client is the end that checks, so its failure has to be the verification one.
            // The server only sees the handshake break off, so for it the test asks for some
            // failure and leaves the kind open.
            EXPECT_EQ(client->GetFailureKind(), BaseTLSConnectionCtx::kVerifyFailed);
            EXPECT_FALSE(server->IsConnected());
            EXPECT_NE(server->GetFailureKind(), BaseTLSConnectionCtx::kNoFailure);
            EXPECT_FALSE(client->GetFailureMessage().empty());
        }
    }
}

TEST_F(TLSConnectionCtxTest, WithoutVerificationAnyServerIsTaken) {
    auto server = Server(*other_cert_);
    // The same empty pin list that refuses every server in the test above; here `verify` is false,
    // and the list no longer matters.
    auto client = Client({}, false);
    ASSERT_TRUE(client->Init());
    EXPECT_TRUE(Connect(*client, *server));
}

// The PEM file of one certificate; false when it could not be written.
bool WriteAuthorityFile(const std::string& path, const X509SyncCertificate& authority) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    // PEM_write_X509 returns 1 on success and 0 on failure.
    const bool written = PEM_write_X509(file, authority.GetX509()) == 1;
    // fclose stands first, so the file is closed even when the write failed. Its own result counts
    // too, because buffered bytes may reach the disk only here and a full disk would show at this
    // point.
    return fclose(file) == 0 && written;
}

// A server whose chain verifies against the given authorities and whose
// certificate names the expected host, with one store of authorities shared
// by every connection as the program shares it: whether the authorities are
// the system's own locations or the extra file beside them, a server refused
// on a connection of its own is refused after the store served others, and
// the files are read once.
TEST_F(TLSConnectionCtxTest, AuthoritiesAndTheHostNameDecideWhenAsked) {
    TempFolder folder("tls_authorities");
    auto authority = tlstest::SelfSigned(tlstest::Id("authority"), 31);
    const ByteVector server_id = tlstest::Id("server-host");
    // Signed by `authority`, whose certificate is the only one written to the file. The
    // self-signed server certificate of the suite has no tie to it.
    auto issued = tlstest::Issued(authority, server_id, 32);
    ASSERT_TRUE(issued);
    const std::string ca_file = folder.path() + "/ca.pem";
    ASSERT_TRUE(WriteAuthorityFile(ca_file, *authority));
    // The certificate's host is its common name, the Base32 of its id.
    const std::string host = Base32Encode(server_id);

    // The order of the cases matters, as all of them run against one store: the fourth shows that
    // earlier refusals do not stick to a good server, and the fifth that an earlier success does
    // not carry over to a bad one.
    const struct {
        const char* name;
        std::shared_ptr<X509SyncCertificate> presented;
        std::string host;
        bool accepted;
    } cases[] = {
        {"issued for the host", issued, host, true},
        {"issued for another host", issued, "other.example", false},
        {"self-signed", *server_cert_, host, false},
        {"issued for the host, after the refusals", issued, host, true},
        {"self-signed, after an accepted one", *server_cert_, host, false},
    };
    // Never created, so a store that has only this location finds no authority there.
    const std::string missing = folder.path() + "/no-bundle.crt";
    // Each source provides the authority by one route only: first through the store's locations
    // with no extra file, then through the extra file with a location that does not exist. A
    // success in the second can therefore come only from the extra file.
    const struct {
        const char* name;
        std::vector<TrustedCALocation> locations;
        std::string extra_file;
    } sources[] = {
        {"the system's locations", {{ca_file, false}}, ""},
        {"the extra file", {{missing, false}}, ca_file},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        // Made outside the loop over the cases, so five connections use one store. Made inside, it
        // could show neither the sharing nor the single load.
        auto authorities = std::make_shared<TrustedAuthorities>(source.locations);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            RecordingSink client_sink, server_sink;
            auto server = Server(c.presented, {});
            auto client = Client({});
            // No pins were given, so acceptance rests on the authorities and the host name. This
            // is set before Init.
            client->VerifyWithAuthorities(authorities, c.host, source.extra_file);
            ASSERT_TRUE(client->Init());
            client->Handshake(&client_sink);
            Pump(*client, client_sink, *server, server_sink);
            EXPECT_EQ(client->IsConnected(), c.accepted);
            if (c.accepted) {
                // The name travels as server name indication too.
                EXPECT_EQ(client_listener_.connected, 1);
            } else {
                // A wrong host name and an unknown issuer end in the same failure kind.
                EXPECT_EQ(client->GetFailureKind(), BaseTLSConnectionCtx::kVerifyFailed);
            }
            // The listener belongs to the fixture and outlives the loop's contexts. Without this,
            // the second accepted case would find a count of 2 where it expects 1.
            client_listener_.connected = 0;
        }
        // One load after all five connections; a store that read its files for each of them would
        // stand at 5.
        EXPECT_EQ(authorities->GetLoadCount(), 1u);
    }
}

// Connections checked against nothing: no authorities at all, or a store
// whose locations hold none, refuse even a server an authority issued.
TEST_F(TLSConnectionCtxTest, WithoutAuthoritiesEveryServerIsRefused) {
    auto authority = tlstest::SelfSigned(tlstest::Id("authority"), 41);
    const ByteVector server_id = tlstest::Id("server-host");
    // A certificate that would pass if its authority were known, with the right host name as well,
    // so that only the absence of authorities can refuse it.
    auto issued = tlstest::Issued(authority, server_id, 42);
    ASSERT_TRUE(issued);
    TempFolder folder("tls_no_authorities");
    // A null store and a store whose single file does not exist must behave alike: neither may be
    // taken to mean that nothing has to be checked.
    const std::shared_ptr<TrustedAuthorities> choices[] = {
        nullptr,
        std::make_shared<TrustedAuthorities>(
            std::vector<TrustedCALocation>{{folder.path() + "/none.crt", false}}),
    };
    for (const auto& authorities : choices) {
        SCOPED_TRACE(authorities ? "empty locations" : "no authorities");
        RecordingSink client_sink, server_sink;
        auto server = Server(issued, {});
        auto client = Client({});
        client->VerifyWithAuthorities(authorities, Base32Encode(server_id));
        // Init succeeds even without authorities; the refusal comes during the handshake, as a
        // verification failure.
        ASSERT_TRUE(client->Init());
        client->Handshake(&client_sink);
        Pump(*client, client_sink, *server, server_sink);
        EXPECT_FALSE(client->IsConnected());
        EXPECT_EQ(client->GetFailureKind(), BaseTLSConnectionCtx::kVerifyFailed);
    }
}

// The extra file is the user's to change while the program runs: a file put
// in its place is read for the next connection, and the authority it no
// longer holds vouches for no server from then on.
TEST_F(TLSConnectionCtxTest, AReplacedExtraFileIsReadAgainForTheNextConnection) {
    TempFolder folder("tls_extra_replaced");
    auto first = tlstest::SelfSigned(tlstest::Id("first authority"), 51);
    auto second = tlstest::SelfSigned(tlstest::Id("second authority"), 52);
    const ByteVector server_id = tlstest::Id("server-host");
    // Issued by `first` alone, so whether this server is accepted tells which of the two
    // authorities the client currently goes by.
    auto issued = tlstest::Issued(first, server_id, 53);
    ASSERT_TRUE(issued);
    const std::string ca_file = folder.path() + "/ca.pem";
    ASSERT_TRUE(WriteAuthorityFile(ca_file, *first));
    // The store's own location does not exist, which leaves the extra file as the one source of
    // authorities.
    auto authorities = std::make_shared<TrustedAuthorities>(
        std::vector<TrustedCALocation>{{folder.path() + "/no-bundle.crt", false}});
    // Each call makes a new client and server with sinks of their own, while the store is captured
    // by reference and lives on between calls. What the calls remember of one another can only sit
    // in that store.
    auto connects = [&] {
        RecordingSink client_sink, server_sink;
        auto server = Server(issued, {});
        auto client = Client({});
        client->VerifyWithAuthorities(authorities, Base32Encode(server_id), ca_file);
        EXPECT_TRUE(client->Init());
        client->Handshake(&client_sink);
        Pump(*client, client_sink, *server, server_sink);
        return client->IsConnected();
    };
    EXPECT_TRUE(connects());
    // The second connection finds the file unchanged, so the load count below is still 1.
    EXPECT_TRUE(connects());
    EXPECT_EQ(authorities->GetLoadCount(), 1u);
    const std::string replacement = folder.path() + "/ca.pem.new";
    // The new file is written in full under another name and then renamed over the old one. The
    // rename swaps it in one step, so the path never shows a missing or half-written file.
    ASSERT_TRUE(WriteAuthorityFile(replacement, *second));
    ASSERT_EQ(rename(replacement.c_str(), ca_file.c_str()), 0);
    EXPECT_FALSE(connects());
    // One load for the first content and one for the replacement: 1 + 1 = 2.
    EXPECT_EQ(authorities->GetLoadCount(), 2u);
}

TEST_F(TLSConnectionCtxTest, TheServerNameGoesIntoTheClientHelloOnlyWhenGiven) {
    // Returns the client's first flight; no server is needed, since the name is sent in the
    // ClientHello. `set` separates a client that was never given a name from one that was given an
    // empty one.
    auto hello_with = [&](const char* name, bool set) {
        RecordingSink sink;
        auto client = Client({});
        EXPECT_TRUE(client->Init());
        if (set) client->SetServerName(name);
        client->Handshake(&sink);
        return sink.to_peer;
    };
    std::string plain_hello = hello_with("", false);
    std::string empty_name = hello_with("", true);
    std::string named = hello_with("peer.example", true);
    // Sizes are compared and not bytes, because each ClientHello carries fresh random values.
    // Equal sizes show that the empty name added no extension.
    EXPECT_EQ(empty_name.size(), plain_hello.size());
    EXPECT_EQ(plain_hello.find("peer.example"), std::string::npos);
    // The server name is sent unencrypted in the ClientHello, so a plain search of the bytes finds
    // it.
    EXPECT_NE(named.find("peer.example"), std::string::npos);
}

// A client that offers only the static-key CBC suite with SHA-1 over TLS 1.2
// finds nothing in common with the accepting side.
TEST_F(TLSConnectionCtxTest, TheOldStaticKeySuiteIsNotSpoken) {
    auto server = Server(*server_cert_);
    SSL_CTX* old_context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(old_context, nullptr);
    // The cipher list set next governs TLS 1.2 and below only. Without this cap the client would
    // offer TLS 1.3 suites as well, and the two sides could agree on one of those.
    SSL_CTX_set_max_proto_version(old_context, TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(old_context, "AES128-SHA"), 1);
    SSL* old_client = SSL_new(old_context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // SSL_set_bio hands both BIOs to the SSL object, which is why only the SSL and its context are
    // freed at the end.
    SSL_set_bio(old_client, in, out);
    SSL_set_connect_state(old_client);
    // Cannot finish, as nothing is there to read in `in`; the call is made for the ClientHello it
    // leaves in `out`.
    SSL_do_handshake(old_client);
    std::string hello(static_cast<size_t>(BIO_ctrl_pending(out)), '\0');
    ASSERT_FALSE(hello.empty());
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    size_t length = hello.size();
    EXPECT_FALSE(
        server->Decrypt(reinterpret_cast<const uint8_t*>(hello.data()), &length, &server_sink_));
    EXPECT_EQ(server->GetFailureKind(), BaseTLSConnectionCtx::kOtherFailure);
    // OpenSSL's own reason text. It ties the failure to the cipher choice, where the failure kind
    // alone would also fit a malformed hello.
    EXPECT_NE(server->GetFailureMessage().find("no shared cipher"), std::string::npos)
        << server->GetFailureMessage();
    SSL_free(old_client);
    SSL_CTX_free(old_context);
}

TEST_F(TLSConnectionCtxTest, ASecondInitKeepsTheConnection) {
    auto server = Server(*server_cert_);
    auto client = Client({(*server_cert_)->GetDigest()});
    ASSERT_TRUE(client->Init());
    client->Handshake(&client_sink_);
    // Comes after the first flight has left. A second Init that rebuilt the TLS state would lose
    // the secrets belonging to that flight, and the server's answer could not be processed.
    EXPECT_TRUE(client->Init());
    Pump(*client, client_sink_, *server, server_sink_);
    EXPECT_TRUE(client->IsConnected());
}

TEST_F(TLSConnectionCtxTest, AnAccessCertificateWithoutItsKeyFailsInit) {
    // Built from the X509 structure alone, which holds the public key but not the private one.
    auto bare = std::make_shared<X509SyncCertificate>((*server_cert_)->GetX509(), true);
    // Made by hand because the Server helper expects Init to succeed.
    TLSConnectionCtx server(&server_listener_);
    server.SetRole(BaseTLSConnectionCtx::kRoleAccept);
    server.SetAccessCertificate(bare);
    EXPECT_FALSE(server.Init());
    EXPECT_FALSE(server.IsReady());
    size_t length = 3;
    // After a failed Init, Decrypt and Handshake have to return false, not use a TLS state that
    // was never set up.
    EXPECT_FALSE(server.Decrypt(reinterpret_cast<const uint8_t*>("abc"), &length, &server_sink_));
    EXPECT_FALSE(server.Handshake(&server_sink_));
}

TEST_F(TLSConnectionCtxTest, BadFirstBytesFailTheAcceptingSide) {
    std::string random_bytes;
    // A fixed formula, so each run sees the same bytes: 11, 84, 157 and so on. As 73 is odd, all
    // 256 byte values occur before the sequence repeats.
    for (int i = 0; i < 300; ++i) random_bytes.push_back(static_cast<char>((i * 73 + 11) & 0xff));
    // The record cases pass their length explicitly. The alert contains a zero byte after its
    // third byte, where a string made from the bare literal would end.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"random bytes", random_bytes},
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a record longer than any allowed",
         std::string("\x16\x03\x01\xff\xff", 5) + std::string(64, 'a')},
        {"an alert record", std::string("\x15\x03\x03\x00\x02\x02\x28", 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        auto server = Server(*server_cert_);
        size_t length = c.bytes.size();
        EXPECT_FALSE(
            server->Decrypt(reinterpret_cast<const uint8_t*>(c.bytes.data()), &length, &sink));
        // No plaintext came out, so the count that went in as the input size is returned as 0.
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(server->GetFailureKind(), BaseTLSConnectionCtx::kOtherFailure);
        EXPECT_FALSE(server->IsConnected());
        EXPECT_TRUE(sink.plain.empty());
        // A failed connection takes nothing more.
        length = c.bytes.size();
        // The length had to be set again because the first call left 0 in it; otherwise this call
        // would test empty input and not the refusal of more bytes.
        EXPECT_FALSE(
            server->Decrypt(reinterpret_cast<const uint8_t*>(c.bytes.data()), &length, &sink));
        EXPECT_FALSE(server->Handshake(&sink));
    }
}

TEST_F(TLSConnectionCtxTest, ATruncatedHelloWaitsAndAHalfHandshakeStaysUnconnected) {
    auto server = Server(*server_cert_);
    auto client = Client({(*server_cert_)->GetDigest()});
    ASSERT_TRUE(client->Init());
    client->Handshake(&client_sink_);
    std::string hello = client_sink_.TakeToPeer();
    ASSERT_GT(hello.size(), 20u);
    // Cuts inside the first record: 20 bytes cover its 5-byte header and part of the body. The
    // check above makes sure that something remains for the second part.
    size_t length = 20;
    EXPECT_FALSE(
        server->Decrypt(reinterpret_cast<const uint8_t*>(hello.data()), &length, &server_sink_));
    // Decrypt returns false both while it waits and after it failed; the failure kind tells the
    // two apart.
    EXPECT_EQ(server->GetFailureKind(), BaseTLSConnectionCtx::kNoFailure);
    EXPECT_TRUE(server_sink_.to_peer.empty());
    length = hello.size() - 20;
    // The first 20 bytes are already held by the context, so only the rest is given. Passing the
    // hello from its start again would repeat them in the stream.
    server->Decrypt(reinterpret_cast<const uint8_t*>(hello.data() + 20), &length, &server_sink_);
    EXPECT_FALSE(server_sink_.to_peer.empty());
    // The client's answer never comes: no failure, no connection.
    EXPECT_FALSE(server->IsConnected());
    EXPECT_EQ(server->GetFailureKind(), BaseTLSConnectionCtx::kNoFailure);
    // Bytes that are no TLS then end it.
    std::string garbage(40, '\x07');
    length = garbage.size();
    EXPECT_FALSE(
        server->Decrypt(reinterpret_cast<const uint8_t*>(garbage.data()), &length, &server_sink_));
    EXPECT_EQ(server->GetFailureKind(), BaseTLSConnectionCtx::kOtherFailure);
}

TEST_F(TLSConnectionCtxTest, PlaintextThatCannotBeSealedIsAFailureNotADrop) {
    auto client = Client({});
    // Init alone; Handshake is deliberately not called before the write.
    ASSERT_TRUE(client->Init());
    // Before the handshake the connection cannot take application data.
    EXPECT_FALSE(Send(*client, client_sink_, "early"));
    EXPECT_EQ(client->GetFailureKind(), BaseTLSConnectionCtx::kOtherFailure);
    // The failure is lasting, so a caller that overlooked the first false gets another one and
    // does not lose data silently.
    EXPECT_FALSE(Send(*client, client_sink_, "later"));
}

TEST_F(TLSConnectionCtxTest, ACorruptedRecordAfterGoodOnesDeliversTheGoodOnesThenFails) {
    auto server = Server(*server_cert_);
    auto client = Client({(*server_cert_)->GetDigest()});
    ASSERT_TRUE(client->Init());
    ASSERT_TRUE(Connect(*client, *server));
    ASSERT_TRUE(Send(*client, client_sink_, "first"));
    // Each record is taken by itself, so the test knows where the second one begins and can damage
    // that one alone.
    std::string first = client_sink_.TakeToPeer();
    ASSERT_TRUE(Send(*client, client_sink_, "second"));
    std::string second = client_sink_.TakeToPeer();
    // One bit near the end, well past the record's header and its length field. The record still
    // arrives whole, and the damage shows only when its integrity is checked.
    second[second.size() - 3] ^= 0x40;
    std::string burst = first + second;
    size_t length = burst.size();
    EXPECT_FALSE(
        server->Decrypt(reinterpret_cast<const uint8_t*>(burst.data()), &length, &server_sink_));
    // The length of "first". The count is valid even though the call returns false, so a caller
    // has to use the delivered plaintext before it acts on the failure.
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(server_sink_.plain, "first");
    EXPECT_EQ(server->GetFailureKind(), BaseTLSConnectionCtx::kOtherFailure);
}

}  // namespace
