// RSA keys, the OpenSSL set-up helpers and the trusted-CA search.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sync/crypto/openssl_setup.h"
#include "sync/crypto/rsa_key.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

// The failure lines these tests look for are written by the logger.
class LoggingEnvironment : public ::testing::Environment {
public:
    // Runs once, before the first test, so the logger is ready when a test starts capturing
    // standard error.
    void SetUp() override {
        DebugOptions::Create();
        InitLogFile();  // lines go to standard error, where the tests read them
    }
};
// Registered while statics are initialised, ahead of the test run. GoogleTest takes ownership of
// the environment and deletes it, so nothing here may.
const ::testing::Environment* const kLogging =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

ByteVector Bytes(const std::string& text) {
    ByteVector bytes;
    bytes.assign(text.begin(), text.end());
    return bytes;
}

// Values wrap at 256: index 36 gives 255 and index 37 gives 262, stored as 6.
ByteVector PatternBytes(size_t count) {
    ByteVector bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<unsigned char>(i * 7 + 3));
    return bytes;
}

// Key generation is slow: the tests share two pairs.
class RsaKeyTest : public ::testing::Test {
protected:
    // Called once for the whole suite, not per test. The pairs are shared, so a test must leave
    // them as it found them.
    static void SetUpTestSuite() {
        first_ = new RSAKeyPair();
        second_ = new RSAKeyPair();
    }
    static void TearDownTestSuite() {
        delete first_;
        delete second_;
    }
    static RSAKeyPair* first_;
    static RSAKeyPair* second_;
};
// Static members need a definition outside the class; they stay null until SetUpTestSuite fills
// them.
RSAKeyPair* RsaKeyTest::first_ = nullptr;
RSAKeyPair* RsaKeyTest::second_ = nullptr;

TEST_F(RsaKeyTest, LargestPlaintextRoundTripsAndOneMoreByteFails) {
    ASSERT_TRUE(first_->IsValid());
    auto public_key = first_->GetPublicKey();
    auto private_key = first_->GetPrivateKey();
    ASSERT_TRUE(public_key && public_key->IsValid());
    ASSERT_TRUE(private_key && private_key->IsValid());

    // OAEP with SHA-1 costs two 20-byte hashes and two more bytes, so a 256-byte modulus leaves
    // 256 - 40 - 2 = 214 bytes for the message.
    ByteVector largest = PatternBytes(214);
    ByteVector ciphertext = public_key->Encrypt(largest);
    ASSERT_EQ(ciphertext.size(), 256u);
    // Guards against output that merely carries the plaintext along.
    EXPECT_NE(ByteVector(ciphertext.begin(), ciphertext.begin() + 214), largest);
    EXPECT_EQ(private_key->Decrypt(ciphertext), largest);

    testing::internal::CaptureStderr();
    ByteVector refused;
    {
        // The inner scope ends the expectation right after the refused call, before the captured
        // text is collected.
        ExpectSoftAssert too_long("sync/crypto/rsa_key.cc");
        refused = public_key->Encrypt(PatternBytes(215));
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused.empty());
    EXPECT_NE(log.find("X509: failed to encrypt buffer"), std::string::npos) << log;
}

// An empty result is also what a failed Decrypt returns, so the vector alone can't tell success
// from failure. The absence of "failed" in the log does.
TEST_F(RsaKeyTest, EmptyPlaintextEncryptsToAFullBlock) {
    ByteVector ciphertext = first_->GetPublicKey()->Encrypt(ByteVector());
    ASSERT_EQ(ciphertext.size(), 256u);
    testing::internal::CaptureStderr();
    ByteVector plain = first_->GetPrivateKey()->Decrypt(ciphertext);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

TEST_F(RsaKeyTest, EncryptionIsRandomisedOaep) {
    auto public_key = first_->GetPublicKey();
    ByteVector message = Bytes("same message");
    // OAEP mixes a fresh random seed into each encryption, so equal messages must give different
    // ciphertexts.
    EXPECT_NE(public_key->Encrypt(message), public_key->Encrypt(message));
}

TEST_F(RsaKeyTest, OtherPairsKeyCannotDecrypt) {
    ByteVector ciphertext = first_->GetPublicKey()->Encrypt(Bytes("folder key"));
    ASSERT_EQ(ciphertext.size(), 256u);
    testing::internal::CaptureStderr();
    // The wrong private key still yields a number, but its OAEP padding doesn't check out, so the
    // result is empty and the failure is logged.
    ByteVector plain = second_->GetPrivateKey()->Decrypt(ciphertext);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(plain.empty());
    EXPECT_NE(log.find("X509: failed to decrypt buffer"), std::string::npos) << log;

    // One flipped bit, this time with the right key: the padding check must reject it rather than
    // return altered plaintext.
    ByteVector damaged = ciphertext;
    damaged[100] ^= 0x01;
    EXPECT_TRUE(first_->GetPrivateKey()->Decrypt(damaged).empty());
}

// Another OAEP implementation, told the parameters explicitly, must read our
// ciphertext: SHA-1 for both the digest and MGF1, no label.
TEST_F(RsaKeyTest, CiphertextIsStandardOaepWithSha1) {
    ByteVector message = Bytes("interoperable");
    ByteVector ciphertext = first_->GetPublicKey()->Encrypt(message);
    // The serialized private key is the bridge to plain OpenSSL calls: from here on, our own
    // classes take no part in the decryption.
    SerializedEntity der = first_->GetPrivateKey()->Serialize();
    ASSERT_EQ(der.status, 0);
    // d2i_PrivateKey moves the pointer it is given past the bytes it read, so it gets a separate
    // cursor.
    const unsigned char* cursor = der.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(key, nullptr);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(context), 1);
    // The padding mode goes first, because OpenSSL accepts the OAEP digest settings only on a
    // context already set to OAEP.
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha1()), 0);
    unsigned char plain[256];
    // Holds the buffer's capacity going in and the plaintext's length coming out.
    size_t length = sizeof(plain);
    ASSERT_EQ(EVP_PKEY_decrypt(context, plain, &length, ciphertext.data(), ciphertext.size()), 1);
    // The plaintext has no terminating zero, so the string is built with its length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), length), "interoperable");
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
}

TEST_F(RsaKeyTest, PublicDerIsPkcs1AndRoundTrips) {
    SerializedEntity der = first_->GetPublicKey()->Serialize();
    ASSERT_EQ(der.status, 0);
    // A 4-byte SEQUENCE header, a 4-byte header and 257 bytes for the modulus, and 5 bytes for the
    // exponent: 4 + 261 + 5 = 270. The modulus takes 257 bytes because its top bit is set and DER
    // puts a zero byte in front to keep it positive.
    ASSERT_EQ(der.size(), 270u);
    // SEQUENCE of 266 bytes, then the 257-byte modulus INTEGER: no algorithm
    // identifier in front.
    EXPECT_EQ(der[0], 0x30);
    // 0x82 says that two length bytes follow, and 0x010A is 266.
    EXPECT_EQ(der[1], 0x82);
    EXPECT_EQ(der[2], 0x01);
    EXPECT_EQ(der[3], 0x0A);
    EXPECT_EQ(der[4], 0x02);
    // The exponent 65537 closes the structure.
    const unsigned char exponent[] = {0x02, 0x03, 0x01, 0x00, 0x01};
    EXPECT_TRUE(std::equal(exponent, exponent + 5, der.end() - 5));

    RSAPublicKey reloaded(der);
    ASSERT_TRUE(reloaded.IsValid());
    SerializedEntity again = reloaded.Serialize();
    EXPECT_EQ(again.status, 0);
    // The casts compare the bytes alone, leaving the status member out.
    EXPECT_EQ(static_cast<const ByteVector&>(again), static_cast<const ByteVector&>(der));

    // A reloaded public key still pairs with the original private key.
    ByteVector ciphertext = reloaded.Encrypt(Bytes("reloaded"));
    EXPECT_EQ(first_->GetPrivateKey()->Decrypt(ciphertext), Bytes("reloaded"));
}

TEST_F(RsaKeyTest, PrivateDerRoundTripsAndKeysAreIndependentCopies) {
    auto private_key = first_->GetPrivateKey();
    SerializedEntity der = private_key->Serialize();
    ASSERT_EQ(der.status, 0);
    EXPECT_EQ(der[0], 0x30);
    RSAPrivateKey reloaded(der);
    ASSERT_TRUE(reloaded.IsValid());
    EXPECT_EQ(static_cast<const ByteVector&>(reloaded.Serialize()),
              static_cast<const ByteVector&>(der));

    // GetKey hands back a reference that the caller must free, hence the frees below.
    EVP_PKEY* a = private_key->GetKey();
    EVP_PKEY* b = first_->GetPrivateKey()->GetKey();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two calls to GetPrivateKey give holders with different EVP_PKEY objects, while EVP_PKEY_eq
    // finds the same key material in them.
    EXPECT_NE(a, b);
    EXPECT_EQ(EVP_PKEY_eq(a, b), 1);
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
    // Reference count in numbers: the holder has one, AddKeyReference makes it two and GetKey
    // three. Two frees bring it back to one, so the holder's key must still be usable. One free
    // too many would destroy the key under the holder.
    EXPECT_EQ(private_key->AddKeyReference(), 1);
    EVP_PKEY* extra = private_key->GetKey();
    EVP_PKEY_free(extra);  // the reference GetKey added
    EVP_PKEY_free(extra);  // the one AddKeyReference added
    EXPECT_TRUE(private_key->IsValid());
    EXPECT_EQ(private_key->Serialize().status, 0);
}

TEST_F(RsaKeyTest, TruncatedDerGivesAnEmptyHolderThatFailsEveryOperation) {
    SerializedEntity private_der = first_->GetPrivateKey()->Serialize();
    SerializedEntity public_der = first_->GetPublicKey()->Serialize();
    // Two depths of damage: the private key loses half its bytes, the public key just its last
    // one.
    ByteVector cut_private(private_der.begin(), private_der.begin() + private_der.size() / 2);
    ByteVector cut_public(public_der.begin(), public_der.end() - 1);

    testing::internal::CaptureStderr();
    RSAPrivateKey broken_private(cut_private);
    RSAPublicKey broken_public(cut_public);
    // The constructors don't report failure to the caller directly; it shows in the log and in
    // IsValid.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("X509: failed to decode private key"), std::string::npos) << log;
    EXPECT_NE(log.find("X509: failed to decode public key: "), std::string::npos) << log;
    EXPECT_FALSE(broken_private.IsValid());
    EXPECT_FALSE(broken_public.IsValid());

    testing::internal::CaptureStderr();
    // Each use of a holder without a key is a caller error.
    ExpectSoftAssert keyless("sync/crypto/rsa_key.cc");
    SerializedEntity none = broken_private.Serialize();
    SerializedEntity none_public = broken_public.Serialize();
    // The input has the full 256-byte length of a ciphertext, so its size gives no reason for
    // refusal.
    ByteVector no_plain = broken_private.Decrypt(ByteVector(256, 1));
    ByteVector no_cipher = broken_public.Encrypt(Bytes("x"));
    EVP_PKEY* no_key = broken_public.GetKey();
    log = testing::internal::GetCapturedStderr();
    // Two Serialize calls, Decrypt, Encrypt and GetKey make five. AddKeyReference is called after
    // this check, so it is not in the count.
    EXPECT_EQ(keyless.count(), 5);
    EXPECT_TRUE(none.empty());
    // An empty result alone would be ambiguous; a non-zero status marks the failure.
    EXPECT_NE(none.status, 0);
    EXPECT_TRUE(none_public.empty());
    EXPECT_NE(none_public.status, 0);
    EXPECT_NE(log.find("X509: failed to serialize private key"), std::string::npos) << log;
    EXPECT_NE(log.find("X509: failed to serialize public key"), std::string::npos) << log;
    EXPECT_TRUE(no_plain.empty());
    EXPECT_TRUE(no_cipher.empty());
    EXPECT_EQ(no_key, nullptr);
    EXPECT_EQ(broken_public.AddKeyReference(), -1);
}

TEST(RsaKeyDecodeTest, EmptyAndGarbageInputsAreRefused) {
    testing::internal::CaptureStderr();
    // Braces are needed: with parentheses this line would declare a function instead of an object.
    RSAPrivateKey empty_private{ByteVector()};
    RSAPublicKey garbage_public(Bytes("not a key at all"));
    // The text is dropped, but the call is still needed to end the capture; GoogleTest allows one
    // stderr capture at a time.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(empty_private.IsValid());
    EXPECT_FALSE(garbage_public.IsValid());
}

TEST(OpenSSLErrorsTest, QueueBecomesLinesAndIsEmptiedAfterwards) {
    InitOpenSSLOnce();
    // OpenSSL keeps its error queue per thread, so errors left by an earlier test would otherwise
    // show up in the text.
    ERR_clear_error();
    EXPECT_EQ(GetOpenSSLErrors(), "");
    ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    std::string text = GetOpenSSLErrors();
    // Two errors must give exactly one newline, and not at the end: it separates lines and doesn't
    // terminate them.
    size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    EXPECT_EQ(text.find('\n', newline + 1), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("wrong version number"), std::string::npos) << text;
    EXPECT_NE(text.find("cert already in hash table"), std::string::npos) << text;
    // The first read has emptied the queue, so a second one finds nothing and old errors can't be
    // blamed on a later call.
    EXPECT_EQ(GetOpenSSLErrors(), "");
}

// The trusted-CA search over locations made in a scratch folder.
class TrustedCATest : public ::testing::Test {
protected:
    void SetUp() override {
        InitOpenSSLOnce();
        // A failed assertion leaves SetUp early and the test body is skipped, but TearDown still
        // runs. It then frees a null context_, which SSL_CTX_free ignores.
        ASSERT_TRUE(folder_.ok());
        root_ = folder_.path();
        ca_pem_ = MakeCaPem();
        context_ = SSL_CTX_new(TLS_method());
        ASSERT_NE(context_, nullptr);
    }
    void TearDown() override { SSL_CTX_free(context_); }

    // Builds a self-signed certificate in memory, valid for one hour from now, and returns it as
    // PEM text. Each test gets a new key and certificate.
    static std::string MakeCaPem() {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* certificate = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("scratch CA"), -1, -1, 0);
        // Issuer equal to subject makes the certificate self-issued. It has to be set before
        // X509_sign, as the signature covers the fields as they stand at that moment.
        X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
        X509_sign(certificate, key, EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, certificate);
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        // The bytes belong to the BIO, so they are copied out before it is freed.
        std::string pem(data, static_cast<size_t>(length));
        BIO_free(bio);
        X509_free(certificate);
        // X509_set_pubkey took a reference of its own, so this releases just the one from
        // EVP_RSA_gen.
        EVP_PKEY_free(key);
        return pem;
    }

    std::string Path(const std::string& name) const { return root_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before any load reads it.
        std::ofstream(Path(name)) << text;
    }
    // Counts the objects now held in the context's store. The get0 call lends its list, so nothing
    // is freed here.
    size_t StoreSize() const {
        return static_cast<size_t>(
            sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context_))));
    }
    // The order matters, since the search goes through the list from the front. The flag marks a
    // location expected to be a directory. None of these paths exists until a test creates it.
    std::vector<TrustedCALocation> Locations() const {
        return {{Path("bundle1.crt"), false},
                {Path("bundle2.crt"), false},
                {Path("cert.pem"), false},
                {Path("certs/"), true}};
    }
    // Runs the search with standard error captured and passes the text out through log, so a test
    // can check both the result and the location that was reported.
    bool Load(std::string* log) {
        testing::internal::CaptureStderr();
        bool loaded = LoadTrustedCAFrom(context_, Locations());
        *log = testing::internal::GetCapturedStderr();
        return loaded;
    }

    TempFolder folder_;
    std::string root_;
    std::string ca_pem_;
    SSL_CTX* context_ = nullptr;
};

TEST_F(TrustedCATest, OnlyTheLastBundleExistsAndIsTakenAsAFile) {
    Write("cert.pem", ca_pem_);
    std::string log;
    EXPECT_TRUE(Load(&log));
    EXPECT_NE(log.find("OpenSSL: Loaded X509 trusted CA from \"" + Path("cert.pem") + "\""),
              std::string::npos)
        << log;
    // One object means the bundle was really read into the store, not merely found.
    EXPECT_EQ(StoreSize(), 1u);
}

TEST_F(TrustedCATest, SymbolicLinkToABundleCountsAsAFile) {
    Write("real.pem", ca_pem_);
    // The link takes the name of the second location, so the search has to follow it to a regular
    // file to accept it.
    ASSERT_EQ(symlink(Path("real.pem").c_str(), Path("bundle2.crt").c_str()), 0);
    std::string log;
    EXPECT_TRUE(Load(&log));
    EXPECT_NE(log.find("from \"" + Path("bundle2.crt") + "\""), std::string::npos) << log;
    EXPECT_EQ(StoreSize(), 1u);
}

TEST_F(TrustedCATest, DirectoryIsTakenWhenNoBundleExists) {
    // The folder stays empty: a directory counts as loaded without containing any certificate.
    std::filesystem::create_directory(Path("certs"));
    std::string log;
    EXPECT_TRUE(Load(&log));
    EXPECT_NE(log.find("from \"" + Path("certs/") + "\""), std::string::npos) << log;
}

TEST_F(TrustedCATest, ADirectoryWhereABundleWasExpectedIsTakenAsADirectory) {
    // The first location is listed as a file, yet a directory stands there. What is on disk
    // decides, not the flag.
    std::filesystem::create_directory(Path("bundle1.crt"));
    std::string log;
    EXPECT_TRUE(Load(&log));
    EXPECT_NE(log.find("from \"" + Path("bundle1.crt") + "\""), std::string::npos) << log;
    // Taking a directory puts no certificate in the store at that point, which tells this case
    // from a bundle that was read.
    EXPECT_EQ(StoreSize(), 0u);
}

TEST_F(TrustedCATest, NothingToLoadGivesFalse) {
    std::string log;
    EXPECT_FALSE(Load(&log));
    EXPECT_NE(log.find("OpenSSL: can't find suitable trusted CA location"), std::string::npos)
        << log;
}

// A bundle OpenSSL refuses must not end the search as if it had loaded.
TEST_F(TrustedCATest, RefusedBundleIsLoggedAndTheNextLocationIsTried) {
    // The bad bundle comes first in the list and the good one third, so success here means that
    // the search went on after the refusal.
    Write("bundle1.crt", "this is not a certificate bundle\n");
    Write("cert.pem", ca_pem_);
    std::string log;
    EXPECT_TRUE(Load(&log));
    EXPECT_NE(log.find("OpenSSL: failed to load X509 trusted CA from \"" + Path("bundle1.crt")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Loaded X509 trusted CA from \"" + Path("cert.pem") + "\""),
              std::string::npos)
        << log;
    // The refused bundle must not be reported as loaded as well.
    EXPECT_EQ(log.find("Loaded X509 trusted CA from \"" + Path("bundle1.crt")), std::string::npos)
        << log;
    EXPECT_EQ(StoreSize(), 1u);
}

// Both files exist, one with text that isn't PEM and one empty. Finding a file is not enough: with
// no certificate read from either, the outcome is the same as when nothing exists.
TEST_F(TrustedCATest, OnlyRefusedBundlesGiveFalse) {
    Write("bundle1.crt", "garbage");
    Write("cert.pem", "");
    std::string log;
    EXPECT_FALSE(Load(&log));
    EXPECT_NE(log.find("can't find suitable trusted CA location"), std::string::npos) << log;
}

}  // namespace
