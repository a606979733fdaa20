/*
 * Builds history events, numbers them from one process-wide atomic counter and converts them to
 * and from dictionaries. A new event takes its number as it is built; an event read back keeps its
 * stored number and pushes the counter past it, so numbers handed out later do not collide with
 * loaded ones. Folder and peer details are optional holders, written by ToDict only when set.
 */
#include "sync/core/sync_event.h"

#include <atomic>
#include <cstdlib>

#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"

namespace {
std::atomic<int64_t> g_next_id{1};

// Accepts an integer or decimal text, since ToDict writes the id as text. Parsing stops at the
// first non-digit, so "42x" gives 42; text with no leading number, a missing value or another kind
// gives 0.
uint64_t ReadFolderId(const BencEntity* value) {
    if (!value) return 0;
    if (value->IsInt()) return static_cast<uint64_t>(value->GetInt64());
    if (!value->IsString()) return 0;
    std::string text = value->GetText();
    char* end = nullptr;
    unsigned long long id = strtoull(text.c_str(), &end, 10);
    return end != text.c_str() ? id : 0;
}
}  // namespace

int64_t SyncEvent::TakeNextId() {
    return g_next_id.fetch_add(1);
}
void SyncEvent::ResetNextId() {
    g_next_id.store(1);
}
int64_t SyncEvent::PeekNextId() {
    return g_next_id.load();
}

void SyncEvent::NoteId(int64_t id) {
    int64_t next = g_next_id.load();
    // A failed exchange reloads next, so the test is repeated against the current counter and
    // never moves it back. With the counter at 5, id 9 sets it to 10 and id 3 changes nothing.
    while (id >= next && !g_next_id.compare_exchange_weak(next, id + 1)) {
    }
}

SyncEvent::SyncEvent(std::string text, int32_t kind, int64_t time, std::shared_ptr<FolderHolder> f,
                     std::shared_ptr<PeerHolder> p)
    : msg(std::move(text)),
      id(TakeNextId()),
      type(kind),
      timestamp(time),
      folder(std::move(f)),
      peer(std::move(p)) {}

SyncEvent::SyncEvent(const BencodedDict& dict) {
    msg = dict.GetText("msg");
    int64_t stored = dict.GetInt64("id", 0);
    if (stored == 0) {
        id = TakeNextId();
    } else {
        id = stored;
        NoteId(stored);
    }
    timestamp = dict.GetInt64("timestamp", 0);
    type = dict.GetInt("type", 0);
    if (const BencodedDict* f = dict.GetDict("folder")) {
        folder = std::make_shared<FolderHolder>();
        folder->id = ReadFolderId(f->Find("id"));
        folder->name = f->GetText("name");
    }
    if (const BencodedDict* p = dict.GetDict("peer")) {
        const BencEntity* raw = p->Find("id");
        size_t len = 0;
        const char* bytes = raw ? raw->GetStringBytes(&len) : nullptr;
        // Bytes past the first 20 are ignored. The holder is made only after this check, so a peer
        // read here has a full-size id.
        if (bytes && len >= PeerHolder::kIdSize) {
            peer = std::make_shared<PeerHolder>();
            peer->id = ByteVector(bytes, PeerHolder::kIdSize);
            peer->name = p->GetText("name");
        }
    }
}

void SyncEvent::ToDict(BencodedDict& dict, bool for_ui) const {
    dict.SetText("msg", msg.c_str());
    dict.SetInt64("id", id);
    dict.SetInt64("timestamp", timestamp);
    dict.SetInt("type", type);
    if (folder) {
        dict.AddDict("folder");
        BencodedDict* f = dict.GetDict("folder");
        f->SetText("id", std::to_string(folder->id).c_str());
        f->SetText("name", folder->name.c_str());
    }
    if (peer) {
        dict.AddDict("peer");
        BencodedDict* p = dict.GetDict("peer");
        // Use the raw form for anything to be read back: 20 bytes become 32 Base32 characters,
        // which would pass the constructor's length check and be cut to the wrong 20 bytes.
        if (for_ui) {
            p->SetText("id", Base32Encode(peer->id).c_str());
        } else {
            p->SetByteVector("id", peer->id);
        }
        p->SetText("name", peer->name.c_str());
    }
}
