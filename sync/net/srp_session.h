// The SRP-6a key exchange under the SRP connection encryption: one session
// per connection, in the client role (the side that sent the first handshake
// message) or the server role. Both peers know the password (a folder key's
// secret), so the server derives the verifier from it instead of looking one
// up. The exchange gives both sides the same 40-byte key and lets each prove
// to the other that it knows the password.
//
// Calling order. Server: Create, SetUser, SetParams (the group of
// kSrpGroupIndex and 16 fresh random salt bytes), SetPassword, GeneratePublic
// (B, sent); with the client's answer ComputeKey (A), Verify (M1), Respond
// (M2, sent). Client, once salt and B arrived: Create, SetUser, SetParams,
// SetPassword, GeneratePublic (A, sent), ComputeKey (B), Respond (M1, sent);
// with the server's answer Verify (M2).
//
// Every step returns 0 or -1; after -1 the session is unusable and the caller
// abandons the exchange. Numbers travel as big-endian bytes without leading
// zeros.
//
// Threads: a session belongs to one thread at a time. The process-wide parts
// (the group table and the random source's seeding) are made once under
// their own guard, so sessions on different threads need no outside lock.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A pre-computed group: the modulus N (a safe prime) and the generator g as
// big-endian bytes.
struct SrpGroup {
    const uint8_t* modulus = nullptr;
    size_t modulus_length = 0;
    const uint8_t* generator = nullptr;
    size_t generator_length = 0;
};

// The group every peer uses: a 1,280-bit modulus with generator 2.
constexpr int kSrpGroupIndex = 6;
// The session key and the proofs.
constexpr size_t kSrpKeyLength = 40;
constexpr size_t kSrpProofLength = 20;
// Moduli below this size are refused.
constexpr int kSrpMinModulusBits = 512;

// Once per process: seeds the random source. Later calls only report how the
// first one went (0 or -1).
int InitSrpLibrary();
// The group at `index` (0..12); null for an index out of range and for the
// entries this system does not keep (every one but kSrpGroupIndex).
const SrpGroup* GetSrpGroup(int index);
// Fills `buffer` from the cryptographic generator, seeding it first if
// needed; 0 or -1.
int SrpRandomBytes(uint8_t* buffer, size_t length);

enum class SrpRole { kClient, kServer };

class SrpSession {
public:
    // Null when memory runs out.
    static std::unique_ptr<SrpSession> Create(SrpRole role);
    // Wipes the secrets.
    virtual ~SrpSession();
    SrpSession(const SrpSession&) = delete;
    SrpSession& operator=(const SrpSession&) = delete;

    SrpRole role() const { return role_; }

    int SetUser(const uint8_t* user, size_t length);
    // Fails when any of the three is missing or N is under kSrpMinModulusBits.
    int SetParams(const uint8_t* modulus, size_t modulus_length, const uint8_t* generator,
                  size_t generator_length, const uint8_t* salt, size_t salt_length);
    int SetPassword(const uint8_t* password, size_t length);
    // Draws the secret exponent and gives the own public value (A or B).
    int GeneratePublic(std::vector<uint8_t>* public_value);
    // Takes the peer's public value and gives the 40-byte key K.
    int ComputeKey(std::vector<uint8_t>* key, const uint8_t* peer_public, size_t length);
    // The own proof: M1 for the client; for the server the answer chosen by
    // Verify, so the server calls Verify first.
    int Respond(std::vector<uint8_t>* proof);
    // Checks the peer's proof.
    int Verify(const uint8_t* proof, size_t length);

protected:
    explicit SrpSession(SrpRole role);
    // u = H(PAD(A) | PAD(B)). A hook only so that a test can make u zero.
    virtual int ComputeScrambler(BIGNUM* u);

private:
    bool Ready() const;
    int MakeMultiplier(BIGNUM* k);
    int ClientKey(const uint8_t* peer_public, size_t length);
    int ServerKey(const uint8_t* peer_public, size_t length);
    int FinishKey(const BIGNUM* premaster);
    // M1, which the server computes as its expectation.
    void ClientProof(uint8_t out[kSrpProofLength]) const;

    SrpRole role_;
    std::vector<uint8_t> user_;
    std::vector<uint8_t> salt_;
    std::vector<uint8_t> generator_bytes_;
    // H(N) XOR H(g) | H(I) | s: the start of M1.
    std::vector<uint8_t> proof_prefix_;
    // The values as they went on the wire: own minimal bytes, peer's as
    // received.
    std::vector<uint8_t> client_public_;
    std::vector<uint8_t> server_public_;
    uint8_t key_[kSrpKeyLength] = {};
    bool key_made_ = false;
    uint8_t client_proof_[kSrpProofLength] = {};
    bool client_proof_made_ = false;
    uint8_t answer_[kSrpProofLength] = {};
    bool answer_made_ = false;

    BN_CTX* numbers_ = nullptr;
    BN_MONT_CTX* montgomery_ = nullptr;
    BIGNUM* modulus_ = nullptr;
    BIGNUM* generator_ = nullptr;
    BIGNUM* verifier_ = nullptr;
    BIGNUM* password_ = nullptr;
    BIGNUM* public_ = nullptr;
    BIGNUM* secret_ = nullptr;
};
