// The digests a folder uses, each by its purpose: a folder key hands out one
// factory per purpose so that folders of the newest secret family can move
// most of them to SHA-256 while every other folder keeps SHA-1.
//
// Purposes: 0 folder tree hashes, 2 piece and info hashes of file contents,
// 3 the check of a file's transfer metadata against its entry, 4 the info hash
// of file entries and the availability file, 5 the public-key proof of a
// read-only secret, 6 the path hash of synced-files records; 1 has no user.
//
// Stateless; any thread. Each call returns a new single-use digest object.
#pragma once

#include <memory>

#include "sync/util/digest/base_hash.h"

class HashProvider {
public:
    virtual ~HashProvider() = default;
    virtual std::unique_ptr<BaseHash> CreateHash0() const { return CreateSha1(); }
    virtual std::unique_ptr<BaseHash> CreateHash1() const { return CreateSha1(); }
    virtual std::unique_ptr<BaseHash> CreateHash2() const { return CreateSha1(); }
    virtual std::unique_ptr<BaseHash> CreateHash3() const { return CreateSha1(); }
    virtual std::unique_ptr<BaseHash> CreateHash4() const { return CreateSha1(); }
    virtual std::unique_ptr<BaseHash> CreateHash5() const { return CreateSha1(); }
    virtual std::unique_ptr<BaseHash> CreateHash6() const { return CreateSha1(); }
};
