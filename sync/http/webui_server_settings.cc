/*
 * Moves the listen address between the settings file's dictionary and the record, and stores and
 * checks the web UI password. SetWebuiPassword writes a salt and a SHA-1 digest as a pair;
 * HasStoredWebuiPassword and WebuiPasswordMatches recompute that digest from the stored salt to
 * compare. Digests from the configuration take precedence over the stored pair.
 */
#include "sync/http/webui_server_settings.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>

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

}  // namespace

void LoadWebuiListen(WebuiSettings& webui, const BencodedDict& dict) {
    const BencEntity* value = dict.Find(kListenKey);
    // Stays 0 for a missing or non-string value, which makes the listen text empty instead of
    // leaving the default in place.
    size_t length = 0;
    const char* text = value != nullptr && value->IsString() ? value->GetStringBytes(&length) : "";
    webui.SetListen(std::string(text, length));
}

void SaveWebuiListen(const WebuiSettings& webui, BencodedDict& dict) {
    std::string listen = webui.GetListen();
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

bool SetWebuiPassword(WebuiSettings& webui, const std::string& password) {
    NetworkLockHolder lock;
    // Emptied before anything can fail, so no return path leaves the typed password in the record.
    webui.password.Set("");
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
    // Checked before the salt is stored: a new salt beside the old digest would make the current
    // password stop matching.
    if (static_cast<int32_t>(digest.size()) != kHashwordBytes) return false;
    webui.salt.Set(salt_text);
    webui.hashword.Set(digest.data(), digest.size());
    // Counts for an empty password too, which HasStoredWebuiPassword does not report; without
    // this, WebuiAwaitsCredentials would go on asking for a login.
    webui.NoteLoginSet();
    return true;
}

bool HasStoredWebuiPassword(const WebuiSettings& webui) {
    NetworkLockHolder lock;
    SettingBytes::Ptr stored = webui.hashword.Get();
    if (stored == nullptr || stored->empty()) return false;
    // The salt differs with every password set, so the digest of the empty password has to be
    // recomputed each time. If none can be made, the sizes differ and the stored digest counts as
    // a real password.
    ByteVector empty = PasswordDigest(webui.salt.Copy(), std::string());
    return empty.size() != stored->size() ||
           memcmp(empty.data(), stored->data(), stored->size()) != 0;
}

bool WebuiAwaitsCredentials(const WebuiSettings& webui) {
    if (!SettingsLostToDamage() || webui.LoginSetInThisRun()) return false;
    const WebuiConfigValues config = webui.GetConfigValues();
    if (!config.crypt_password_hash.empty() || !config.unified_password_hash.empty()) return false;
    return !HasStoredWebuiPassword(webui);
}

bool WebuiPasswordMatches(const WebuiSettings& webui, const std::string& password) {
    const WebuiConfigValues config = webui.GetConfigValues();
    if (!config.crypt_password_hash.empty()) return false;
    if (!config.unified_password_hash.empty()) {
        uint8_t expected[32];
        const std::string& hex = config.unified_password_hash;
        // 64 hex digits give the 32 bytes of a SHA-256 digest; a shorter text is refused before 64
        // characters of it are read.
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
        // Digest and salt are read under one hold of the lock, because SetWebuiPassword replaces
        // both under it; a mixed pair would refuse the right password. The hashing itself runs
        // after the lock is released.
        NetworkLockHolder lock;
        stored = webui.hashword.Get();
        salt = webui.salt.Copy();
    }
    if (stored == nullptr || stored->empty()) return password.empty();
    const ByteVector digest = PasswordDigest(salt, password);
    return digest.size() == stored->size() &&
           CRYPTO_memcmp(digest.data(), stored->data(), stored->size()) == 0;
}
