/*
 * Runs both ends of an SRP handshake in memory and checks what each end sends, hands up and
 * reports. A handler writes into a Sink, and the test carries the bytes from that sink's wire to
 * the other handler's Decrypt, either in a loop until both wires are empty or message by message
 * where one has to be split, altered or replayed. The connecting side opens, the ends then
 * alternate through four messages, and plaintext written before the session stands is kept back
 * until it does. The accepting side finds the folder through the shared discovery object, so a
 * share must be registered there before an opening reaches it.
 */
#include "sync/net/srp_encrypt_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"

namespace {

// What a handler sends, hands up and reports, kept for the test.
struct Sink : EncryptHandlerReturnPipe {
    void WriteEncrypted(const uint8_t* data, size_t length) override {
        // Appending keeps a stream without message borders: a proof and the data written right
        // behind it end up in one string, as they could in one network read.
        wire.append(reinterpret_cast<const char*>(data), length);
    }
    void WriteDecrypted(const uint8_t* data, size_t length) override {
        plain.append(reinterpret_cast<const char*>(data), length);
    }
    // A count rather than a flag, so that a test can demand exactly one report for one failure.
    void RaiseError() override { ++errors; }
    // The swap leaves the wire empty, so no bytes are delivered twice, and an empty wire after the
    // next step means that step sent nothing.
    std::string TakeWire() {
        std::string taken;
        taken.swap(wire);
        return taken;
    }
    std::string wire;
    std::string plain;
    int errors = 0;
};

// A key whose pre-shared bytes are not the folder's: it names the right
// share but cannot prove it.
class WrongSecretKey : public FolderEncryptionKey {
public:
    using FolderEncryptionKey::FolderEncryptionKey;
    // Nothing but this getter is replaced, so the opening still passes the share lookup and the
    // mismatch first shows when the server checks the proof in message 3.
    ByteVector GetKeyBytes() const override { return ByteVector(32, 0x5A); }
};

// Counts the SRP sessions it makes.
class CountingHandler : public RevoVezavedIzudora {
public:
    using RevoVezavedIzudora::RevoVezavedIzudora;
    int made = 0;

protected:
    std::unique_ptr<SrpSession> MakeSession(SrpRole role) override {
        // Counted before the base class does its work, so an attempt that yields no session is
        // counted too.
        ++made;
        return RevoVezavedIzudora::MakeSession(role);
    }
};

// Wraps a body as a handshake message: four length bytes, highest first, then the body. "de"
// becomes 00 00 00 02 'd' 'e'. Only the opening message of a connection carries the magic in
// front, so later messages are framed with false.
std::string Frame(const std::string& body, bool with_magic) {
    std::string frame;
    // The count of 6 takes in the closing zero byte, at which an append without a length would
    // stop.
    if (with_magic) frame.append("VANSN\0", 6);
    uint32_t size = static_cast<uint32_t>(body.size());
    frame.push_back(static_cast<char>(size >> 24));
    frame.push_back(static_cast<char>(size >> 16));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size));
    return frame + body;
}

const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// The length goes in as the number of wire bytes and comes back as the number of plaintext bytes
// handed to the sink. A call that carries only handshake bytes therefore returns false without
// having failed; errors have to be read from the sink or from GetError.
bool Feed(EncryptHandler& handler, const std::string& bytes, Sink& sink) {
    size_t length = bytes.size();
    bool delivered = handler.Decrypt(Bytes(bytes), &length, &sink);
    EXPECT_EQ(delivered, length != 0);
    return delivered;
}

class SrpHandlerTest : public testing::Test {
protected:
    // Each test gets its own folder and its own discovery object, so a share one test registers is
    // not found by another's handlers.
    void SetUp() override {
        folder_ = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
        ASSERT_NE(folder_, nullptr);
        discovery_ = std::make_shared<SyncDiscovery>();
        discovery_->RegisterShare(folder_);
    }
    void TearDown() override { discovery_->UnregisterShare(folder_); }

    // The connecting side is given its key up front, unlike the accepting side, which has to learn
    // the folder from message 1. Without a folder argument the fixture's registered one is used,
    // so both ends agree unless a test wants otherwise.
    std::unique_ptr<RevoVezavedIzudora> Connecting(bool encrypt_data = true,
                                                   std::shared_ptr<FolderKey> folder = nullptr) {
        auto key = std::make_shared<FolderEncryptionKey>(folder ? folder : folder_, 0);
        auto handler = std::make_unique<RevoVezavedIzudora>(key, PeerID(), encrypt_data);
        handler->SetRole(EncryptHandler::kRoleConnecting);
        return handler;
    }
    std::unique_ptr<RevoVezavedIzudora> Accepting() {
        // Only the discovery object is passed: until an opening has named a share, this handler
        // has no folder.
        auto handler = std::make_unique<RevoVezavedIzudora>(discovery_);
        handler->SetRole(EncryptHandler::kRoleAccepting);
        return handler;
    }
    // Moves bytes both ways until neither side has anything to send.
    void Pump(EncryptHandler& client, Sink& client_sink, EncryptHandler& server,
              Sink& server_sink) {
        // Four messages take four rounds, the client's kept data a fifth, and the sixth finds both
        // wires empty and returns. Ten leaves some room and still ends the loop if the two sides
        // keep answering each other.
        for (int round = 0; round < 10; ++round) {
            std::string to_server = client_sink.TakeWire();
            // Both wires are taken before either side is fed, so a reply made in this round
            // travels in the next one and the order stays the same from run to run.
            std::string to_client = server_sink.TakeWire();
            if (to_server.empty() && to_client.empty()) return;
            if (!to_server.empty()) Feed(server, to_server, server_sink);
            if (!to_client.empty()) Feed(client, to_client, client_sink);
        }
        ADD_FAILURE() << "the handshake did not settle";
    }

    std::shared_ptr<FolderKey> folder_;
    std::shared_ptr<SyncDiscovery> discovery_;
};

TEST_F(SrpHandlerTest, PlaintextWrittenBeforeTheSessionArrivesInOrderAndEncrypted) {
    auto client = Connecting();
    auto server = Accepting();
    Sink client_sink, server_sink;
    EXPECT_TRUE(client->Handshake(&client_sink));
    // True here means that the text was taken, not that it was sent: no session exists yet, so the
    // handler has to hold it.
    ASSERT_TRUE(client->Encrypt(Bytes("first "), 6, &client_sink));
    ASSERT_EQ(client_sink.wire.compare(0, 6, std::string("VANSN\0", 6)), 0);
    ASSERT_TRUE(client->Encrypt(Bytes("second"), 6, &client_sink));
    Pump(*client, client_sink, *server, server_sink);

    EXPECT_EQ(client->GetState(), RevoVezavedIzudora::STATE_ESTABLISHED);
    EXPECT_EQ(server->GetState(), RevoVezavedIzudora::STATE_ESTABLISHED);
    EXPECT_EQ(server->GetMode(), RevoVezavedIzudora::kModeEncrypted);
    // Twelve bytes from two separate writes, joined in the order they were made and with nothing
    // from the handshake among them.
    EXPECT_EQ(server_sink.plain, "first second");
    EXPECT_EQ(server->GetKeyType(), FolderEncryptionKey::kTypeRegular);
    EXPECT_EQ(client_sink.errors + server_sink.errors, 0);
    // A connection that carried twelve bytes holds a small batch of
    // keystream, not the one bulk data gets.
    EXPECT_GT(server->GetKeystreamBytes(), 0u);
    EXPECT_LT(server->GetKeystreamBytes(), RevoVezavedIzudora::kKeystreamSize);

    // Both directions, across several keystream batches of growing sizes,
    // in uneven pieces.
    std::string big(200000, '\0');
    // Bytes 256 apart differ by 36 or 37, because i / 7 grows by that much while i * 31 comes
    // round to the same value. Keystream applied at a wrong offset, or a block delivered twice,
    // thus shows as a mismatch, which a run of equal bytes could hide.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7);
    ASSERT_TRUE(server->Encrypt(Bytes(big), big.size(), &server_sink));
    std::string wire = server_sink.TakeWire();
    // After the handshake the data has no framing or padding, so its length on the wire equals
    // that of the plaintext.
    ASSERT_EQ(wire.size(), big.size());
    EXPECT_NE(wire, big);
    // The pieces are 1, 8, 29, 92, 281 and so on, starting at 0, 1, 9, 38 and 130. The step adds
    // the old piece before computing the next, so no byte is skipped, and substr cuts the last
    // piece at the end of the wire.
    for (size_t at = 0, piece = 1; at < wire.size(); at += piece, piece = piece * 3 + 5) {
        Feed(*client, wire.substr(at, piece), client_sink);
    }
    EXPECT_EQ(client_sink.plain, big);
    ASSERT_TRUE(client->Encrypt(Bytes(big), big.size(), &client_sink));
    // The sink still holds "first second" from the handshake part, which would otherwise stand in
    // front of the bulk data.
    server_sink.plain.clear();
    Feed(*server, client_sink.TakeWire(), server_sink);
    EXPECT_EQ(server_sink.plain, big);
    // With 200,000 bytes carried each way the server holds exactly two full batches, where twelve
    // bytes left it below a single one.
    EXPECT_EQ(server->GetKeystreamBytes(), 2 * RevoVezavedIzudora::kKeystreamSize);
}

// A connection made but never used, as the spare tunnels of a folder are,
// holds no keystream at all.
TEST_F(SrpHandlerTest, AnEstablishedConnectionThatCarriedNothingHoldsNoKeystream) {
    auto client = Connecting();
    auto server = Accepting();
    Sink client_sink, server_sink;
    // Nothing to send opens the exchange as a tunnel check does.
    const uint8_t nothing = 0;
    // The pointer is valid and the length is 0, so the exchange starts with no plaintext waiting
    // to follow it.
    EXPECT_TRUE(client->Encrypt(&nothing, 0, &client_sink));
    Pump(*client, client_sink, *server, server_sink);
    ASSERT_EQ(server->GetState(), RevoVezavedIzudora::STATE_ESTABLISHED);
    ASSERT_EQ(client->GetState(), RevoVezavedIzudora::STATE_ESTABLISHED);
    // Reaching the established state must not itself produce keystream; it is made when there are
    // bytes to cover.
    EXPECT_EQ(server->GetKeystreamBytes(), 0u);
    EXPECT_EQ(client->GetKeystreamBytes(), 0u);
}

// The messages are carried by hand here, because Pump would hide which call produced what. The
// point is that one Decrypt call may hold the end of the handshake and the start of the data, and
// must handle both.
TEST_F(SrpHandlerTest, BytesThatFollowTheLastHandshakeMessageAreDecryptedInTheSameCall) {
    auto client = Connecting();
    auto server = Accepting();
    Sink client_sink, server_sink;
    client->Encrypt(Bytes("x"), 1, &client_sink);
    // The first message arrives as 3 bytes and then the rest.
    std::string opening = client_sink.TakeWire();
    Feed(*server, opening.substr(0, 3), server_sink);
    // Three bytes are half the magic. The server must keep them and stay silent until the rest
    // arrives.
    EXPECT_TRUE(server_sink.wire.empty());
    Feed(*server, opening.substr(3), server_sink);
    ASSERT_FALSE(server_sink.wire.empty());
    // This is message 2. The client answers with message 3, which stays in its sink while the
    // server is given something to write.
    Feed(*client, server_sink.TakeWire(), client_sink);
    // The accepting side keeps what it writes until it has sent its proof.
    ASSERT_TRUE(server->Encrypt(Bytes("welcome"), 7, &server_sink));
    EXPECT_TRUE(server_sink.wire.empty());
    // Message 3 lets the server send its proof, and "welcome" follows at once, so both now lie in
    // the server's wire back to back.
    Feed(*server, client_sink.TakeWire(), server_sink);
    // Read before TakeWire empties the wire; the other way round it would be 0.
    size_t length = server_sink.wire.size();
    std::string proof_and_data = server_sink.TakeWire();
    // Called directly rather than through Feed, since the test needs the returned length. It must
    // be 7, the data alone, with the bytes of the proof left out.
    EXPECT_TRUE(client->Decrypt(Bytes(proof_and_data), &length, &client_sink));
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(client_sink.plain, "welcome");
    // The client's kept byte left right after it verified message 4.
    Feed(*server, client_sink.TakeWire(), server_sink);
    EXPECT_EQ(server_sink.plain, "x");
}

TEST_F(SrpHandlerTest, PlainModePassesBytesUnchangedOnBothSides) {
    // Only the connecting side is told to go without encryption. The accepting side starts out
    // like any other and has to learn the mode from message 3.
    auto client = Connecting(false);
    auto server = Accepting();
    Sink client_sink, server_sink;
    client->Encrypt(Bytes("hello"), 5, &client_sink);
    Pump(*client, client_sink, *server, server_sink);
    EXPECT_EQ(server->GetMode(), RevoVezavedIzudora::kModePlain);
    EXPECT_EQ(server_sink.plain, "hello");
    server->Encrypt(Bytes("there"), 5, &server_sink);
    // Compared with the wire itself, before delivery: two ends that wrongly encrypted alike would
    // still pass a check of the received text.
    EXPECT_EQ(server_sink.wire, "there");
    Feed(*client, server_sink.TakeWire(), client_sink);
    EXPECT_EQ(client_sink.plain, "there");
}

TEST_F(SrpHandlerTest, PlainModeNeedsTheSessionKeysWordNotTheLooksOfTheData) {
    // A client in plain mode whose plain-mode MAC is altered on the way:
    // the accepting side stays encrypted.
    auto client = Connecting(false);
    auto server = Accepting();
    Sink client_sink, server_sink;
    // The text begins like a bencoded message, so a server that judged the mode by the look of the
    // data would be tempted to choose plain.
    client->Encrypt(Bytes("d1:md"), 5, &client_sink);
    Feed(*server, client_sink.TakeWire(), server_sink);
    Feed(*client, server_sink.TakeWire(), client_sink);
    std::string third = client_sink.TakeWire();
    BencodedDict message;
    size_t consumed = 0;
    ASSERT_EQ(RevoVezavedIzudora::ReadMessage(Bytes(third), third.size(), &message, &consumed), 1);
    // Makes sure the client did ask for plain mode. Without this entry, swapping it below would
    // prove nothing.
    ASSERT_NE(message.Find("plain"), nullptr);
    // "pub" and "resp" are copied unchanged, so the client's proof still holds and the 32 zero
    // bytes under "plain" are the only thing that does not fit.
    BencodedDict forged;
    forged.SetByteVector("pub", message.GetByteVector("pub"));
    forged.SetByteVector("resp", message.GetByteVector("resp"));
    forged.SetByteVector("plain", ByteVector(32, 0));
    Feed(*server, Frame(forged.SerializeToString(), false), server_sink);
    // A "plain" entry that does not verify is no reason to fail the handshake; it merely leaves
    // the connection encrypted.
    EXPECT_EQ(server->GetState(), RevoVezavedIzudora::STATE_ESTABLISHED);
    EXPECT_EQ(server->GetMode(), RevoVezavedIzudora::kModeEncrypted);

    // And an encrypted client's first bytes that look like a plain message
    // do not switch the accepting side to plain.
    auto client2 = Connecting(true);
    auto server2 = Accepting();
    Sink c2, s2;
    client2->Encrypt(Bytes("x"), 1, &c2);
    Pump(*client2, c2, *server2, s2);
    Feed(*server2, Frame("d1:m4:ping1:ai1ee", false), s2);
    EXPECT_EQ(server2->GetMode(), RevoVezavedIzudora::kModeEncrypted);
    // The server ran the frame through decryption, so the readable word must not come out on the
    // other side.
    EXPECT_EQ(s2.plain.find("ping"), std::string::npos);
}

TEST_F(SrpHandlerTest, EncryptedAccessPeersAuthenticateWithTheEncryptedAccessKey) {
    const std::string encrypted_folder = SyncSecret::GenerateD();
    auto full = FolderKey::CreateFromSecret(encrypted_folder);
    // The storage folder is made from the encrypted-access secret derived from the full one. The
    // client thus holds the lesser key, while the server holds the full folder.
    auto storage =
        FolderKey::CreateFromSecret(SyncSecret::Create(encrypted_folder)->GetEncryptedSecretText());
    ASSERT_TRUE(full && storage);
    // Only the full folder is registered, so the storage client's opening must lead the server to
    // it, and the server must then pick the key that such a client can also have.
    discovery_->RegisterShare(full);
    auto client = Connecting(true, storage);
    auto server = Accepting();
    Sink client_sink, server_sink;
    client->Encrypt(Bytes("stored"), 6, &client_sink);
    Pump(*client, client_sink, *server, server_sink);
    // TearDown unregisters the fixture's folder and no other, so this one is taken out here.
    discovery_->UnregisterShare(full);
    EXPECT_EQ(server_sink.plain, "stored");
    // Both ends must name the same key type; had the server used the folder's regular key, the
    // proofs would not have matched.
    EXPECT_EQ(server->GetKeyType(), FolderEncryptionKey::kTypeEncrypted);
    EXPECT_EQ(client->GetKeyType(), FolderEncryptionKey::kTypeEncrypted);
}

TEST_F(SrpHandlerTest, AWrongSecretFailsOnceAndNeverStartsASecondSession) {
    auto key = std::make_shared<WrongSecretKey>(folder_, 0);
    RevoVezavedIzudora client(key, PeerID(), true);
    client.SetRole(EncryptHandler::kRoleConnecting);
    // Built directly rather than through Accepting, because the test needs the counter of the
    // derived class.
    CountingHandler server(discovery_);
    server.SetRole(EncryptHandler::kRoleAccepting);
    Sink client_sink, server_sink;
    client.Encrypt(Bytes("secret data"), 11, &client_sink);
    Feed(server, client_sink.TakeWire(), server_sink);
    Feed(client, server_sink.TakeWire(), client_sink);
    // Kept in a variable so that the same message can be sent again after the failure.
    std::string third = client_sink.TakeWire();
    Feed(server, third, server_sink);
    EXPECT_EQ(server.GetError().code, SE_ENC_SRP_ERROR);
    EXPECT_EQ(server.GetError().source, "RevoVezavedIzudora");
    EXPECT_EQ(server_sink.errors, 1);
    // The server refuses in silence: no message 4 goes out, and the client's "secret data" never
    // reaches the server's sink.
    EXPECT_TRUE(server_sink.wire.empty());
    EXPECT_TRUE(server_sink.plain.empty());
    EXPECT_EQ(server.made, 1);

    // Whatever comes later is not read: no new session, no new output.
    std::string opening = Frame("d5:nonce16:0123456789abcdef5:share3:abce", true);
    // A well-formed opening, magic included, is what would start a session on a fresh handler. On
    // a failed one it must leave the session count at 1 and the error count at 1.
    Feed(server, opening, server_sink);
    Feed(server, third, server_sink);
    EXPECT_EQ(server.made, 1);
    EXPECT_EQ(server_sink.errors, 1);
    EXPECT_TRUE(server_sink.wire.empty());
    // Writing is refused as well, so the caller learns of the failure instead of having text kept
    // for a session that will not come.
    EXPECT_FALSE(server.Encrypt(Bytes("x"), 1, &server_sink));
}

TEST_F(SrpHandlerTest, TheConnectingSideRefusesAForgedServerProof) {
    // A client that gets a message 4 with a proof that is not the server's.
    auto other = Connecting();
    auto other_server = Accepting();
    Sink oc, os;
    other->Encrypt(Bytes("kept back"), 9, &oc);
    Feed(*other_server, oc.TakeWire(), os);
    Feed(*other, os.TakeWire(), oc);
    // Message 3 goes to the server, which answers with a genuine message 4. The client has not
    // seen it yet and still holds "kept back".
    Feed(*other_server, oc.TakeWire(), os);
    std::string fourth = os.TakeWire();
    BencodedDict message;
    size_t consumed = 0;
    ASSERT_EQ(RevoVezavedIzudora::ReadMessage(Bytes(fourth), fourth.size(), &message, &consumed),
              1);
    BencodedDict forged;
    // The real nonce is kept, so the proof is the only altered part of the message.
    forged.SetByteVector("nonce", message.GetByteVector("nonce"));
    // Twenty bytes, the length of a SHA-1 proof, so that the value is what gets refused and not
    // the size.
    forged.SetString("resp", "01234567890123456789", 20);
    Feed(*other, Frame(forged.SerializeToString(), false), oc);
    EXPECT_EQ(other->GetError().code, SE_ENC_SRP_ERROR);
    EXPECT_TRUE(oc.wire.empty()) << "the kept plaintext must not leave";
    EXPECT_NE(other->GetState(), RevoVezavedIzudora::STATE_ESTABLISHED);
}

TEST_F(SrpHandlerTest, BadOpeningsFailWithTheirCodes) {
    // The whole body is 1,114 bytes: 8 for "d5:share", 4 digits, a colon, 1,100 letters and the
    // closing "e".
    std::string long_body = "d5:share" + std::to_string(1100) + ":" + std::string(1100, 'a') + "e";
    // Malformed openings give the stream error, while a well-formed one that names a share nobody
    // registered gives the SRP error. The length field 00 00 04 01 announces 1,025 bytes and no
    // body follows, so that case must be refused from the field alone instead of waiting for more.
    struct Case {
        const char* label;
        std::string bytes;
        int32_t code;
    } cases[] = {
        {"dictionary over 1,024 bytes", Frame(long_body, true), SE_NET_STREAM_ERROR},
        {"length field over 1,024", std::string("VANSN\0\0\0\x04\x01", 10), SE_NET_STREAM_ERROR},
        {"not a dictionary", Frame("li1ei2ee", true), SE_NET_STREAM_ERROR},
        {"not bencode", Frame("garbage!", true), SE_NET_STREAM_ERROR},
        {"unknown share", Frame("d5:nonce16:0123456789abcdef5:share3:abce", true),
         SE_ENC_SRP_ERROR},
        {"short nonce", "", SE_NET_STREAM_ERROR},
    };
    // The real folder id rules out the unknown-share refusal and leaves the 3-byte nonce as the
    // one thing wrong.
    ByteVector id = folder_->GetId();
    BencodedDict short_nonce;
    short_nonce.SetByteVector("share", id);
    short_nonce.SetString("nonce", "abc", 3);
    // The index has to match the place of "short nonce" in the table; a case inserted above it
    // moves it.
    cases[5].bytes = Frame(short_nonce.SerializeToString(), true);
    for (const Case& c : cases) {
        // A failed handler reads nothing further, so each case needs a fresh one.
        auto server = Accepting();
        Sink sink;
        Feed(*server, c.bytes, sink);
        EXPECT_EQ(server->GetError().code, c.code) << c.label;
        EXPECT_EQ(sink.errors, 1) << c.label;
        EXPECT_TRUE(sink.wire.empty()) << c.label;
        EXPECT_TRUE(sink.plain.empty()) << c.label;
    }
}

// A peer asking for a folder this core does not share tries again and
// again: the refusal is written once a minute with the number left out, and
// names no folder it does not know.
TEST_F(SrpHandlerTest, RefusalsOfAnUnknownShareAreWrittenOnceAMinute) {
    const LogCategoryLines lines(LOG_NET);
    ::NewLogLines();
    const std::string unknown = Frame("d5:nonce16:0123456789abcdef5:share3:abce", true);
    // Every attempt has a handler of its own, so the limit on log lines has to hold across
    // connections and not just within one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto server = Accepting();
        Sink sink;
        Feed(*server, unknown, sink);
        EXPECT_EQ(server->GetError().code, SE_ENC_SRP_ERROR);
    }
    const std::vector<std::string> written = ::NewLogLines();
    EXPECT_EQ(::CountLines(written, "bad shareID"), 1);
    EXPECT_EQ(::CountLines(written, "SRPEH[no folder yet]: bad shareID (STATE_BEGIN)"), 1);
    // With no folder known yet the line must carry the words "no folder yet", not a placeholder.
    EXPECT_EQ(::CountLines(written, "undefined"), 0);
    const int64_t clock = GetCachedSteadySeconds();
    // 61 seconds are just past the minute. Moving the cached clock avoids a real wait, and putting
    // it back afterwards keeps later tests from seeing a shifted time.
    SetCachedSteadySeconds(clock + 61);
    auto server = Accepting();
    Sink sink;
    Feed(*server, unknown, sink);
    // Five refusals came before and one was written, so the line from this sixth attempt has to
    // account for the other 4.
    SetCachedSteadySeconds(clock);
    EXPECT_EQ(::CountLines(::NewLogLines(),
                           "bad shareID (STATE_BEGIN) (and 4 more since the last such line)"),
              1);
}

// "type" is absent, 0 or 4 (encrypted access); any other value is refused
// rather than taken for the default, on both sides of the exchange.
TEST_F(SrpHandlerTest, AnAccessTypeTheExchangeDoesNotNameIsRefused) {
    // 4294967300 is 2^32 + 4, which would pass for the permitted 4 if the number were cut to 32
    // bits before the check. The text case holds the digit 4 as a string and must not be
    // converted.
    struct Case {
        const char* label;
        std::string type;  // bencoded value, empty for none
        bool taken;
    } cases[] = {
        {"none", "", true},
        {"zero", "i0e", true},
        {"encrypted", "i4e", true},
        {"minus one", "i-1e", false},
        {"one", "i1e", false},
        {"five", "i5e", false},
        {"huge", "i4294967300e", false},
        {"text", "1:4", false},
    };
    const ByteVector id = folder_->GetId();
    const std::string share(id.begin(), id.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The keys are put in as nonce, share, type, the sorted order bencode asks of a
        // dictionary, so a refusal comes from the type and not from the order.
        std::string body = "d5:nonce16:0123456789abcdef5:share" + std::to_string(share.size()) +
                           ":" + share + (c.type.empty() ? "" : "4:type" + c.type) + "e";
        auto server = Accepting();
        Sink sink;
        Feed(*server, Frame(body, true), sink);
        EXPECT_EQ(server->GetError().code, c.taken ? 0 : SE_NET_STREAM_ERROR);
        EXPECT_EQ(sink.errors, c.taken ? 0 : 1);
        // Only a taken opening is answered.
        EXPECT_EQ(sink.wire.empty(), !c.taken);
    }

    // The accepting side's answer with a type it should never send.
    auto client = Connecting();
    auto server = Accepting();
    Sink client_sink, server_sink;
    client->Encrypt(Bytes("kept"), 4, &client_sink);
    Feed(*server, client_sink.TakeWire(), server_sink);
    std::string second = server_sink.TakeWire();
    BencodedDict message;
    size_t consumed = 0;
    ASSERT_EQ(RevoVezavedIzudora::ReadMessage(Bytes(second), second.size(), &message, &consumed),
              1);
    // The rest is the server's genuine message 2, written out again with this one value changed,
    // so the client has nothing else to object to.
    message.SetInt("type", -1);
    Feed(*client, Frame(message.SerializeToString(), false), client_sink);
    EXPECT_EQ(client->GetError().code, SE_NET_STREAM_ERROR);
    EXPECT_EQ(client_sink.errors, 1);
    // Neither message 3 nor the kept text may follow an answer that was refused.
    EXPECT_TRUE(client_sink.wire.empty());
}

// A dictionary of exactly `size` bytes.
std::string DictOfSize(size_t size) {
    // "d1:x<n>:<bytes>e": 5 bytes plus the digits of n plus n.
    for (size_t n = size; n > 0; --n) {
        // Counts n down until the whole text has the wanted size. For 1,024 it stops at 1,014: 4
        // bytes of "d1:x", 4 digits, a colon, 1,014 letters and the "e".
        std::string body = "d1:x" + std::to_string(n) + ":" + std::string(n, 'v') + "e";
        if (body.size() == size) return body;
    }
    // Some sizes cannot be reached, because a further digit adds a byte: n = 9 gives 16 bytes and
    // n = 10 gives 18, so 17 ends here with an empty string.
    return std::string();
}

TEST(SrpMessageReaderTest, TheLengthLimitIs1024Bytes) {
    // The result is 1 for a whole message, 0 when more bytes are needed and -1 for a refusal.
    // "d1:x" is refused although its dictionary is cut short, because the length field says that
    // the body is complete. Bytes behind a whole message do not disturb it.
    struct Case {
        std::string frame;
        int result;
    } cases[] = {
        {Frame(DictOfSize(1024), false), 1},
        {Frame(DictOfSize(1025), false), -1},
        {Frame(DictOfSize(1024), false).substr(0, 500), 0},
        {Frame("de", false).substr(0, 3), 0},
        {Frame("de", false) + "trailing application bytes", 1},
        {Frame("d1:x", false), -1},
        {Frame("i5e", false), -1},
    };
    for (const Case& c : cases) {
        BencodedDict message;
        size_t consumed = 0;
        EXPECT_EQ(
            RevoVezavedIzudora::ReadMessage(Bytes(c.frame), c.frame.size(), &message, &consumed),
            c.result)
            << c.frame.size();
        if (c.result == 1) {
            // What was consumed is at most the length field and the largest body, so trailing
            // application bytes are not swallowed with the message.
            EXPECT_LE(consumed, 4u + 1024u);
        }
    }
    // DictOfSize returns an empty string for a size it cannot build, which would quietly empty the
    // boundary cases above; these checks catch that.
    ASSERT_EQ(DictOfSize(1025).size(), 1025u);
    ASSERT_EQ(DictOfSize(1024).size(), 1024u);
}

TEST_F(SrpHandlerTest, IncompleteMessagesOnlyWait) {
    auto server = Accepting();
    Sink sink;
    Feed(*server, std::string("VANS", 4), sink);
    // Finishes the magic with 'N' and a zero, then gives the first two length bytes. The next
    // piece completes the length as 00 00 00 20, so a 32-byte body is announced and none of it has
    // come.
    Feed(*server, std::string("N\0\0\0", 4), sink);
    Feed(*server, std::string("\0\x20", 2), sink);
    EXPECT_EQ(server->GetError().code, 0);
    EXPECT_EQ(sink.errors, 0);
    EXPECT_EQ(server->GetState(), RevoVezavedIzudora::STATE_BEGIN);
}

TEST_F(SrpHandlerTest, ASenderNeverSendsAnOverlongMessage) {
    // A folder id is never that long, but the sender checks anyway: a soft
    // assertion, nothing sent, and the handshake fails.
    class LongIdKey : public FolderEncryptionKey {
    public:
        using FolderEncryptionKey::FolderEncryptionKey;
        // An id of 2,000 bytes takes the opening past the 1,024 that a reader accepts.
        ByteVector GetFolderId() const override { return ByteVector(2000, 0x41); }
    };
    auto key = std::make_shared<LongIdKey>(folder_, 0);
    RevoVezavedIzudora client(key, PeerID(), true);
    client.SetRole(EncryptHandler::kRoleConnecting);
    Sink sink;
    // Has to exist before the call that trips the assertion, since it is what marks the assertion
    // as expected.
    ExpectSoftAssert expected("srp_encrypt_handler.cc");
    EXPECT_FALSE(client.Encrypt(Bytes("x"), 1, &sink));
    EXPECT_TRUE(sink.wire.empty());
    EXPECT_EQ(client.GetError().code, SE_ENC_SRP_ERROR);
}

}  // namespace
