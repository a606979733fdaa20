// Throughput of the digests and AES counter mode on the transfer path, and
// Ed25519 signing and verification rates, each beside OpenSSL's own EVP calls
// on the same machine so that the two can be compared run by run. SHA-1 over
// a large buffer is also set beside `openssl dgst -sha1` over the same bytes
// in a file, timed in the same iteration.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/crypto/aes.h"
#include "sync/crypto/ed25519.h"
#include "sync/crypto/ed25519_arithmetic.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/digest/sha3.h"

namespace {

// Byte i is the low 8 bits of i * 131 + 7, so the buffer starts 7, 138, 13 (269 - 256) and is the
// same in every run. A shorter buffer is a prefix of a longer one, which the key and IV below use.
std::vector<uint8_t> Filled(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

// The key takes bytes 0 to 15 of the pattern and the IV bytes 16 to 31, so the two differ. The
// 16-byte key matches the EVP_aes_128_ctr cipher used on the OpenSSL side.
const ByteVector kKey(Filled(16).data(), 16);
const ByteVector kIv(Filled(32).data() + 16, 16);

// A new hash object is made for every buffer, so its creation is part of the measured time and
// weighs more at 1024 bytes than at 16384.
void BM_Sha1(benchmark::State& state) {
    const auto data = Filled(state.range(0));
    for (auto _ : state) {
        auto sha = CreateSha1();
        sha->Update(data.data(), data.size());
        benchmark::DoNotOptimize(sha->Final());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSslSha1(benchmark::State& state) {
    const auto data = Filled(state.range(0));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Fetched once before the loop, so that looking up the algorithm is not timed with the
    // hashing.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    uint8_t digest[20];
    for (auto _ : state) {
        // A finished context takes no more data until it is initialised again, so this has to run
        // for every buffer.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(md);
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Our SHA-1, OpenSSL's SHA-1 called here and `openssl dgst -sha1` reading the
// same bytes from a file (in the page cache after the first pass), one after
// the other in every iteration so that all three see the same machine. The
// iteration's time is ours; the counters give the others and the ratios
// (above 1: ours is faster).
void BM_Sha1BesideOpenSsl(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const auto data = Filled(size);
    bench::TempDir dir;
    const std::string path = dir.Path() + "/data";
    bench::WriteWholeFile(path, data.data(), data.size());
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    double ours = 0, in_process = 0, tool = 0;
    // This run is in none of the totals; it keeps the first reading of the file out of the tool's
    // time.
    bench::RunOpensslSha1({path});
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // The temporary hash object lives until the end of this statement, so the chained calls
        // are valid, and its creation counts towards our time.
        ByteVector digest = CreateSha1()->Update(data.data(), data.size()).Final();
        benchmark::DoNotOptimize(digest.data());
        const double mine = bench::SecondsSince(start);
        ours += mine;
        // The benchmark is registered with manual time, so only this value becomes the iteration's
        // time and the two references below stay out of it.
        state.SetIterationTime(mine);

        start = std::chrono::steady_clock::now();
        uint8_t reference[20];
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, reference, nullptr);
        benchmark::DoNotOptimize(reference);
        in_process += bench::SecondsSince(start);
        // Compared after the second clock reading and before the third start, so the check is
        // charged to no side.
        if (memcmp(reference, digest.data(), 20) != 0) state.SkipWithError("digests differ");

        start = std::chrono::steady_clock::now();
        // Here the time covers starting the program and reading the file as well as hashing.
        bench::RunOpensslSha1({path});
        tool += bench::SecondsSince(start);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    // Every side hashes the same number of bytes, so the ratio of rates is the inverse ratio of
    // times: 0.30 s for OpenSSL against 0.20 s for ours gives 1.5. The MB in the counters are
    // 1,000,000 bytes.
    const double bytes = static_cast<double>(size) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["openssl_inproc_MB/s"] = bytes / in_process / 1e6;
    state.counters["openssl_dgst_MB/s"] = bytes / tool / 1e6;
    state.counters["vs_inproc"] = in_process / ours;
    state.counters["vs_dgst"] = tool / ours;
}

void BM_Keccak256(benchmark::State& state) {
    const auto data = Filled(state.range(0));
    for (auto _ : state) {
        Sha3 sha;
        sha.Update(data.data(), data.size());
        benchmark::DoNotOptimize(sha.Final());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_AesCtr(benchmark::State& state) {
    auto data = Filled(state.range(0));
    uint64_t offset = 0;
    for (auto _ : state) {
        AesCtrCrypt(data.data(), data.size(), kKey, offset, kIv);
        // Each call carries on in the key stream where the last one ended: with 16384-byte buffers
        // the third call starts at offset 32768.
        offset += data.size();
        // Makes the compiler treat the buffer as read, so that the writes into it cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// As `openssl speed -evp aes-128-ctr` measures it: keyed once, then updates.
void BM_OpenSslAesCtr(benchmark::State& state) {
    auto data = Filled(state.range(0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey.data(), kIv.data());
    int written = 0;
    for (auto _ : state) {
        // Encrypts in place. Counter mode gives as many bytes as it takes, so the buffer needs no
        // spare room and no final call follows; the context keeps its counter from one update to
        // the next.
        EVP_EncryptUpdate(ctx, data.data(), &written, data.data(), static_cast<int>(data.size()));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// OpenSSL keyed anew for every buffer, as each counter-mode call here is.
void BM_OpenSslAesCtrKeyedPerCall(benchmark::State& state) {
    auto data = Filled(state.range(0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    for (auto _ : state) {
        // Setting the IV again also puts the counter back to the start, so every buffer meets the
        // same key stream and each second pass restores the original bytes.
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey.data(), kIv.data());
        EVP_EncryptUpdate(ctx, data.data(), &written, data.data(), static_cast<int>(data.size()));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Inputs shared by the Ed25519 benchmarks. The seed and message are initialised before the
// constructor body runs; the body must make the public key first, because signing takes it. The
// signature is ready on construction, so the verify benchmarks need not sign.
struct Ed25519Fixture {
    std::vector<uint8_t> seed = Filled(32);
    std::vector<uint8_t> message = Filled(100);
    uint8_t publicKey[32];
    uint8_t keyPair[64];
    uint8_t signature[64];
    Ed25519Fixture() {
        Ed25519CreateKeyPair(seed.data(), seed.size(), publicKey, keyPair);
        ed25519_sign_message(message.data(), message.size(), seed.data(), publicKey, signature);
    }
};

void BM_Ed25519SignPrimitive(benchmark::State& state) {
    Ed25519Fixture f;
    for (auto _ : state) {
        // Takes the seed and the public key already made, so deriving the public half is not asked
        // of this call.
        ed25519_sign_message(f.message.data(), f.message.size(), f.seed.data(), f.publicKey,
                             f.signature);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The key-pair form also derives the public half to check it.
void BM_Ed25519SignKeyPair(benchmark::State& state) {
    Ed25519Fixture f;
    for (auto _ : state) {
        Ed25519Sign(f.message.data(), f.message.size(), f.keyPair, f.signature);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519Verify(benchmark::State& state) {
    Ed25519Fixture f;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Ed25519Verify(f.message.data(), f.message.size(), f.signature, f.publicKey));
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenSslEd25519Sign(benchmark::State& state) {
    Ed25519Fixture f;
    // OpenSSL's raw private key for Ed25519 is the 32-byte seed, not the 64-byte key pair. The key
    // object is built once, outside the timing.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, f.seed.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        // Goes in as the room in the signature buffer and comes back as the length written, so it
        // is set anew each time.
        size_t length = 64;
        // The digest argument must be null, as Ed25519 does its own hashing, and OpenSSL offers it
        // only through the one-shot EVP_DigestSign.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, f.signature, &length, f.message.data(), f.message.size());
        benchmark::ClobberMemory();
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    state.SetItemsProcessed(state.iterations());
}

// Checks the signature that the fixture made with our code, so both verify benchmarks work on the
// same message, signature and public key.
void BM_OpenSslEd25519Verify(benchmark::State& state) {
    Ed25519Fixture f;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.publicKey, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
        benchmark::DoNotOptimize(
            EVP_DigestVerify(ctx, f.signature, 64, f.message.data(), f.message.size()));
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Sha1)->Arg(1024)->Arg(16384);
BENCHMARK(BM_OpenSslSha1)->Arg(1024)->Arg(16384);
// 256 << 20 is 268,435,456 bytes, enough for the tool's start-up to weigh little beside its
// hashing. Without manual time the reported figure would include both references.
BENCHMARK(BM_Sha1BesideOpenSsl)->Arg(256 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keccak256)->Arg(16384);
BENCHMARK(BM_AesCtr)->Arg(1024)->Arg(16384);
BENCHMARK(BM_OpenSslAesCtr)->Arg(1024)->Arg(16384);
BENCHMARK(BM_OpenSslAesCtrKeyedPerCall)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Ed25519SignPrimitive);
BENCHMARK(BM_Ed25519SignKeyPair);
BENCHMARK(BM_OpenSslEd25519Sign);
BENCHMARK(BM_Ed25519Verify);
BENCHMARK(BM_OpenSslEd25519Verify);
