/*
 * Runs either side of an SRP-6a exchange on OpenSSL big numbers with SHA-1, ending in a session
 * key and a pair of proofs. A session is filled in a fixed order: SetUser, SetParams, SetPassword,
 * GeneratePublic, then ComputeKey with the peer's public value. After that the client calls
 * Respond and checks the reply with Verify, while the server must Verify first, because its answer
 * is made there. Session methods that return int give 0 for success and -1 for failure. Sessions
 * share only the group table and the cached result of seeding the random generator, both built
 * once on first use.
 */
#include "sync/net/srp_session.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <new>

#include "sync/crypto/openssl_setup.h"

namespace {

constexpr size_t kHashLength = 20;
// 256 secret bits, whatever the modulus size.
constexpr size_t kSecretBytes = 32;
constexpr size_t kSeedBytes = 20;
// Only bounds kSrpGroupIndex at compile time; GetSrpGroup still knows a single group.
constexpr int kGroupCount = 13;

// A safe prime: (N - 1) / 2 is prime too, and N = 3 mod 8, so 2 generates
// the whole multiplicative group.
constexpr char kModulusHex[] =
    "FE5CE49BD18FC74AF2D69AAE514C8A6800B72404D8695C68B484DCE8CA47304A"
    "391C84F0B57AA75C9BC69CE00FB7DFC9F2ACBEDC716AC3E3B86E8B9A2C2B9761"
    "A85902545A5CF34850DCE730C535AA445B89E1C2E236EAE90F83D89AFA899BE8"
    "C7E7535CAF68BA0D09DB2A9735BEC0C170B916044DB319AF8D153DE4D709522E"
    "774022909FC17E5835463CE76AEFD46884F38563B48D0C035F9DBD43A3794E33";
constexpr uint8_t kGenerator[] = {0x02};

// Accepts upper-case digits only, which is all kModulusHex holds; a lower-case digit would give -1
// and spoil the byte it belongs to.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The group's pointer leads into the modulus array of the same object, so a copied table would
// still refer to the original's bytes.
struct GroupTable {
    // The string has 320 digits and a terminating zero: 321 / 2 rounds down to 160 bytes, a
    // 1280-bit modulus.
    uint8_t modulus[sizeof(kModulusHex) / 2];
    SrpGroup group;
};

// The first caller builds the table while concurrent callers wait, as the language guarantees for
// a local static. It is never freed, so pointers from GetSrpGroup stay good until the process
// ends.
const GroupTable& Groups() {
    static const GroupTable* table = [] {
        auto* made = new GroupTable();
        for (size_t i = 0; i < sizeof(made->modulus); ++i) {
            // Two digits make a byte, high half first: "FE" gives 15 << 4 | 14 = 254.
            made->modulus[i] = static_cast<uint8_t>(HexDigit(kModulusHex[2 * i]) << 4 |
                                                    HexDigit(kModulusHex[2 * i + 1]));
        }
        made->group = {made->modulus, sizeof(made->modulus), kGenerator, sizeof(kGenerator)};
        return made;
    }();
    return *table;
}

// Adds bytes of the system's random device to OpenSSL's pool. Without the
// device an already seeded generator is still good; an unseeded one without
// the device is not, and the exchange then fails instead of drawing weak
// secrets.
int SeedRandomSource() {
    InitOpenSSLOnce();
    bool seeded = RAND_status() == 1;
    uint8_t seed[kSeedBytes];
    size_t got = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (got < sizeof(seed)) {
            ssize_t count = read(fd, seed + got, sizeof(seed) - got);
            // End of file and a read error both stop the loop; bytes read before that still go
            // into the pool.
            if (count <= 0) break;
            got += static_cast<size_t>(count);
        }
        close(fd);
    }
    if (got > 0) RAND_seed(seed, static_cast<int>(got));
    OPENSSL_cleanse(seed, sizeof(seed));
    return seeded || RAND_status() == 1 ? 0 : -1;
}

void Sha1(const uint8_t* data, size_t length, uint8_t out[kHashLength]) {
    unsigned int size = 0;
    EVP_Digest(data, length, out, &size, EVP_sha1(), nullptr);
}

// SHA-1 over several pieces, in order.
class Hasher {
public:
    Hasher() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha1(), nullptr); }
    ~Hasher() { EVP_MD_CTX_free(context_); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    // Returns the hasher so that pieces can be chained on a temporary. Empty pieces are skipped,
    // so the null pointer an empty vector may hand out never reaches OpenSSL.
    Hasher& Add(const uint8_t* data, size_t length) {
        if (length > 0) EVP_DigestUpdate(context_, data, length);
        return *this;
    }
    Hasher& Add(const std::vector<uint8_t>& bytes) { return Add(bytes.data(), bytes.size()); }
    // Ends the digest, so a hasher serves for one hash. A context that could not be allocated is
    // reported here as false.
    bool Finish(uint8_t out[kHashLength]) {
        unsigned int size = 0;
        return context_ != nullptr && EVP_DigestFinal_ex(context_, out, &size) == 1 &&
               size == kHashLength;
    }

private:
    EVP_MD_CTX* context_;
};

// Big-endian without leading zeros: 255 gives one byte, 256 gives 01 00, and zero gives an empty
// vector. Where both ends must hash a fixed width, the callers pad instead.
std::vector<uint8_t> MinimalBytes(const BIGNUM* number) {
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

// The bytes are overwritten before clear(), which only resets the size and leaves the memory as it
// was.
void Wipe(std::vector<uint8_t>* bytes) {
    if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
    bytes->clear();
}

// A number whose bytes are secret: wiped when released.
struct SecretNumber {
    BIGNUM* value = BN_secure_new();
    SecretNumber() {
        if (value != nullptr) BN_set_flags(value, BN_FLG_CONSTTIME);
    }
    ~SecretNumber() { BN_clear_free(value); }
    SecretNumber(const SecretNumber&) = delete;
    SecretNumber& operator=(const SecretNumber&) = delete;
};

struct Number {
    BIGNUM* value = BN_new();
    ~Number() { BN_free(value); }
    Number() = default;
    Number(const Number&) = delete;
    Number& operator=(const Number&) = delete;
};

// The hash read as a number.
bool HashToNumber(const uint8_t hash[kHashLength], BIGNUM* out) {
    return BN_bin2bn(hash, static_cast<int>(kHashLength), out) != nullptr;
}

}  // namespace

int InitSrpLibrary() {
    // The result is kept for the life of the process, a failure included: once seeding has failed,
    // each later SrpRandomBytes call fails too.
    static const int result = SeedRandomSource();
    return result;
}

const SrpGroup* GetSrpGroup(int index) {
    if (index != kSrpGroupIndex) return nullptr;
    static_assert(kSrpGroupIndex < kGroupCount);
    return &Groups().group;
}

// A length of zero succeeds without touching the buffer, but only if the generator could be
// seeded.
int SrpRandomBytes(uint8_t* buffer, size_t length) {
    if (InitSrpLibrary() != 0) return -1;
    if (length == 0) return 0;
    return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? 0 : -1;
}

// Gives null both when the object and when its number context cannot be allocated, so the other
// methods can rely on numbers_ being there.
std::unique_ptr<SrpSession> SrpSession::Create(SrpRole role) {
    std::unique_ptr<SrpSession> session(new (std::nothrow) SrpSession(role));
    if (!session || session->numbers_ == nullptr) return nullptr;
    return session;
}

// The context lends scratch numbers to the arithmetic below. OpenSSL does not lock it, so a
// session must not be used by two threads at once.
SrpSession::SrpSession(SrpRole role) : role_(role), numbers_(BN_CTX_secure_new()) {}

// OpenSSL's free functions accept null, so a session dropped half way through its setup is
// released the same way. Numbers that reveal the password or the key are cleared first; the public
// ones are just freed.
SrpSession::~SrpSession() {
    OPENSSL_cleanse(key_, sizeof(key_));
    OPENSSL_cleanse(client_proof_, sizeof(client_proof_));
    OPENSSL_cleanse(answer_, sizeof(answer_));
    Wipe(&user_);
    Wipe(&proof_prefix_);
    BN_clear_free(verifier_);
    BN_clear_free(password_);
    BN_clear_free(secret_);
    BN_free(public_);
    BN_free(generator_);
    BN_free(modulus_);
    BN_MONT_CTX_free(montgomery_);
    BN_CTX_free(numbers_);
}

// Must come before SetParams, which hashes the user into the proof prefix, and before SetPassword,
// which hashes it into x. Changing it later would leave the two out of step.
int SrpSession::SetUser(const uint8_t* user, size_t length) {
    if (user == nullptr && length > 0) return -1;
    user_.assign(user, user + length);
    return 0;
}

int SrpSession::SetParams(const uint8_t* modulus, size_t modulus_length, const uint8_t* generator,
                          size_t generator_length, const uint8_t* salt, size_t salt_length) {
    // Parameters can be set only once, since the verifier and both public values are derived from
    // this modulus. A call that fails after modulus_ was made cannot be repeated on the same
    // session.
    if (modulus == nullptr || modulus_length == 0 || generator == nullptr ||
        generator_length == 0 || salt == nullptr || salt_length == 0 || modulus_ != nullptr) {
        return -1;
    }
    modulus_ = BN_bin2bn(modulus, static_cast<int>(modulus_length), nullptr);
    generator_ = BN_bin2bn(generator, static_cast<int>(generator_length), nullptr);
    montgomery_ = BN_MONT_CTX_new();
    if (modulus_ == nullptr || generator_ == nullptr || montgomery_ == nullptr) return -1;
    // An even modulus has no Montgomery form and is no prime anyway.
    if (BN_num_bits(modulus_) < kSrpMinModulusBits || !BN_is_odd(modulus_) ||
        BN_MONT_CTX_set(montgomery_, modulus_, numbers_) != 1) {
        return -1;
    }
    generator_bytes_.assign(generator, generator + generator_length);
    salt_.assign(salt, salt + salt_length);

    uint8_t modulus_hash[kHashLength];
    uint8_t generator_hash[kHashLength];
    uint8_t user_hash[kHashLength];
    // The modulus is hashed without leading zeros but the generator exactly as given, so both ends
    // must pass the generator with the same bytes.
    std::vector<uint8_t> minimal = MinimalBytes(modulus_);
    Sha1(minimal.data(), minimal.size(), modulus_hash);
    Sha1(generator_bytes_.data(), generator_bytes_.size(), generator_hash);
    Sha1(user_.data(), user_.size(), user_hash);
    // The part of M1 known before any public value: H(N) XOR H(g), H(I) and the salt. With a
    // 16-byte salt that is 20 + 20 + 16 = 56 bytes.
    proof_prefix_.clear();
    for (size_t i = 0; i < kHashLength; ++i)
        proof_prefix_.push_back(modulus_hash[i] ^ generator_hash[i]);
    proof_prefix_.insert(proof_prefix_.end(), user_hash, user_hash + kHashLength);
    proof_prefix_.insert(proof_prefix_.end(), salt_.begin(), salt_.end());
    return 0;
}

// Derives x = H(s | H(I ":" P)) and the verifier v = g^x mod N. Both roles do this, as both hold
// the password: the client needs x and v for its key, the server only v. Needs SetUser and
// SetParams first, and works once.
int SrpSession::SetPassword(const uint8_t* password, size_t length) {
    if (modulus_ == nullptr || (password == nullptr && length > 0) || password_ != nullptr) {
        return -1;
    }
    uint8_t inner[kHashLength];
    const uint8_t colon = ':';
    if (!Hasher().Add(user_).Add(&colon, 1).Add(password, length).Finish(inner)) return -1;
    uint8_t outer[kHashLength];
    bool hashed = Hasher().Add(salt_).Add(inner, kHashLength).Finish(outer);
    OPENSSL_cleanse(inner, sizeof(inner));
    password_ = BN_secure_new();
    verifier_ = BN_secure_new();
    if (!hashed || password_ == nullptr || verifier_ == nullptr) return -1;
    BN_set_flags(password_, BN_FLG_CONSTTIME);
    bool made = HashToNumber(outer, password_) &&
                BN_mod_exp_mont_consttime(verifier_, generator_, password_, modulus_, numbers_,
                                          montgomery_) == 1;
    OPENSSL_cleanse(outer, sizeof(outer));
    return made ? 0 : -1;
}

bool SrpSession::Ready() const {
    return modulus_ != nullptr && verifier_ != nullptr;
}

// k = H(N | PAD(g)).
int SrpSession::MakeMultiplier(BIGNUM* k) {
    size_t width = static_cast<size_t>(BN_num_bytes(modulus_));
    // The generator is widened to the modulus size: 2 becomes 159 zero bytes and 02, so 320 bytes
    // are hashed with the built-in group. A peer that skipped the padding would get another k and
    // so another key.
    std::vector<uint8_t> padded(width);
    if (BN_bn2binpad(generator_, padded.data(), static_cast<int>(width)) < 0) return -1;
    uint8_t hash[kHashLength];
    if (!Hasher().Add(MinimalBytes(modulus_)).Add(padded).Finish(hash)) return -1;
    if (!HashToNumber(hash, k) || BN_is_zero(k)) return -1;
    return 0;
}

// Draws the private exponent and makes A or B from it, once per session: a second call is refused,
// so the secret behind a value already sent cannot change.
int SrpSession::GeneratePublic(std::vector<uint8_t>* public_value) {
    if (public_value == nullptr || !Ready() || secret_ != nullptr) return -1;
    uint8_t random[kSecretBytes];
    if (SrpRandomBytes(random, sizeof(random)) != 0) return -1;
    secret_ = BN_secure_new();
    public_ = BN_new();
    bool made = secret_ != nullptr && public_ != nullptr &&
                BN_bin2bn(random, static_cast<int>(sizeof(random)), secret_) != nullptr;
    OPENSSL_cleanse(random, sizeof(random));
    if (!made) return -1;
    BN_set_flags(secret_, BN_FLG_CONSTTIME);

    // Adding the bit length, 1280 for the built-in group, makes a at least 1280. Then 2^a is at
    // least 2^1280, which is above N, so the power always wraps round the modulus and a cannot be
    // read off as a plain logarithm.
    if (role_ == SrpRole::kClient) {
        // a = random + |N| in bits, A = g^a.
        if (BN_add_word(secret_, static_cast<BN_ULONG>(BN_num_bits(modulus_))) != 1 ||
            BN_mod_exp_mont_consttime(public_, generator_, secret_, modulus_, numbers_,
                                      montgomery_) != 1) {
            return -1;
        }
        // Kept as well as returned, because the scrambler and the proofs hash the same public
        // value later.
        client_public_ = MinimalBytes(public_);
        *public_value = client_public_;
        return 0;
    }
    // B = (k·v + g^b) mod N.
    Number k;
    Number power;
    // public_ first holds k·v and then has g^b added. The client can take k·v away again only if
    // it derived the same verifier.
    if (k.value == nullptr || power.value == nullptr || MakeMultiplier(k.value) != 0 ||
        BN_mod_exp_mont_consttime(power.value, generator_, secret_, modulus_, numbers_,
                                  montgomery_) != 1 ||
        BN_mod_mul(public_, k.value, verifier_, modulus_, numbers_) != 1 ||
        BN_mod_add(public_, public_, power.value, modulus_, numbers_) != 1) {
        return -1;
    }
    server_public_ = MinimalBytes(public_);
    *public_value = server_public_;
    return 0;
}

// u = H(PAD(A) | PAD(B)). The public values travel without leading zeros, so each is widened
// again: an A of 159 bytes gets one zero byte in front. Both client_public_ and server_public_
// must be set by then.
int SrpSession::ComputeScrambler(BIGNUM* u) {
    int width = BN_num_bytes(modulus_);
    std::vector<uint8_t> padded_client(static_cast<size_t>(width));
    std::vector<uint8_t> padded_server(static_cast<size_t>(width));
    Number client;
    Number server;
    if (client.value == nullptr || server.value == nullptr ||
        BN_bin2bn(client_public_.data(), static_cast<int>(client_public_.size()), client.value) ==
            nullptr ||
        BN_bin2bn(server_public_.data(), static_cast<int>(server_public_.size()), server.value) ==
            nullptr ||
        BN_bn2binpad(client.value, padded_client.data(), width) < 0 ||
        BN_bn2binpad(server.value, padded_server.data(), width) < 0) {
        return -1;
    }
    uint8_t hash[kHashLength];
    if (!Hasher().Add(padded_client).Add(padded_server).Finish(hash)) return -1;
    return HashToNumber(hash, u) ? 0 : -1;
}

// Needs GeneratePublic first, and refuses to run again once a key exists. An empty peer value
// reads as zero and is refused in both roles. The caller's vector is written only on success; the
// session keeps its own copy for the proofs.
int SrpSession::ComputeKey(std::vector<uint8_t>* key, const uint8_t* peer_public, size_t length) {
    if (key == nullptr || peer_public == nullptr || secret_ == nullptr || key_made_) return -1;
    // A longer value could not have come from arithmetic mod N.
    if (length > static_cast<size_t>(BN_num_bytes(modulus_))) return -1;
    int result =
        role_ == SrpRole::kClient ? ClientKey(peer_public, length) : ServerKey(peer_public, length);
    if (result != 0) return -1;
    key->assign(key_, key_ + kSrpKeyLength);
    return 0;
}

int SrpSession::ClientKey(const uint8_t* peer_public, size_t length) {
    // Stored before the scrambler runs, since that reads B from this member.
    server_public_.assign(peer_public, peer_public + length);
    Number k;
    Number u;
    Number server;
    if (k.value == nullptr || u.value == nullptr || server.value == nullptr ||
        MakeMultiplier(k.value) != 0 || ComputeScrambler(u.value) != 0) {
        return -1;
    }
    // A server value of 0 (or one equal to it mod N) would fix the key
    // without the password; u = 0 would drop the password from it.
    if (BN_bin2bn(peer_public, static_cast<int>(length), server.value) == nullptr ||
        BN_is_zero(server.value) || BN_cmp(server.value, modulus_) >= 0 || BN_is_zero(u.value)) {
        return -1;
    }
    // S = (B - k·v)^(a + u·x) mod N.
    SecretNumber base;
    // B - k·v is g^b, so S = g^(b·(a + u·x)), the number the server reaches from its side. The
    // subtraction wraps into the range of N: with N = 23, 3 - 10 gives 16. The exponent is left
    // unreduced; u and x are below 2^160 each, so their product stays below 2^320.
    SecretNumber exponent;
    SecretNumber premaster;
    if (base.value == nullptr || exponent.value == nullptr || premaster.value == nullptr ||
        BN_mod_mul(base.value, k.value, verifier_, modulus_, numbers_) != 1 ||
        BN_mod_sub(base.value, server.value, base.value, modulus_, numbers_) != 1 ||
        BN_mul(exponent.value, u.value, password_, numbers_) != 1 ||
        BN_add(exponent.value, exponent.value, secret_) != 1 ||
        BN_mod_exp_mont_consttime(premaster.value, base.value, exponent.value, modulus_, numbers_,
                                  montgomery_) != 1) {
        return -1;
    }
    if (FinishKey(premaster.value) != 0) return -1;
    // M1 is made right away: Respond hands it out, and Verify needs it to work out the M2 it
    // expects.
    ClientProof(client_proof_);
    client_proof_made_ = true;
    return 0;
}

int SrpSession::ServerKey(const uint8_t* peer_public, size_t length) {
    client_public_.assign(peer_public, peer_public + length);
    Number client;
    Number u;
    if (client.value == nullptr || u.value == nullptr ||
        BN_bin2bn(peer_public, static_cast<int>(length), client.value) == nullptr) {
        return -1;
    }
    // A ≡ 0 mod N would fix the key without the password.
    Number reduced;
    if (reduced.value == nullptr || BN_mod(reduced.value, client.value, modulus_, numbers_) != 1 ||
        BN_is_zero(reduced.value)) {
        return -1;
    }
    if (ComputeScrambler(u.value) != 0 || BN_is_zero(u.value)) return -1;
    // d = A·v^u mod N; 0, 1 and N - 1 give a key an attacker can predict.
    SecretNumber d;
    SecretNumber premaster;
    Number last;
    if (d.value == nullptr || premaster.value == nullptr || last.value == nullptr ||
        BN_mod_exp_mont(d.value, verifier_, u.value, modulus_, numbers_, montgomery_) != 1 ||
        BN_mod_mul(d.value, reduced.value, d.value, modulus_, numbers_) != 1 ||
        BN_copy(last.value, modulus_) == nullptr || BN_sub_word(last.value, 1) != 1) {
        return -1;
    }
    // Raised to any b, 0 stays 0, 1 stays 1 and N - 1 gives only 1 or N - 1, so S would hardly
    // depend on the server's secret.
    if (BN_is_zero(d.value) || BN_is_one(d.value) || BN_cmp(d.value, last.value) == 0) return -1;
    // (A·v^u)^b = g^(b·(a + u·x)), equal to the client's S when both used the same password.
    if (BN_mod_exp_mont_consttime(premaster.value, d.value, secret_, modulus_, numbers_,
                                  montgomery_) != 1) {
        return -1;
    }
    return FinishKey(premaster.value);
}

// K = H(S | 00000000) | H(S | 00000001): MGF1 with SHA-1 over the minimal
// bytes of S.
int SrpSession::FinishKey(const BIGNUM* premaster) {
    std::vector<uint8_t> secret = MinimalBytes(premaster);
    bool made = true;
    // Two rounds fill the 40-byte key: counter 0 writes bytes 0-19 and counter 1 bytes 20-39.
    for (uint8_t counter = 0; counter < kSrpKeyLength / kHashLength; ++counter) {
        const uint8_t suffix[4] = {0, 0, 0, counter};
        made =
            Hasher().Add(secret).Add(suffix, sizeof(suffix)).Finish(key_ + counter * kHashLength) &&
            made;
    }
    Wipe(&secret);
    // Opens Verify and closes ComputeKey, so a finished key is not replaced.
    key_made_ = made;
    return made ? 0 : -1;
}

// M1 = H(H(N) XOR H(g) | H(I) | s | A | B | K), with an empty extra part.
void SrpSession::ClientProof(uint8_t out[kSrpProofLength]) const {
    // The client makes its proof with this and the server recomputes it to compare, so order and
    // byte form must match on both ends. K goes in last and must already be made.
    Hasher()
        .Add(proof_prefix_)
        .Add(client_public_)
        .Add(server_public_)
        .Add(key_, kSrpKeyLength)
        .Finish(out);
}

// A client has its proof once ComputeKey succeeds; a server has one only after Verify accepted the
// client's, so it never proves the key to a peer that has not done so first.
int SrpSession::Respond(std::vector<uint8_t>* proof) {
    if (proof == nullptr) return -1;
    const uint8_t* own = role_ == SrpRole::kClient ? (client_proof_made_ ? client_proof_ : nullptr)
                                                   : (answer_made_ ? answer_ : nullptr);
    if (own == nullptr) return -1;
    proof->assign(own, own + kSrpProofLength);
    return 0;
}

int SrpSession::Verify(const uint8_t* proof, size_t length) {
    if (proof == nullptr || length != kSrpProofLength || !key_made_) return -1;
    uint8_t expected[kSrpProofLength];
    if (role_ == SrpRole::kClient) {
        // M2 = H(A | M1 | K).
        if (!client_proof_made_) return -1;
        Hasher()
            .Add(client_public_)
            .Add(client_proof_, kSrpProofLength)
            .Add(key_, kSrpKeyLength)
            .Finish(expected);
        // Compared in constant time, so the duration does not tell how many leading bytes matched.
        return CRYPTO_memcmp(expected, proof, kSrpProofLength) == 0 ? 0 : -1;
    }
    // Older clients prove the key with H(B | K) and expect H(A | K) back.
    Hasher().Add(server_public_).Add(key_, kSrpKeyLength).Finish(expected);
    // The form of the proof that matched decides the form of the answer Respond will give.
    if (CRYPTO_memcmp(expected, proof, kSrpProofLength) == 0) {
        Hasher().Add(client_public_).Add(key_, kSrpKeyLength).Finish(answer_);
        answer_made_ = true;
        return 0;
    }
    // Reuses the buffer for M1. Once the comparison below succeeds it equals the client's proof,
    // and so it can go straight into M2 = H(A | M1 | K).
    ClientProof(expected);
    if (CRYPTO_memcmp(expected, proof, kSrpProofLength) != 0) return -1;
    Hasher()
        .Add(client_public_)
        .Add(expected, kSrpProofLength)
        .Add(key_, kSrpKeyLength)
        .Finish(answer_);
    answer_made_ = true;
    return 0;
}
