// Small helpers the access-list files share: byte strings as log objects and
// certificates as DER.
#pragma once

#include "sync/crypto/x509_certificate.h"
#include "sync/util/byte_vector.h"

namespace acl_text {

// A byte string for the "%O" conversion.
inline const StringSerializable* Obj(const ByteVector& bytes) {
    return &bytes;
}

// The certificate's DER encoding; empty when it has none.
inline ByteVector DerOf(const X509SyncCertificate& certificate) {
    SerializedEntity der = certificate.Serialize();
    return der.status == 0 ? ByteVector(der.data(), der.size()) : ByteVector();
}

}  // namespace acl_text
