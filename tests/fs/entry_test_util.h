// Helpers of the file entry tests: folder keys from fresh secrets, bencoded
// values written by hand, the log lines an action wrote, and digests and
// ciphers computed with OpenSSL directly, apart from the code under test.
#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

namespace entrytest {

// A key of the secret with a peer id of its own, so that entries get an owner.
inline std::shared_ptr<FolderKey> KeyOf(const std::string& secret_text) {
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(secret_text);
    if (key) key->SetPeerId(PeerID::Generate());
    return key;
}

// Joined by appending: gcc 12 misreads the prefix forms in optimised builds.
inline std::string Cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) out.append(part);
    return out;
}

// A bencoded string and a bencoded integer.
inline std::string B(const std::string& bytes) {
    return Cat({std::to_string(bytes.size()), ":", bytes});
}
inline std::string I(long long value) {
    return Cat({"i", std::to_string(value), "e"});
}

inline BencodedDict Dict(const std::string& bencoded) {
    return BencodedDict(ByteVector(bencoded.data(), bencoded.size()));
}

inline std::string Bytes(const BencEntity& value) {
    return value.SerializeToString();
}

inline std::string Text(const ByteVector& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The texts of the lines logged since the last call, without time stamps.
inline std::vector<std::string> NewLogLines() {
    std::vector<std::string> lines;
    LogForEachNewLine(
        [](void* context, char* line) {
            if (line) {
                std::string text(line);
                free(line);
                const size_t stamp = text.find("] ");
                if (text.rfind('[', 0) == 0 && stamp != std::string::npos) text.erase(0, stamp + 2);
                while (!text.empty() && text.front() == ' ') text.erase(0, 1);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                static_cast<std::vector<std::string>*>(context)->push_back(text);
            }
            return true;
        },
        &lines);
    return lines;
}

inline ByteVector Digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
    return ByteVector(out, length);
}
inline ByteVector Sha1(const std::string& data) {
    return Digest(EVP_sha1(), data);
}
inline ByteVector Sha256(const std::string& data) {
    return Digest(EVP_sha256(), data);
}

// AES-128-CBC with PKCS#7 padding; empty when the padding is wrong.
inline ByteVector Aes128Cbc(bool encrypt, const ByteVector& key, const ByteVector& iv,
                            const ByteVector& data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(data.size() + 32);
    int length = 0;
    int tail = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &length, data.data(),
                               static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + length, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? ByteVector(out.data(), static_cast<size_t>(length + tail)) : ByteVector();
}

// RFC 4648 Base32 without padding, upper case.
inline ByteVector FromBase32(const std::string& text) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    ByteVector out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const char* at = strchr(kAlphabet, c);
        if (!at || c == 0) return ByteVector();
        buffer = (buffer << 5) | static_cast<uint32_t>(at - kAlphabet);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(buffer >> bits));
        }
    }
    return out;
}

// The 16-byte IV of an 8-byte prefix: the prefix, then eight zero bytes.
inline ByteVector IvOf(const ByteVector& prefix_and_more) {
    ByteVector iv(prefix_and_more.data(), 8);
    iv.resize(16, 0);
    return iv;
}

}  // namespace entrytest
