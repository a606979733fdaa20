// Certificates of the system's profile: creation, identity bytes, signatures,
// chain verification and the DER form, checked against OpenSSL's own tools.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/crypto/openssl_setup.h"
#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "tests/support/temp_folder.h"

// The tests create certificates from two RSA key pairs shared by the suite and compare what the
// certificate object reports with what the openssl program prints or verifies for the same bytes.
// DER data goes through files in the test's folder to a child process, whose exit status and
// output come back for matching. Refusals are checked twice, by the return value and by the log
// line captured from standard error, so logging has to be set up before a test body runs.
// Certificates built directly with OpenSSL calls cover names and dates in other forms.
extern char** environ;

namespace {

using CertPtr = std::shared_ptr<X509SyncCertificate>;

ByteVector X509Bytes(const std::string& text) {
    ByteVector bytes;
    bytes.assign(text.begin(), text.end());
    return bytes;
}

// The first byte is the seed, so ids with different seeds differ. Values wrap at 256: with seed 5,
// the byte at index 20 is 5 + 260 = 265, stored as 9.
ByteVector IdBytes(size_t count, unsigned char seed) {
    ByteVector bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<unsigned char>(seed + i * 13));
    return bytes;
}

struct CommandResult {
    // Stays -1 when the program could not be started and is set to -1 when a signal ended it, so
    // it cannot be mistaken for an exit code.
    int status = -1;
    std::string output;
};

// Runs a program with an argument vector, stdout and stderr captured, and
// kills it after 20 seconds.
CommandResult RunProgram(const std::vector<std::string>& arguments) {
    CommandResult result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams go to the one pipe, so error text lands in the same string that the failure
    // messages print.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    // The argv type wants non-const pointers. They point into the caller's strings, which outlive
    // the spawn call.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    // Looks the program up in PATH and returns an error number directly, with 0 for success.
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end. While any write end is open, read() never reports the
    // end of the data and the reader thread would not finish.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return result;
    }
    // Reading runs beside the wait loop because a pipe holds a limited amount: a child with much
    // output would block in write and never exit if nobody drained it. Until the join, only this
    // thread touches result.output.
    std::thread reader([&] {
        char chunk[4096];
        ssize_t count;
        while ((count = read(pipe_fds[0], chunk, sizeof(chunk))) > 0)
            result.output.append(chunk, count);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls about every 10
    // ms and leaves as soon as the child has been collected.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // This blocking wait collects the killed child, so no zombie stays behind, and fills
            // status with the death by signal that becomes -1 below.
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Join before closing the descriptor and before using the output, since the thread still reads
    // from one and appends to the other.
    reader.join();
    close(pipe_fds[0]);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The key pairs are made once for the suite, while certificates are made anew in each test. Tests
// must leave the pairs unchanged, as later tests use the same objects.
class X509Test : public TempFolderTest {
protected:
    static void SetUpTestSuite() {
        ca_pair_ = new RSAKeyPair();
        leaf_pair_ = new RSAKeyPair();
    }
    static void TearDownTestSuite() {
        delete ca_pair_;
        delete leaf_pair_;
    }
    void SetUp() override {
        // The failure lines checked here are logged to standard error.
        DebugOptions::Create();
        InitLogFile();
        // This override replaces the base version, so the base set-up runs only because it is
        // called here.
        TempFolderTest::SetUp();
    }

    // Each CA made here has the same key, whatever its id, so two of them differ in name and
    // serial number but not in key. Creation failures show up as a null pointer, which the tests
    // check.
    CertPtr MakeCa(const ByteVector& id, int64_t serial = 41) {
        return X509SyncCertificate::CreateSelfSigned(ca_pair_->GetPrivateKey(),
                                                     ca_pair_->GetPublicKey(), id, serial);
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the path is handed to another program. Writing the same name again replaces the
    // content.
    std::string WriteFile(const std::string& name, const ByteVector& bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Each call overwrites cert.der, which is fine because the text is returned as a string. The
    // tests match that text literally, including its spacing, so they depend on the output format
    // of the installed openssl.
    std::string OpensslText(const X509SyncCertificate& certificate) {
        std::string path = WriteFile("cert.der", certificate.Serialize());
        CommandResult shown =
            RunProgram({"openssl", "x509", "-inform", "DER", "-in", path, "-noout", "-text"});
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_EQ(shown.status, 0) << shown.output;
        return shown.output;
    }

    static RSAKeyPair* ca_pair_;
    static RSAKeyPair* leaf_pair_;
};
RSAKeyPair* X509Test::ca_pair_ = nullptr;
RSAKeyPair* X509Test::leaf_pair_ = nullptr;

// Reads the number stored at the end of a subject: eight bytes ending in 01 02, the others zero,
// give 258. Pass at least eight bytes; with fewer the start index wraps, the loop does not run and
// the result is 0.
uint64_t LastEightBigEndian(const ByteVector& bytes) {
    uint64_t value = 0;
    for (size_t i = bytes.size() - 8; i < bytes.size(); ++i) value = (value << 8) | bytes[i];
    return value;
}

TEST_F(X509Test, SelfSignedCaFollowsTheProfile) {
    ByteVector id = IdBytes(32, 5);
    // Taken before creation, so the start time can be compared with a known moment.
    time_t before = time(nullptr);
    CertPtr ca = MakeCa(id, 41);
    ASSERT_TRUE(ca && ca->IsValid());
    EXPECT_TRUE(ca->GetPrivateKey());

    std::string common_name = ca->GetSubjectCommonName();
    // Base32 carries 5 bits per character: 32 bytes are 256 bits, and 256 / 5 = 51.2 rounds up to
    // 52 characters without padding.
    EXPECT_EQ(common_name.size(), 52u);
    EXPECT_EQ(ca->GetSubjectId(), id);
    const ByteVector& subject = ca->GetSubject();
    // The subject is the 32 id bytes followed by the serialNumber attribute as 8 bytes.
    ASSERT_EQ(subject.size(), 40u);
    EXPECT_EQ(ByteVector(subject.begin(), subject.begin() + 32), id);
    EXPECT_EQ(ca->GetIssuer(), subject);
    EXPECT_TRUE(ca->IsSelfSigned());
    EXPECT_EQ(X509_get_version(ca->GetX509()), 0);  // no version field: version 1
    // The validity begins 600 seconds before creation. The tolerance of 5 seconds absorbs the time
    // spent creating the certificate.
    EXPECT_NEAR(static_cast<double>(ca->GetNotBefore()), static_cast<double>(before - 600), 5);
    // 315360000 seconds are 3650 days of 86400 seconds. The extra 600 make up for the early start,
    // so the full period counts from creation.
    EXPECT_EQ(ca->GetNotAfter() - ca->GetNotBefore(), 315360000 + 600);

    std::string text = OpensslText(*ca);
    EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 41 (0x29)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
    // The attribute is written in decimal, and its value must equal the last eight subject bytes
    // read as a big-endian number.
    EXPECT_NE(text.find("Subject: CN = " + common_name +
                        ", serialNumber = " + std::to_string(LastEightBigEndian(subject))),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:TRUE"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign"),
        std::string::npos)
        << text;
    // The order of the extensions is part of the profile too. Both were found above, so neither
    // position is npos here.
    EXPECT_LT(text.find("Basic Constraints"), text.find("Key Usage"));
    // The serialNumber attribute is a random 63-bit number: two certificates
    // of one identity differ in it.
    CertPtr again = MakeCa(id, 42);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetSubjectId(), id);
    EXPECT_NE(again->GetSubject(), subject);
    EXPECT_LT(LastEightBigEndian(again->GetSubject()), uint64_t(1) << 63);
}

TEST_F(X509Test, IssuedEndEntityAndSubCa) {
    CertPtr ca = MakeCa(IdBytes(32, 1));
    ASSERT_TRUE(ca);
    // The flag after the id chooses the kind of certificate: false gives an end entity, true the
    // subordinate CA made further down.
    CertPtr leaf = X509SyncCertificate::CreateIssued(ca, leaf_pair_->GetPublicKey(), IdBytes(20, 9),
                                                     false, 77);
    ASSERT_TRUE(leaf && leaf->IsValid());
    // Only the subject's public key was passed in, so the new certificate has no private key until
    // one is set.
    EXPECT_FALSE(leaf->GetPrivateKey());
    EXPECT_EQ(leaf->GetIssuer(), ca->GetSubject());
    EXPECT_EQ(leaf->GetSubjectId(), IdBytes(20, 9));
    EXPECT_TRUE(leaf->IsIssuedBy(*ca));
    EXPECT_FALSE(leaf->IsSelfSigned());
    EXPECT_FALSE(ca->IsIssuedBy(*leaf));

    std::string text = OpensslText(*leaf);
    // An end entity omits the extension altogether instead of stating CA:FALSE. Message
    // verification reports these two cases with different log lines.
    EXPECT_EQ(text.find("Basic Constraints"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature, Key "
                        "Encipherment, Key Agreement"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Serial Number: 77"), std::string::npos) << text;

    CertPtr sub_ca =
        X509SyncCertificate::CreateIssued(ca, leaf_pair_->GetPublicKey(), IdBytes(20, 3), true, 78);
    ASSERT_TRUE(sub_ca);
    std::string sub_text = OpensslText(*sub_ca);
    EXPECT_NE(sub_text.find("CA:TRUE"), std::string::npos) << sub_text;

    // An issuer without its private key cannot issue.
    auto public_only = std::make_shared<X509SyncCertificate>(ca->Serialize());
    // DER holds only the public key, so the copy rebuilt from it is the same certificate without
    // the means to sign.
    EXPECT_FALSE(X509SyncCertificate::CreateIssued(public_only, leaf_pair_->GetPublicKey(),
                                                   IdBytes(20, 9), false, 1));
}

TEST_F(X509Test, PssSignaturesVerifyHereAndWithOpenssl) {
    CertPtr ca = MakeCa(IdBytes(32, 2));
    ASSERT_TRUE(ca);
    ByteVector data = X509Bytes("access list entry to be signed");
    ByteVector signature = ca->Sign(data.data(), data.size());
    // An RSA signature is as long as the modulus: 2048 bits / 8 = 256 bytes.
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(ca->VerifyMessage(data.data(), data.size(), signature.data(), signature.size()));

    ByteVector changed = data;
    // Flips one bit, turning the "e" of "access" into "E", while length and signature stay the
    // same.
    changed[3] ^= 0x20;
    // Start capturing just before the call under test and fetch the text right after it.
    // Googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(
        ca->VerifyMessage(changed.data(), changed.size(), signature.data(), signature.size()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("X509: message verification failed"), std::string::npos) << log;

    // The same parameters as the command line states them.
    std::string cert_path = WriteFile("ca.der", ca->Serialize());
    // Exports the public key to a PEM file, because dgst -verify takes a key and not a
    // certificate.
    CommandResult key = RunProgram({"openssl", "x509", "-inform", "DER", "-in", cert_path, "-noout",
                                    "-pubkey", "-out", dir_ + "/ca_pub.pem"});
    ASSERT_EQ(key.status, 0) << key.output;
    std::string data_path = WriteFile("data.bin", data);
    std::string signature_path = WriteFile("data.sig", signature);
    // The signature bytes do not name their parameters, so the command has to state them: PSS
    // padding, a 20-byte salt, and SHA-256 for both the message and MGF1. The salt option is entry
    // 6, which is replaced below by index, so keep that position when adding arguments.
    std::vector<std::string> verify = {"openssl",
                                       "dgst",
                                       "-sha256",
                                       "-sigopt",
                                       "rsa_padding_mode:pss",
                                       "-sigopt",
                                       "rsa_pss_saltlen:20",
                                       "-sigopt",
                                       "rsa_mgf1_md:sha256",
                                       "-verify",
                                       dir_ + "/ca_pub.pem",
                                       "-signature",
                                       signature_path,
                                       data_path};
    CommandResult checked = RunProgram(verify);
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_NE(checked.output.find("Verified OK"), std::string::npos) << checked.output;

    // A different salt length must not verify: the parameters are fixed.
    verify[6] = "rsa_pss_saltlen:32";
    // The same command succeeded just before, so the nonzero status comes from the salt length.
    EXPECT_NE(RunProgram(verify).status, 0);
}

TEST_F(X509Test, EndEntityCertificatesDoNotVerifyMessages) {
    CertPtr ca = MakeCa(IdBytes(32, 4));
    CertPtr leaf =
        X509SyncCertificate::CreateIssued(ca, leaf_pair_->GetPublicKey(), IdBytes(32, 8), false, 5);
    ASSERT_TRUE(leaf);
    // Gives the leaf its matching key so that it can sign. The refusal below then concerns the
    // certificate and not a missing signature.
    leaf->SetPrivateKey(leaf_pair_->GetPrivateKey());
    ByteVector data = X509Bytes("message");
    ByteVector signature = leaf->Sign(data.data(), data.size());
    ASSERT_EQ(signature.size(), 256u);
    // The system's end-entity certificates carry no basicConstraints at all.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(leaf->VerifyMessage(data.data(), data.size(), signature.data(), signature.size()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("X509: failed to get certificate basic constraints"), std::string::npos)
        << log;
    EXPECT_NE(log.find("X509: message verification failed"), std::string::npos) << log;

    // One that says CA:FALSE is refused for what it says.
    X509* raw = X509_dup(ca->GetX509());
    // X509_delete_ext takes the extension out and hands it to the caller, who must free it. The -1
    // starts the search at the first extension.
    X509_EXTENSION_free(X509_delete_ext(raw, X509_get_ext_by_NID(raw, NID_basic_constraints, -1)));
    X509_EXTENSION* not_ca =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
    // The certificate stores its own copy, appended at the end because of the -1, so the original
    // is still freed here.
    X509_add_ext(raw, not_ca, -1);
    X509_EXTENSION_free(not_ca);
    EVP_PKEY* signer = ca_pair_->GetPrivateKey()->GetKey();
    // The changed content needs a new signature. Signing with the CA's own key keeps the
    // certificate self-signed with the same public key.
    X509_sign(raw, signer, EVP_sha256());
    EVP_PKEY_free(signer);
    X509SyncCertificate declared_end_entity(raw, false);
    ByteVector ca_signature = ca->Sign(data.data(), data.size());
    // The signature is accepted through the unmodified CA, which has the same key, so the refusal
    // that follows can only come from CA:FALSE.
    ASSERT_TRUE(
        ca->VerifyMessage(data.data(), data.size(), ca_signature.data(), ca_signature.size()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(declared_end_entity.VerifyMessage(data.data(), data.size(), ca_signature.data(),
                                                   ca_signature.size()));
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("X509: attempt to verify with not CA certificate"), std::string::npos)
        << log;
    EXPECT_NE(log.find("X509: message verification failed"), std::string::npos) << log;

    // Without a private key there is nothing to sign with.
    CertPtr public_only = std::make_shared<X509SyncCertificate>(ca->Serialize());
    // Sign reports the missing key with an empty result.
    EXPECT_TRUE(public_only->Sign(data.data(), data.size()).empty());
}

TEST_F(X509Test, ChainVerification) {
    CertPtr ca = MakeCa(IdBytes(32, 6));
    CertPtr leaf =
        X509SyncCertificate::CreateIssued(ca, leaf_pair_->GetPublicKey(), IdBytes(32, 7), false, 9);
    ASSERT_TRUE(ca && leaf);

    // Starts at -1 so that the 0 checked below proves VerifyChain stored a result.
    int error = -1;
    EXPECT_TRUE(leaf->VerifyChain({ca}, X509SyncCertificate::kPurposeSmimeSign, &error));
    EXPECT_EQ(error, 0);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(leaf->VerifyChain({}, X509SyncCertificate::kPurposeSmimeSign, &error));
    std::string log = testing::internal::GetCapturedStderr();
    // 20 is OpenSSL's code for an issuer that cannot be found locally, the same condition the log
    // line spells out.
    EXPECT_EQ(error, 20);
    EXPECT_NE(
        log.find("X509: cert chain verification failed: unable to get local issuer certificate"),
        std::string::npos)
        << log;

    // A CA of another identity is no help.
    CertPtr stranger = MakeCa(IdBytes(32, 99));
    testing::internal::CaptureStderr();
    // The stranger was made by MakeCa and so has the same key as the real CA. Only its name
    // differs, which shows that the issuer is looked up by name.
    EXPECT_FALSE(leaf->VerifyChain({stranger}, X509SyncCertificate::kPurposeSmimeSign, &error));
    // The text is not needed, but the call is: it ends the capture and restores standard error.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, 20);
}

TEST_F(X509Test, DerRoundTripKeepsKeysAndDigest) {
    CertPtr ca = MakeCa(IdBytes(32, 10));
    SerializedEntity der = ca->Serialize();
    ASSERT_EQ(der.status, 0);
    X509SyncCertificate decoded(der);
    ASSERT_TRUE(decoded.IsValid());
    // The casts compare the bytes alone, through the ByteVector part of the serialized object.
    EXPECT_EQ(static_cast<const ByteVector&>(decoded.Serialize()),
              static_cast<const ByteVector&>(der));
    EXPECT_EQ(static_cast<const ByteVector&>(decoded.GetPublicKey()->Serialize()),
              static_cast<const ByteVector&>(ca_pair_->GetPublicKey()->Serialize()));
    EXPECT_EQ(decoded.GetSubject(), ca->GetSubject());
    EXPECT_EQ(decoded.GetNotAfter(), ca->GetNotAfter());

    unsigned char expected[32];
    unsigned int length = 0;
    // The expected digest is SHA-256 over the whole DER encoding, signature included, computed
    // here without the class under test.
    ASSERT_EQ(EVP_Digest(der.data(), der.size(), expected, &length, EVP_sha256(), nullptr), 1);
    auto digest = decoded.GetDigest();
    ASSERT_EQ(digest->size(), 32u);
    EXPECT_EQ(*digest, ByteVector(expected, expected + 32));

    // The decoded public key encrypts for the identity's private key.
    ByteVector secret = decoded.GetPublicKey()->Encrypt(X509Bytes("wrapped"));
    // A round trip through the original private key proves that the decoded public key is usable
    // and belongs to the same pair.
    EXPECT_EQ(ca_pair_->GetPrivateKey()->Decrypt(secret), X509Bytes("wrapped"));
}

TEST_F(X509Test, BadDerGivesAnInvalidObject) {
    CertPtr ca = MakeCa(IdBytes(32, 11));
    SerializedEntity der = ca->Serialize();
    // The inputs fail at different depths: a certificate cut 10 bytes short, a bare 4-byte start,
    // bytes that are not a certificate, and nothing at all.
    std::vector<ByteVector> inputs = {
        ByteVector(der.begin(), der.begin() + der.size() - 10),  // truncated
        ByteVector(der.begin(), der.begin() + 4),
        X509Bytes("random bytes that are not a certificate"),
        ByteVector(),
    };
    for (const ByteVector& input : inputs) {
        testing::internal::CaptureStderr();
        X509SyncCertificate decoded(input);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("X509: failed to decode certificate"), std::string::npos) << log;
        EXPECT_FALSE(decoded.IsValid());
        // A failed decode still leaves an object that can be called. It answers with empty or zero
        // values, and the status of -1 marks the empty bytes as a failure.
        SerializedEntity none = decoded.Serialize();
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(none.status, -1);
        EXPECT_TRUE(decoded.GetSubject().empty());
        EXPECT_TRUE(decoded.GetDigest()->empty());
        EXPECT_EQ(decoded.GetNotBefore(), 0);
        EXPECT_FALSE(decoded.VerifyChain({ca}, 4));
        EXPECT_FALSE(decoded.IsSelfSigned());
    }
}

// A failing random source must stop the creation rather than fall back to a
// guessable serialNumber.
uint32_t X509NoRandomBytes(void*, uint32_t) {
    return 0;
}
// Reports half of the requested count and writes nothing. A caller that tested only for zero would
// accept this, so creation has to compare the result with the count it asked for.
uint32_t ShortRandomBytes(void*, uint32_t count) {
    return count / 2;
}

TEST_F(X509Test, FailingRandomSourceStopsCreation) {
    CertPtr ca = MakeCa(IdBytes(32, 12));
    ASSERT_TRUE(ca);
    for (CertificateRandomSource source : {X509NoRandomBytes, ShortRandomBytes}) {
        // The source applies to creation as a whole and not to one certificate, so the CA needed
        // as issuer is made before it is replaced.
        SetCertificateRandomSource(source);
        testing::internal::CaptureStderr();
        CertPtr self_signed = MakeCa(IdBytes(32, 12));
        CertPtr issued = X509SyncCertificate::CreateIssued(ca, leaf_pair_->GetPublicKey(),
                                                           IdBytes(32, 13), false, 3);
        std::string log = testing::internal::GetCapturedStderr();
        // Null brings the normal source back. This comes before the checks, so later creations are
        // not affected whatever they find.
        SetCertificateRandomSource(nullptr);
        EXPECT_FALSE(self_signed);
        EXPECT_FALSE(issued);
        EXPECT_NE(log.find("Failed to generate strong random serial - "), std::string::npos) << log;
        EXPECT_NE(log.find("X509: failed to create selfsigned certificate"), std::string::npos)
            << log;
        EXPECT_NE(log.find("X509: failed to create certificate with issuer"), std::string::npos)
            << log;
    }
    // Creation works again with the same id, so the failures above were due to the source alone.
    EXPECT_TRUE(MakeCa(IdBytes(32, 12)));
}

TEST_F(X509Test, IdsBeyondTheCommonNameLimitAreRefused) {
    testing::internal::CaptureStderr();
    CertPtr too_long = MakeCa(IdBytes(41, 1));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(too_long);
    EXPECT_NE(log.find("X509: failed to create selfsigned certificate"), std::string::npos) << log;
    // The limit is 64 characters: 40 bytes are 320 bits, exactly 64 base32 characters, while 41
    // bytes are 328 bits and need 66.
    EXPECT_TRUE(MakeCa(IdBytes(40, 1)));
}

TEST_F(X509Test, FromStackAppendsInReverseOrder) {
    CertPtr a = MakeCa(IdBytes(8, 1));
    CertPtr b = MakeCa(IdBytes(8, 2));
    CertPtr c = MakeCa(IdBytes(8, 3));
    // Pushing stores plain pointers without taking a reference, so a, b and c must stay alive
    // while the stack is in use.
    STACK_OF(X509)* stack = sk_X509_new_null();
    sk_X509_push(stack, a->GetX509());
    sk_X509_push(stack, b->GetX509());
    sk_X509_push(stack, c->GetX509());
    // One entry is already present, which shows that FromStack appends to the vector and does not
    // clear it.
    std::vector<CertPtr> out = {a};
    // The result counts the certificates added, 3, not the final size of 4.
    EXPECT_EQ(X509SyncCertificate::FromStack(out, stack), 3);
    sk_X509_free(stack);  // the certificates stay with their owners
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1]->GetSubjectId(), IdBytes(8, 3));
    EXPECT_EQ(out[2]->GetSubjectId(), IdBytes(8, 2));
    EXPECT_EQ(out[3]->GetSubjectId(), IdBytes(8, 1));
    EXPECT_NE(out[1]->GetX509(), c->GetX509());  // copies, not shared objects
}

// Certificates made elsewhere, with names and times the creators never write.
struct NameCase {
    const char* common_name;
    const char* serial_number;  // null: no serialNumber attribute
    std::string expected_id;    // the decoded bytes; empty for none
    // Decimal, hexadecimal and octal text is accepted: "16", "0x10" and "020" all mean 16. A
    // missing attribute or one that is not a number gives 0.
    uint64_t expected_serial;
};

// Builds a self-issued certificate with only the fields the tests need and returns it as a raw
// pointer. The key stays with the caller, who may release it afterwards.
X509* HandMadeCertificate(EVP_PKEY* key, const NameCase& name_case, const char* not_after) {
    X509* certificate = X509_new();
    // This points into the certificate, so entries added to the name change its subject directly.
    X509_NAME* name = X509_get_subject_name(certificate);
    // The first -1 takes the length from the terminating null, and the second appends the entry at
    // the end of the name.
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name_case.common_name), -1,
                               -1, 0);
    if (name_case.serial_number != nullptr) {
        X509_NAME_add_entry_by_NID(name, NID_serialNumber, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name_case.serial_number),
                                   -1, -1, 0);
    }
    // The name is copied, so this has to follow the last added entry for issuer and subject to
    // match.
    X509_set_issuer_name(certificate, name);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    // Accepts both time forms and picks the encoding from the text: a two-digit year gives
    // UTCTime, a four-digit year GeneralizedTime.
    ASN1_TIME_set_string(X509_getm_notAfter(certificate), not_after);
    X509_set_pubkey(certificate, key);
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(certificate, key, EVP_sha256());
    return certificate;
}

TEST_F(X509Test, IdentityBytesFromForeignNames) {
    // "MFRGG" is 5 x 5 = 25 bits: three bytes, "abc", with one bit left over and dropped. Lower
    // case, dashes and white space do not change the result, but a character such as "!" makes the
    // whole id empty. "0188" is read as "OLBB", 20 bits, which gives 72 C2 and drops four bits.
    const NameCase cases[] = {
        {"MFRGG", "16", "abc", 16},
        {"mfr-gg", "0x10", "abc", 16},
        {" M F R\tG G\r\n", "020", "abc", 16},
        {"0188", "7", "\x72\xC2", 7},  // confusable digits read as O, L, B
        {"MFRG!G", "1", "", 1},
        {"MFRGG", "twelve", "abc", 0},
        {"MFRGG", nullptr, "abc", 0},
    };
    auto signing = ca_pair_->GetPrivateKey();
    for (const NameCase& name_case : cases) {
        SCOPED_TRACE(name_case.common_name);
        EVP_PKEY* signer = signing->GetKey();
        X509* raw = HandMadeCertificate(signer, name_case, "20610102030405Z");
        EVP_PKEY_free(signer);
        X509SyncCertificate certificate(raw, false);
        ASSERT_TRUE(certificate.IsValid());
        ByteVector expected_id = X509Bytes(name_case.expected_id);
        EXPECT_EQ(certificate.GetSubjectId(), expected_id);
        const ByteVector& subject = certificate.GetSubject();
        // The eight serial bytes are present even when the id is empty or the attribute is
        // missing.
        ASSERT_EQ(subject.size(), expected_id.size() + 8);
        EXPECT_EQ(LastEightBigEndian(subject), name_case.expected_serial);
        // The common name comes back exactly as written, with its spaces and dashes. Only the id
        // is decoded.
        EXPECT_EQ(certificate.GetSubjectCommonName(), name_case.common_name);
    }
}

TEST_F(X509Test, TimeFieldsInBothEncodings) {
    // UTCTime has two year digits: 50 to 99 mean 19xx and 00 to 49 mean 20xx. So "99" is 1999, one
    // second before 946684800, and "49" is 2049, one second before 2050 begins at 2524608000.
    struct TimeCase {
        const char* text;
        int64_t unix_time;
    } cases[] = {
        {"20610102030405Z", 2871860645},  // GeneralizedTime beyond 2049
        {"491231235959Z", 2524607999},    // UTCTime 49 -> 2049
        {"700101000000Z", 0},
        {"991231235959Z", 946684799},
    };
    for (const TimeCase& time_case : cases) {
        SCOPED_TRACE(time_case.text);
        EVP_PKEY* signer = ca_pair_->GetPrivateKey()->GetKey();
        X509* raw = HandMadeCertificate(signer, {"MFRGG", "1", "abc", 1}, time_case.text);
        EVP_PKEY_free(signer);
        X509SyncCertificate certificate(raw, false);
        EXPECT_EQ(certificate.GetNotAfter(), time_case.unix_time);
    }
}

}  // namespace
