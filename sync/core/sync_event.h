// One entry of the user-visible event history: a localised text, its number,
// kind and Unix time, and the folder and device it concerns. Its dictionary
// form is the stored form in "history.dat" and, with the device id as Base32,
// what the user interface shows.
//
// Threads: a value; the id counter is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/byte_vector.h"

class BencodedDict;

class SyncEvent {
public:
    enum Type : int32_t { kInfo = 0, kWarning = 1, kError = 2, kFileChange = 3 };

    struct FolderHolder {
        uint64_t id = 0;
        std::string name;
    };
    struct PeerHolder {
        static constexpr size_t kIdSize = 20;
        ByteVector id;
        std::string name;
    };

    SyncEvent(std::string msg, int32_t type, int64_t timestamp,
              std::shared_ptr<FolderHolder> folder, std::shared_ptr<PeerHolder> peer);
    // From the stored form. A missing or zero "id" takes the next number; a
    // larger one moves the counter past it. A "peer" whose "id" is not a
    // string of at least 20 bytes is dropped.
    explicit SyncEvent(const BencodedDict& dict);

    // Adds "msg", "id", "timestamp", "type", then "folder" and "peer" when
    // present; the peer id as raw bytes, or as Base32 text for the interface.
    void ToDict(BencodedDict& dict, bool for_ui) const;

    // The process-wide counter: the next number to hand out.
    static int64_t TakeNextId();
    static void ResetNextId();
    static int64_t PeekNextId();
    // Moves the counter past the id when it is at or beyond it.
    static void NoteId(int64_t id);

    std::string msg;
    int64_t id = 0;
    int32_t type = kInfo;
    int64_t timestamp = 0;
    std::shared_ptr<FolderHolder> folder;
    std::shared_ptr<PeerHolder> peer;
};
