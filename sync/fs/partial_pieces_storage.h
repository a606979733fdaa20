// The records of partly downloaded pieces that a folder keeps between
// transfers. The torrent engine above the file layer fills it in; until then
// a folder's controller holds the null storage, which keeps no record.
//
// Threads: core message thread (under the core lock).
#pragma once

class PartialPiecesStorage {
public:
    virtual ~PartialPiecesStorage() = default;
    // Drops the records that no transfer can use any more.
    virtual void UnloadOutdated() = 0;
};

class NullPartialPiecesStorage : public PartialPiecesStorage {
public:
    // No record is kept, so none is outdated.
    void UnloadOutdated() override {}
};
