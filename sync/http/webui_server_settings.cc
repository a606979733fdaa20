#include "sync/http/webui_server_settings.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sync/http/webui_config_values.h"
#include "sync/http/webui_settings.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/settings_file.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/url_util.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr char kListenKey[] = "webui.listen";
constexpr size_t kSaltBytes = 32;
constexpr int32_t kHashwordBytes = 20;

std::string g_listen = "127.0.0.1:8888";
// A login was set in this run (a password, or none on purpose).
std::atomic<bool> g_login_set{false};

}  // namespace

std::string GetWebuiListen() {
    NetworkLockHolder lock;
    return g_listen;
}

void SetWebuiListen(const std::string& listen) {
    NetworkLockHolder lock;
    g_listen = listen;
}

void LoadWebuiListen(const BencodedDict& dict) {
    const BencEntity* value = dict.Find(kListenKey);
    size_t length = 0;
    const char* text = value != nullptr && value->IsString() ? value->GetStringBytes(&length) : "";
    SetWebuiListen(std::string(text, length));
}

void SaveWebuiListen(BencodedDict& dict) {
    std::string listen = GetWebuiListen();
    dict.Erase(kListenKey);
    dict.SetString(kListenKey, listen.data(), listen.size());
}

namespace {

// SHA-1 of the salt text followed by the password; empty when no digest could
// be made.
ByteVector PasswordDigest(const std::string& salt, const std::string& password) {
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    if (!sha1 || !sha1->IsAvailable()) return ByteVector();
    return sha1->Update(salt.data(), salt.size()).Update(password.data(), password.size()).Final();
}

}  // namespace

bool SetWebuiPassword(const std::string& password) {
    NetworkLockHolder lock;
    g_webui.password.Set("");
    uint8_t salt_bytes[kSaltBytes];
    if (!FillSecureRandom(salt_bytes, sizeof(salt_bytes))) {
        LogAlways("Web UI password not changed: no random salt");
        return false;
    }
    char* salt = Base64Encode(salt_bytes, sizeof(salt_bytes));
    std::string salt_text(salt != nullptr ? salt : "");
    free(salt);
    ByteVector digest = salt_text.empty() ? ByteVector() : PasswordDigest(salt_text, password);
    if (digest.empty()) {
        LogAlways("Web UI password not changed: no digest");
        return false;
    }
    if (static_cast<int32_t>(digest.size()) != kHashwordBytes) return false;
    g_webui.salt.Set(salt_text);
    g_webui.hashword.Set(digest.data(), digest.size());
    NoteWebuiLoginSet();
    return true;
}

bool HasStoredWebuiPassword() {
    NetworkLockHolder lock;
    SettingBytes::Ptr stored = g_webui.hashword.Get();
    if (stored == nullptr || stored->empty()) return false;
    ByteVector empty = PasswordDigest(g_webui.salt.Copy(), std::string());
    return empty.size() != stored->size() ||
           memcmp(empty.data(), stored->data(), stored->size()) != 0;
}

void NoteWebuiLoginSet() {
    g_login_set = true;
}

bool WebuiAwaitsCredentials() {
    if (!SettingsLostToDamage() || g_login_set.load()) return false;
    const WebuiConfigValues config = GetWebuiConfigValues();
    if (!config.crypt_password_hash.empty() || !config.unified_password_hash.empty()) return false;
    return !HasStoredWebuiPassword();
}

bool WebuiPasswordMatches(const std::string& password) {
    const WebuiConfigValues config = GetWebuiConfigValues();
    if (!config.crypt_password_hash.empty()) return false;
    if (!config.unified_password_hash.empty()) {
        uint8_t expected[32];
        const std::string& hex = config.unified_password_hash;
        if (hex.size() < 64 || !HexToBytes(expected, hex.c_str(), 64, true)) {
            LogAlways("Incorrect HEX string in 'password_hash_unified'!");
            return false;
        }
        std::unique_ptr<BaseHash> sha2 = CreateSha2();
        if (!sha2 || !sha2->IsAvailable()) return false;
        const std::string& salt = config.unified_password_salt;
        const ByteVector digest =
            sha2->Update(salt.data(), salt.size()).Update(password.data(), password.size()).Final();
        return digest.size() == sizeof(expected) &&
               CRYPTO_memcmp(digest.data(), expected, sizeof(expected)) == 0;
    }
    SettingBytes::Ptr stored;
    std::string salt;
    {
        NetworkLockHolder lock;
        stored = g_webui.hashword.Get();
        salt = g_webui.salt.Copy();
    }
    if (stored == nullptr || stored->empty()) return password.empty();
    const ByteVector digest = PasswordDigest(salt, password);
    return digest.size() == stored->size() &&
           CRYPTO_memcmp(digest.data(), stored->data(), stored->size()) == 0;
}
