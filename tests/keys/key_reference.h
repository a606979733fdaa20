// Reference computations for the key tests, made without the code under test:
// digests and Ed25519 through OpenSSL's own interfaces, Keccak-256 by a plain
// textbook sponge, certificates built with OpenSSL directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/byte_vector.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace keyref {

ByteVector Bytes(size_t count, uint8_t first);
ByteVector Concat(const ByteVector& a, const ByteVector& b);
ByteVector Cut(const ByteVector& bytes, size_t count);
ByteVector FromText(const std::string& text);

ByteVector Sha1(const ByteVector& bytes);
ByteVector Sha256(const ByteVector& bytes);
// Keccak-256 as submitted to the SHA-3 competition (padding byte 0x01).
ByteVector Keccak256(const ByteVector& bytes);
// The Ed25519 public key of a seed that is zero-extended to 32 bytes.
ByteVector Ed25519Public(const ByteVector& seed);
bool Ed25519Verify(const ByteVector& public_key, const ByteVector& message,
                   const ByteVector& signature);
// RFC 4648 Base32 without padding, and standard Base64 with padding.
std::string Base32(const ByteVector& bytes);
std::string Base64(const ByteVector& bytes);
std::string LowerHex(const ByteVector& bytes);

// A 2048-bit RSA key, owned by the caller (EVP_PKEY_free).
EVP_PKEY* NewRsaKey();
// The public half of a PKCS #1 RSAPrivateKey DER, as PKCS #1 RSAPublicKey DER.
ByteVector RsaPublicOfPrivate(const ByteVector& private_der);
// A certificate in DER whose subject's commonName is `common_name`, holding
// `subject_key` and signed by `issuer_key` under `issuer_name` (self-signed when
// the two keys are the same).
ByteVector MakeCertificate(EVP_PKEY* subject_key, const std::string& common_name,
                           EVP_PKEY* issuer_key, const std::string& issuer_name, bool ca);
// An EVP_PKEY of a PKCS #1 RSAPublicKey DER; caller frees.
EVP_PKEY* RsaPublicKey(const ByteVector& public_der);

}  // namespace keyref
