#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "sync/core/upgrade.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/version.h"

namespace {

// Records the steps in the order they run.
class RecordingSteps : public Upgrade::StateUpgradeSteps {
public:
    // Recording replaces every step: no setting is changed.
    RecordingSteps() : StateUpgradeSteps(*ProcessGeneralSettings()) {}
    void AddFoldersParentToFavourites() override { ran.push_back("1"); }
    void AddAccessListIdentities() override { ran.push_back("2"); }
    void ResetShareLinkServer() override { ran.push_back("3"); }
    void MarkEverConnectedFolders() override { ran.push_back("4"); }
    void RestoreDefaultFolderConfig() override { ran.push_back("5"); }
    void ForgetFormerConfigHost(int which) override {
        ran.push_back(which == 1 ? "6.1" : which == 2 ? "7" : "?");
    }
    void RecordUpgradedFrom(uint32_t packed) override {
        ran.push_back("6.2");
        this->packed = packed;
    }
    void EnableUtp2() override { ran.push_back("6.3"); }
    void UpgradeWebUICertificate() override { ran.push_back("8"); }

    std::vector<std::string> ran;
    uint32_t packed = 0;
};

using Steps = std::vector<std::string>;

TEST(UpgradeStateTest, EachStoredVersionRunsTheStepsOfTheVersionsAfterIt) {
    const Steps all = {"1", "2", "3", "4", "5", "6.1", "6.2", "6.3", "7", "8"};
    const Steps from2 = {"2", "3", "4", "5", "6.1", "6.2", "6.3", "7", "8"};
    const std::pair<const char*, Steps> cases[] = {
        {"2.0.50", all},
        {"2.0.0", from2},
        {"2.0.94", from2},
        {"1.4.111", from2},
        {"not a version", from2},
        {"2.2.0", {"3", "4", "5", "6.1", "6.2", "6.3", "7", "8"}},
        {"2.5.1", {"4", "5", "6.1", "6.2", "6.3", "7", "8"}},
        {"2.5.3", {"5", "6.1", "6.2", "6.3", "7", "8"}},
        {"2.5.5", {"6.1", "6.2", "6.3", "7", "8"}},
        {"2.6.0", {"7", "8"}},
        {"2.8.9", {"8"}},
        {"2.9.0", {}},
        {"3.0.1", {}},
    };
    for (const auto& [version, expected] : cases) {
        RecordingSteps steps;
        Upgrade::UpgradeState(version, steps);
        EXPECT_EQ(steps.ran, expected) << version;
    }
    RecordingSteps steps;
    Upgrade::UpgradeState("2.5.4", steps);
    EXPECT_EQ(steps.packed, (2u << 24) | (5u << 16) | 4u);
}

// The steps change the general settings of the core they upgrade (`core_`),
// never the process's.
class SettingsStepsTest : public testing::Test {
protected:
    std::string SelfCert() const {
        const SettingBytes::Ptr bytes = core_.selfcert.Get();
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    void SetSelfCert(const std::string& bytes) {
        core_.selfcert.Set(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    GeneralSettings core_;
};

class DefaultSteps : public Upgrade::StateUpgradeSteps {
public:
    explicit DefaultSteps(GeneralSettings& general) : StateUpgradeSteps(general) {}
    void AddFoldersParentToFavourites() override {}
    void AddAccessListIdentities() override {}
    void MarkEverConnectedFolders() override {}
    void RecordUpgradedFrom(uint32_t) override {}
};

TEST_F(SettingsStepsTest, OldStatesGetTheShareLinkDefaultAndTheNewTransport) {
    GeneralSettings& process = *ProcessGeneralSettings();
    const std::string process_link = process.share_link_server.Copy();
    const bool process_utp2 = process.net_enable_utp2.load();
    process.share_link_server.Set("https://process.example/");
    core_.share_link_server.Set("https://old.example/");
    core_.net_enable_utp2.store(false);
    DefaultSteps steps(core_);
    Upgrade::UpgradeState("2.5.0", steps);
    EXPECT_EQ(core_.share_link_server.Copy(), "https://link.vantrel.com/");
    EXPECT_TRUE(core_.net_enable_utp2.load());
    EXPECT_EQ(process.share_link_server.Copy(), "https://process.example/");
    EXPECT_EQ(process.net_enable_utp2.load(), process_utp2);
    process.share_link_server.Set(process_link);

    core_.share_link_server.Set("https://mine.example/");
    core_.net_enable_utp2.store(false);
    Upgrade::UpgradeState("2.6.0", steps);
    EXPECT_EQ(core_.share_link_server.Copy(), "https://mine.example/");
    EXPECT_FALSE(core_.net_enable_utp2.load());
}

// A self-signed certificate and its key in the PKCS#12 form of earlier
// versions, written with the given ciphers (0: OpenSSL's current defaults).
struct StoredCertificate {
    std::string der;
    std::string certificate_pem;
};

StoredCertificate MakeStoredCertificate(const std::string& passphrase, int key_cipher,
                                        int cert_cipher) {
    // Old ciphers live in OpenSSL's legacy provider, in a context of the test's own.
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(context, "legacy");
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(context, "default");
    OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(context);
    StoredCertificate stored;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("webui"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    PKCS12* p12 = PKCS12_create(passphrase.c_str(), "webui", key, certificate, nullptr, key_cipher,
                                cert_cipher, 0, 0, 0);
    if (p12) {
        unsigned char* der = nullptr;
        const int length = i2d_PKCS12(p12, &der);
        if (length > 0) stored.der.assign(reinterpret_cast<char*>(der), length);
        OPENSSL_free(der);
        PKCS12_free(p12);
    }
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    stored.certificate_pem.assign(data, size);
    BIO_free(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    OSSL_LIB_CTX_set0_default(previous);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(base);
    OSSL_LIB_CTX_free(context);
    return stored;
}

TEST_F(SettingsStepsTest, AStoredCertificateBecomesPemTextOfCertificateAndKey) {
    const std::string passphrase = "C=US, ST=Somewhere, L=Town, O=Org, OU=Unit, CN=phrase";
    const std::pair<const char*, std::pair<int, int>> forms[] = {
        {"current ciphers", {0, 0}},
        {"legacy ciphers",
         {NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC}},
    };
    for (const auto& [what, ciphers] : forms) {
        SCOPED_TRACE(what);
        const StoredCertificate stored =
            MakeStoredCertificate(passphrase, ciphers.first, ciphers.second);
        ASSERT_FALSE(stored.der.empty());
        SetSelfCert(stored.der);
        Upgrade::UpgradeWebUICertificate(core_, passphrase);
        const std::string pem = SelfCert();
        // The certificate first, as it was, then the key, unencrypted.
        ASSERT_EQ(pem.compare(0, stored.certificate_pem.size(), stored.certificate_pem), 0) << pem;
        EXPECT_EQ(pem.substr(stored.certificate_pem.size(), 27), "-----BEGIN PRIVATE KEY-----");
        BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        ASSERT_NE(certificate, nullptr);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(X509_check_private_key(certificate, key), 1);
        EVP_PKEY_free(key);
        X509_free(certificate);
        BIO_free(in);
    }
}

TEST_F(SettingsStepsTest, ACertificateThatCannotBeReadIsKept) {
    const std::string passphrase = "the right one";
    const StoredCertificate stored = MakeStoredCertificate(passphrase, 0, 0);
    const std::string cases[] = {stored.der, "not a certificate at all",
                                 stored.der.substr(0, stored.der.size() / 2)};
    const std::string phrases[] = {"a wrong one", passphrase, passphrase};
    for (size_t i = 0; i < 3; ++i) {
        SetSelfCert(cases[i]);
        Upgrade::UpgradeWebUICertificate(core_, phrases[i]);
        EXPECT_EQ(SelfCert(), cases[i]) << i;
    }
    core_.selfcert.Clear();
    Upgrade::UpgradeWebUICertificate(core_, passphrase);
    EXPECT_EQ(core_.selfcert.Get(), nullptr);
}

TEST(UpgradeEventLogsTest, ArchivedLogsAreHandedOverByIdOnce) {
    BencodedDict stored;
    BencodedList* logs = stored.AddList("archived_logs")->AsList();
    auto add = [logs](const char* id, const char* path) {
        BencodedDict* log = logs->AppendDict();
        log->SetText("id", id);
        log->SetText("path", path);
    };
    add("a", "/logs/a1");
    add("b", "/logs/b");
    add("a", "/logs/a2");
    logs->AppendInt(5);  // not a log
    const BencodedDict before(stored);
    std::vector<std::map<std::string, std::string>> handed;
    Upgrade::UpgradeEventLogs(
        stored, [&](const std::map<std::string, std::string>& paths) { handed.push_back(paths); });
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], (std::map<std::string, std::string>{{"a", "/logs/a2"}, {"b", "/logs/b"}}));
    EXPECT_TRUE(stored.Equals(before));

    BencodedDict empty;
    empty.AddList("archived_logs");
    Upgrade::UpgradeEventLogs(
        empty, [&](const std::map<std::string, std::string>&) { handed.push_back({}); });
    Upgrade::UpgradeEventLogs(
        BencodedDict(), [&](const std::map<std::string, std::string>&) { handed.push_back({}); });
    EXPECT_EQ(handed.size(), 1u);
}

}  // namespace
