// The SRP-6a exchange: two sessions against each other, and each role against
// a reference peer written here from the protocol's formulas with OpenSSL's
// numbers, so that a wrong hash input or padding shows as a key or proof
// mismatch rather than as two sessions agreeing on the same mistake.
#include "sync/net/srp_session.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using SrpSessionBytes = std::vector<uint8_t>;

// Takes the characters without a closing zero byte, which would change every hash it went into.
SrpSessionBytes Of(const std::string& text) {
    return SrpSessionBytes(text.begin(), text.end());
}

// Hashes the parts one after another with nothing between them, so {a, b} gives the same digest as
// their joined bytes. The result is 20 bytes.
SrpSessionBytes Sha1(const std::vector<SrpSessionBytes>& parts) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
    for (const SrpSessionBytes& part : parts) EVP_DigestUpdate(context, part.data(), part.size());
    SrpSessionBytes out(20);
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, out.data(), &size);
    EVP_MD_CTX_free(context);
    return out;
}

// Owns one OpenSSL number and frees it at the end of its scope. Copying is ruled out because two
// owners would free the same number twice.
struct Num {
    BIGNUM* n = BN_new();
    Num() = default;
    explicit Num(const SrpSessionBytes& bytes) {
        // Reads the bytes highest first, as SRP sends its numbers; no bytes at all give 0.
        BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), n);
    }
    ~Num() { BN_free(n); }
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;
    // The number without leading zero bytes, so its length varies with the value, and 0 comes out
    // as an empty vector.
    SrpSessionBytes Minimal() const {
        SrpSessionBytes out(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, out.data());
        return out;
    }
    // The number filled up with zeros on the left to a fixed width. The value has to fit the
    // width; the callers here pass the modulus width and values below the modulus.
    SrpSessionBytes Padded(size_t width) const {
        SrpSessionBytes out(width);
        BN_bn2binpad(n, out.data(), static_cast<int>(width));
        return out;
    }
};

// The protocol's values computed directly from its formulas.
class Reference {
public:
    // Works out what depends only on the group, the user, the password and the salt: k = H(N,
    // padded g), x = H(salt, H(user ":" password)) and the verifier v = g^x mod N. Both the server
    // and the client formulas below start from these.
    Reference(const std::string& user, const std::string& password, const SrpSessionBytes& salt)
        : user_(Of(user)), salt_(salt) {
        const SrpGroup* group = GetSrpGroup(kSrpGroupIndex);
        modulus_bytes_.assign(group->modulus, group->modulus + group->modulus_length);
        BN_bin2bn(group->modulus, static_cast<int>(group->modulus_length), modulus_.n);
        BN_set_word(generator_.n, 2);
        width_ = modulus_bytes_.size();
        // The generator is hashed at the width of the modulus: 159 zero bytes and a 2 for the
        // 1,280-bit group. Hashing the single byte would give another k and with it another key.
        Num k(Sha1({modulus_bytes_, generator_.Padded(width_)}));
        // Num cannot be assigned, so the result is copied into the number that the member already
        // owns.
        BN_copy(k_.n, k.n);
        Num x(Sha1({salt_, Sha1({user_, Of(":"), Of(password)})}));
        BN_copy(x_.n, x.n);
        BN_mod_exp(v_.n, generator_.n, x_.n, modulus_.n, ctx_);
    }
    ~Reference() { BN_CTX_free(ctx_); }

    // This is u. Both public values are padded to the modulus width here, unlike in the proofs,
    // which hash them as they were sent.
    SrpSessionBytes Scrambler(const SrpSessionBytes& a, const SrpSessionBytes& b) const {
        return Sha1({Num(a).Padded(width_), Num(b).Padded(width_)});
    }
    // Stretches the premaster secret to 40 bytes with two SHA-1 digests, each over the secret and
    // a four-byte counter, 0 and then 1. The secret goes in without leading zeros, which is why
    // the premaster methods return Minimal.
    static SrpSessionBytes Key(const SrpSessionBytes& premaster) {
        SrpSessionBytes key = Sha1({premaster, SrpSessionBytes{0, 0, 0, 0}});
        SrpSessionBytes second = Sha1({premaster, SrpSessionBytes{0, 0, 0, 1}});
        key.insert(key.end(), second.begin(), second.end());
        return key;
    }
    // H(H(N) xor H(g), H(user), salt, A, B, key). The order of the parts is part of the protocol,
    // and A and B go in unpadded.
    SrpSessionBytes ClientProof(const SrpSessionBytes& a, const SrpSessionBytes& b,
                                const SrpSessionBytes& key) const {
        SrpSessionBytes n_hash = Sha1({modulus_bytes_});
        // Here g is hashed as its single byte 2, not padded as it is for k.
        SrpSessionBytes g_hash = Sha1({SrpSessionBytes{2}});
        for (size_t i = 0; i < n_hash.size(); ++i) n_hash[i] ^= g_hash[i];
        return Sha1({n_hash, Sha1({user_}), salt_, a, b, key});
    }

    // As a server with secret `b`: B.
    SrpSessionBytes ServerPublic(const Num& b) {
        // B = k·v + g^b mod N. Adding k·v ties the value to the password's verifier, and the
        // client has to subtract it again.
        Num kv, power, out;
        BN_mod_mul(kv.n, k_.n, v_.n, modulus_.n, ctx_);
        BN_mod_exp(power.n, generator_.n, b.n, modulus_.n, ctx_);
        BN_mod_add(out.n, kv.n, power.n, modulus_.n, ctx_);
        return out.Minimal();
    }
    // As a server: S = (A·v^u)^b.
    SrpSessionBytes ServerPremaster(const SrpSessionBytes& a_bytes, const SrpSessionBytes& b_bytes,
                                    const Num& b) {
        Num a(a_bytes), u(Scrambler(a_bytes, b_bytes)), d, s;
        // Builds v^u first, multiplies it by A, then raises the product to b. OpenSSL allows the
        // result of a modular multiplication to be one of its inputs, so d is reused.
        BN_mod_exp(d.n, v_.n, u.n, modulus_.n, ctx_);
        BN_mod_mul(d.n, a.n, d.n, modulus_.n, ctx_);
        BN_mod_exp(s.n, d.n, b.n, modulus_.n, ctx_);
        return s.Minimal();
    }
    // As a client with secret `a`: A.
    SrpSessionBytes ClientPublic(const Num& a) {
        Num out;
        BN_mod_exp(out.n, generator_.n, a.n, modulus_.n, ctx_);
        return out.Minimal();
    }
    // As a client: S = (B - k·v)^(a + u·x).
    SrpSessionBytes ClientPremaster(const SrpSessionBytes& a_bytes, const SrpSessionBytes& b_bytes,
                                    const Num& a) {
        Num b(b_bytes), u(Scrambler(a_bytes, b_bytes)), base, exponent, s;
        BN_mod_mul(base.n, k_.n, v_.n, modulus_.n, ctx_);
        // The modular subtraction keeps the base between 0 and N - 1 even when B is smaller than
        // k·v.
        BN_mod_sub(base.n, b.n, base.n, modulus_.n, ctx_);
        // The exponent a + u·x is computed in full and not reduced by N: exponents repeat with the
        // order of the group, not with its modulus, so such a reduction would give another key.
        BN_mul(exponent.n, u.n, x_.n, ctx_);
        BN_add(exponent.n, exponent.n, a.n);
        BN_mod_exp(s.n, base.n, exponent.n, modulus_.n, ctx_);
        return s.Minimal();
    }
    const SrpSessionBytes& modulus() const { return modulus_bytes_; }

private:
    SrpSessionBytes user_;
    SrpSessionBytes salt_;
    SrpSessionBytes modulus_bytes_;
    size_t width_ = 0;
    BN_CTX* ctx_ = BN_CTX_new();
    Num modulus_, generator_, k_, x_, v_;
};

// Fixed, because the session under test and the reference must hash the same salt to arrive at the
// same x.
const SrpSessionBytes kSalt = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const char kUser[] = "folder-id-bytes";
const char kPassword[] = "the folder key's secret";

// Brings a session to the point where it can make its public value. The parameters have to come
// before the password, which is refused without them. The session is passed in so that a test can
// use a derived class.
std::unique_ptr<SrpSession> Prepared(std::unique_ptr<SrpSession> session, const std::string& user,
                                     const std::string& password,
                                     const SrpSessionBytes& salt = kSalt) {
    const SrpGroup* group = GetSrpGroup(kSrpGroupIndex);
    EXPECT_NE(session, nullptr);
    // The checks above it do not stop the function, so a null session has to be turned away before
    // it is used.
    if (!session) return session;
    SrpSessionBytes u = Of(user), p = Of(password);
    EXPECT_EQ(session->SetUser(u.data(), u.size()), 0);
    EXPECT_EQ(session->SetParams(group->modulus, group->modulus_length, group->generator,
                                 group->generator_length, salt.data(), salt.size()),
              0);
    EXPECT_EQ(session->SetPassword(p.data(), p.size()), 0);
    return session;
}

std::unique_ptr<SrpSession> Prepared(SrpRole role, const std::string& user,
                                     const std::string& password) {
    return Prepared(SrpSession::Create(role), user, password);
}

struct Outcome {
    SrpSessionBytes client_key, server_key;
    bool server_accepts_client = false;
    bool client_accepts_server = false;
};

// Runs one exchange in the order of the protocol and notes which side accepted the other. Both
// ComputeKey calls must succeed even when the passwords differ: neither side can tell from the
// public value, and the mismatch first shows in the proof.
Outcome Exchange(const std::string& client_password, const std::string& server_password) {
    Outcome outcome;
    auto server = Prepared(SrpRole::kServer, kUser, server_password);
    SrpSessionBytes b_value, a_value, m1, m2;
    EXPECT_EQ(server->GeneratePublic(&b_value), 0);
    auto client = Prepared(SrpRole::kClient, kUser, client_password);
    EXPECT_EQ(client->GeneratePublic(&a_value), 0);
    EXPECT_EQ(client->ComputeKey(&outcome.client_key, b_value.data(), b_value.size()), 0);
    EXPECT_EQ(client->Respond(&m1), 0);
    EXPECT_EQ(server->ComputeKey(&outcome.server_key, a_value.data(), a_value.size()), 0);
    outcome.server_accepts_client = server->Verify(m1.data(), m1.size()) == 0;
    if (outcome.server_accepts_client) {
        EXPECT_EQ(server->Respond(&m2), 0);
        outcome.client_accepts_server = client->Verify(m2.data(), m2.size()) == 0;
    } else {
        // A server that has refused the client's proof must not give out its own.
        EXPECT_EQ(server->Respond(&m2), -1);
    }
    return outcome;
}

TEST(SrpSessionTest, GroupIsASafePrimeThatTwoGenerates) {
    const SrpGroup* group = GetSrpGroup(kSrpGroupIndex);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->generator_length, 1u);
    EXPECT_EQ(group->generator[0], 2);
    Num n(SrpSessionBytes(group->modulus, group->modulus + group->modulus_length));
    EXPECT_EQ(BN_num_bits(n.n), 1280);
    BN_CTX* ctx = BN_CTX_new();
    EXPECT_EQ(BN_check_prime(n.n, ctx, nullptr), 1);
    Num q, g, power;
    // N is odd, so shifting out its lowest bit gives q = (N - 1) / 2; N is a safe prime if q is
    // prime too.
    BN_rshift1(q.n, n.n);
    EXPECT_EQ(BN_check_prime(q.n, ctx, nullptr), 1);
    BN_set_word(g.n, 2);
    // The order of 2 divides 2q, so it is 1, 2, q or 2q. The number 2 is too small for the first
    // two, and a power other than 1 here rules out q.
    BN_mod_exp(power.n, g.n, q.n, n.n, ctx);
    EXPECT_FALSE(BN_is_one(power.n));  // order 2q: the whole group
    BN_CTX_free(ctx);
    // Compares pointers: a second call must return the same object and not build another.
    EXPECT_EQ(GetSrpGroup(kSrpGroupIndex), group);  // converted once
    for (int index : {-1, 0, 5, 7, 12, 13}) {
        EXPECT_EQ(GetSrpGroup(index), nullptr) << index;
    }
}

TEST(SrpSessionTest, SamePasswordGivesOneKeyAndBothProofsPass) {
    Outcome outcome = Exchange(kPassword, kPassword);
    EXPECT_EQ(outcome.client_key.size(), kSrpKeyLength);
    EXPECT_EQ(outcome.client_key, outcome.server_key);
    EXPECT_TRUE(outcome.server_accepts_client);
    EXPECT_TRUE(outcome.client_accepts_server);
    // Fresh secrets each time: the next exchange has another key.
    EXPECT_NE(Exchange(kPassword, kPassword).client_key, outcome.client_key);
}

TEST(SrpSessionTest, WrongPasswordFailsTheServersCheck) {
    Outcome outcome = Exchange("not the secret", kPassword);
    // Each side got a key without an error, and only comparing them, or the proofs made from them,
    // shows the difference.
    EXPECT_NE(outcome.client_key, outcome.server_key);
    EXPECT_FALSE(outcome.server_accepts_client);
}

TEST(SrpSessionTest, ClientMatchesTheFormulas) {
    Reference reference(kUser, kPassword, kSalt);
    Num b;
    // A fixed secret of 225 bits: 0x1234567 has 25 bits and is shifted up by 200. It is large
    // enough for g^b to wrap around the modulus many times, and it is the same on every run.
    BN_set_word(b.n, 0x1234567);
    BN_lshift(b.n, b.n, 200);
    SrpSessionBytes b_value = reference.ServerPublic(b);

    auto client = Prepared(SrpRole::kClient, kUser, kPassword);
    SrpSessionBytes a_value, key, m1;
    ASSERT_EQ(client->GeneratePublic(&a_value), 0);
    ASSERT_EQ(client->ComputeKey(&key, b_value.data(), b_value.size()), 0);
    // The reference takes the server's route to the secret, so the client's formula is checked
    // against a different one that has to meet it.
    SrpSessionBytes premaster = reference.ServerPremaster(a_value, b_value, b);
    EXPECT_EQ(key, Reference::Key(premaster));
    ASSERT_EQ(client->Respond(&m1), 0);
    EXPECT_EQ(m1, reference.ClientProof(a_value, b_value, key));

    // The server's proof is H(A, M1, key), built here by hand because no server session takes
    // part.
    SrpSessionBytes m2 = Sha1({a_value, m1, key});
    SrpSessionBytes wrong = m2;
    wrong[7] ^= 1;
    // The altered proof goes first on purpose: a refusal must leave the client able to accept the
    // right one afterwards.
    EXPECT_EQ(client->Verify(wrong.data(), wrong.size()), -1);
    EXPECT_EQ(client->Verify(m2.data(), m2.size()), 0);
}

// Drawn until A has fewer bytes than N, so the server must pad it for u.
TEST(SrpSessionTest, ServerMatchesTheFormulasWithAShortClientValue) {
    Reference reference(kUser, kPassword, kSalt);
    Num a;
    SrpSessionBytes a_value;
    // N fills its top byte from the highest bit, so A comes out a byte short about once in 128 to
    // 256 draws. With 20,000 tries a miss is next to impossible.
    for (int tries = 0; tries < 20000; ++tries) {
        BN_rand(a.n, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        a_value = reference.ClientPublic(a);
        if (a_value.size() < reference.modulus().size()) break;
    }
    ASSERT_LT(a_value.size(), reference.modulus().size());

    auto server = Prepared(SrpRole::kServer, kUser, kPassword);
    SrpSessionBytes b_value, key, m2;
    ASSERT_EQ(server->GeneratePublic(&b_value), 0);
    // Without padding the short A, the server would hash fewer bytes for u and arrive at another
    // key than the reference.
    ASSERT_EQ(server->ComputeKey(&key, a_value.data(), a_value.size()), 0);
    EXPECT_EQ(key, Reference::Key(reference.ClientPremaster(a_value, b_value, a)));
    SrpSessionBytes m1 = reference.ClientProof(a_value, b_value, key);
    ASSERT_EQ(server->Verify(m1.data(), m1.size()), 0);
    ASSERT_EQ(server->Respond(&m2), 0);
    EXPECT_EQ(m2, Sha1({a_value, m1, key}));
}

TEST(SrpSessionTest, ServerTakesTheShortProofOfOlderClients) {
    Reference reference(kUser, kPassword, kSalt);
    Num a;
    BN_set_word(a.n, 987654321);
    SrpSessionBytes a_value = reference.ClientPublic(a);
    auto server = Prepared(SrpRole::kServer, kUser, kPassword);
    SrpSessionBytes b_value, key, answer;
    ASSERT_EQ(server->GeneratePublic(&b_value), 0);
    ASSERT_EQ(server->ComputeKey(&key, a_value.data(), a_value.size()), 0);
    // This form hashes only B and the key. It is 20 bytes like the full proof, so its length does
    // not tell the two apart.
    SrpSessionBytes proof = Sha1({b_value, key});
    ASSERT_EQ(server->Verify(proof.data(), proof.size()), 0);
    ASSERT_EQ(server->Respond(&answer), 0);
    // The answer follows the form of the proof that was accepted: A and the key, without the
    // client's proof that the full form puts between them.
    EXPECT_EQ(answer, Sha1({a_value, key}));
}

TEST(SrpSessionTest, ProofsOfTheWrongLengthOrValueFail) {
    auto server = Prepared(SrpRole::kServer, kUser, kPassword);
    auto client = Prepared(SrpRole::kClient, kUser, kPassword);
    SrpSessionBytes a_value, b_value, key, m1;
    ASSERT_EQ(server->GeneratePublic(&b_value), 0);
    ASSERT_EQ(client->GeneratePublic(&a_value), 0);
    ASSERT_EQ(client->ComputeKey(&key, b_value.data(), b_value.size()), 0);
    ASSERT_EQ(client->Respond(&m1), 0);
    // Overwrites the client's key, which is no longer needed; the server must have a key before it
    // can judge a proof.
    ASSERT_EQ(server->ComputeKey(&key, a_value.data(), a_value.size()), 0);
    SrpSessionBytes longer = m1;
    longer.push_back(0);
    EXPECT_EQ(server->Verify(longer.data(), longer.size()), -1);
    EXPECT_EQ(server->Verify(m1.data(), m1.size() - 1), -1);
    // The length is right but there is no data, so a check of the length alone would go on to read
    // through the null pointer.
    EXPECT_EQ(server->Verify(nullptr, 20), -1);
    SrpSessionBytes flipped = m1;
    // Changes the top bit of the last byte, which a comparison that stopped early would miss.
    flipped[19] ^= 0x80;
    EXPECT_EQ(server->Verify(flipped.data(), flipped.size()), -1);
    EXPECT_EQ(client->Verify(m1.data(), m1.size() - 1), -1);
    SrpSessionBytes m2;
    EXPECT_EQ(server->Respond(&m2), -1);  // nothing accepted yet
    // Four refused proofs lie behind the server, and the right one must still be accepted.
    EXPECT_EQ(server->Verify(m1.data(), m1.size()), 0);
}

// With a first byte of 0 the number stays the same and only its length grows, which separates the
// check on length from the check on value.
SrpSessionBytes WithByte(uint8_t first, const SrpSessionBytes& rest) {
    SrpSessionBytes out{first};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

SrpSessionBytes Plus(const SrpSessionBytes& value, int add) {
    Num n(value);
    BN_add_word(n.n, add);
    return n.Minimal();
}

// If A is a multiple of N, the server's S = (A·v^u)^b is 0 whatever the password, so the key could
// be known without it. The small value 2 is accepted in both roles, which shows that it is zero
// modulo N and the range that count, not smallness.
TEST(SrpSessionTest, PeerValuesTheSafetyChecksRuleOutAreRefused) {
    const SrpGroup* group = GetSrpGroup(kSrpGroupIndex);
    const SrpSessionBytes modulus(group->modulus, group->modulus + group->modulus_length);
    const SrpSessionBytes zero_width(modulus.size(), 0);
    Num doubled(modulus);
    // N uses all 1,280 bits, so 2N needs 161 bytes: this case is longer than the modulus as well
    // as a multiple of it.
    BN_lshift1(doubled.n, doubled.n);
    const SrpSessionBytes twice = doubled.Minimal();
    struct Case {
        const char* name;
        SrpRole role;
        SrpSessionBytes value;
        int expected;
    } cases[] = {
        {"client B = 0", SrpRole::kClient, SrpSessionBytes{0}, -1},
        {"client B = 0 padded", SrpRole::kClient, zero_width, -1},
        {"client B empty", SrpRole::kClient, SrpSessionBytes(), -1},
        {"client B = N", SrpRole::kClient, modulus, -1},
        {"client B = N + 1", SrpRole::kClient, Plus(modulus, 1), -1},
        {"client B longer than N", SrpRole::kClient, WithByte(0, modulus), -1},
        {"client B = 2", SrpRole::kClient, SrpSessionBytes{2}, 0},
        {"server A = 0", SrpRole::kServer, SrpSessionBytes{0}, -1},
        {"server A = 0 padded", SrpRole::kServer, zero_width, -1},
        {"server A = N", SrpRole::kServer, modulus, -1},
        {"server A = 2N", SrpRole::kServer, twice, -1},
        {"server A longer than N", SrpRole::kServer,
         WithByte(1, SrpSessionBytes(modulus.size(), 0)), -1},
        {"server A = 2", SrpRole::kServer, SrpSessionBytes{2}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = Prepared(c.role, kUser, kPassword);
        SrpSessionBytes own, key;
        // The session's own value must exist first; without it ComputeKey would refuse for that
        // reason, and the cases expecting -1 would prove nothing.
        ASSERT_EQ(session->GeneratePublic(&own), 0);
        EXPECT_EQ(session->ComputeKey(&key, c.value.data(), c.value.size()), c.expected);
        SrpSessionBytes proof;
        if (c.expected != 0) {
            // A refused peer value leaves the session without a key, so it must not produce a
            // proof either.
            EXPECT_EQ(session->Respond(&proof), -1);
        }
    }
}

// Stands for a peer value that happens to hash to u = 0 with ours.
class FixedScramblerSession : public SrpSession {
public:
    FixedScramblerSession(SrpRole role, unsigned long u) : SrpSession(role), u_(u) {}

protected:
    // Only the computation of u is replaced; the checks on it and all that follows remain those of
    // the real session.
    int ComputeScrambler(BIGNUM* u) override { return BN_set_word(u, u_) == 1 ? 0 : -1; }

private:
    unsigned long u_;
};

// With u = 0 the factor v^u becomes 1 and the server's secret shrinks to A^b, in which the
// password has no part. The run with u = 1 shows that the refusal comes from the zero and not from
// the replaced method.
TEST(SrpSessionTest, ZeroScramblerIsRefused) {
    for (SrpRole role : {SrpRole::kClient, SrpRole::kServer}) {
        for (unsigned long u : {0ul, 1ul}) {
            SCOPED_TRACE(testing::Message()
                         << (role == SrpRole::kClient ? "client" : "server") << " u=" << u);
            auto session =
                Prepared(std::make_unique<FixedScramblerSession>(role, u), kUser, kPassword);
            SrpSessionBytes own, key;
            ASSERT_EQ(session->GeneratePublic(&own), 0);
            const SrpSessionBytes peer{0x05, 0x43, 0x21};
            EXPECT_EQ(session->ComputeKey(&key, peer.data(), peer.size()), u == 0 ? -1 : 0);
        }
    }
}

TEST(SrpSessionTest, ParametersAndOrderAreChecked) {
    const SrpGroup* group = GetSrpGroup(kSrpGroupIndex);
    const uint8_t g = 2;
    // 512 bits is the smallest modulus taken; 511 is refused.
    SrpSessionBytes small(64, 0xFF);
    SrpSessionBytes smaller(64, 0xFF);
    // Clears the highest bit, so the same 64 bytes now hold a 511-bit number.
    smaller[0] = 0x7F;
    // The 512-bit case has every bit set and is accepted, so SetParams checks the size of the
    // modulus and does not ask for a prime.
    struct Case {
        const char* name;
        const uint8_t* n;
        size_t n_length;
        const uint8_t* generator;
        size_t generator_length;
        const uint8_t* salt;
        size_t salt_length;
        int expected;
    } cases[] = {
        {"group", group->modulus, group->modulus_length, &g, 1, kSalt.data(), kSalt.size(), 0},
        {"512 bits", small.data(), small.size(), &g, 1, kSalt.data(), kSalt.size(), 0},
        {"511 bits", smaller.data(), smaller.size(), &g, 1, kSalt.data(), kSalt.size(), -1},
        {"no modulus", nullptr, 0, &g, 1, kSalt.data(), kSalt.size(), -1},
        {"no generator", group->modulus, group->modulus_length, nullptr, 0, kSalt.data(),
         kSalt.size(), -1},
        {"no salt", group->modulus, group->modulus_length, &g, 1, nullptr, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = SrpSession::Create(SrpRole::kServer);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->SetParams(c.n, c.n_length, c.generator, c.generator_length, c.salt,
                                     c.salt_length),
                  c.expected);
    }

    // A session without user or parameters, on which both calls must report an error instead of
    // working with numbers that are not there.
    auto early = SrpSession::Create(SrpRole::kClient);
    SrpSessionBytes out;
    const SrpSessionBytes p = Of(kPassword);
    EXPECT_EQ(early->SetPassword(p.data(), p.size()), -1);  // before the parameters
    EXPECT_EQ(early->GeneratePublic(&out), -1);
    auto client = Prepared(SrpRole::kClient, kUser, kPassword);
    // A peer value that would be accepted at the right time, so the refusal can only come from the
    // missing GeneratePublic call.
    const SrpSessionBytes two{2};
    EXPECT_EQ(client->ComputeKey(&out, two.data(), two.size()), -1);  // before its own value
    EXPECT_EQ(client->Respond(&out), -1);
}

TEST(SrpSessionTest, RandomBytesVary) {
    uint8_t first[32] = {}, second[32] = {};
    ASSERT_EQ(SrpRandomBytes(first, sizeof(first)), 0);
    ASSERT_EQ(SrpRandomBytes(second, sizeof(second)), 0);
    // Two honest draws of 32 bytes would be equal once in 2^256, so a match means that the source
    // repeats itself or left the buffers at zero.
    EXPECT_NE(std::memcmp(first, second, sizeof(first)), 0);
    // Called when random bytes have already been drawn, and must still report success.
    EXPECT_EQ(InitSrpLibrary(), 0);
}

}  // namespace
