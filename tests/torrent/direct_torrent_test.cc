// The whole-file transfer over an in-process tunnel: a seeding side that
// read the file sends it as one message after the receiver's login, the
// receiver gathers it, verifies it on the worker pool and hands it to the
// files controller; every way the message can be wrong ends the transfer
// with its file error and nothing handed over.
#include "sync/torrent/direct_torrent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/peer_wire.h"
#include "sync/torrent/torrent_controller_impl.h"
#include "sync/torrent/transfer_stream_opener.h"
#include "sync/util/benc_entity.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/fs/log_lines.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

using tunneltest::InProcTunnels;
using tunneltest::TestCore;

constexpr uint64_t kPieceLength = 4096;
constexpr size_t kLoginHeader = PeerWire::kIdentLength + 4;
constexpr const char* kOldContent = "the version held before";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ByteVector BE32(uint64_t value) {
    ByteVector out(4);
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
    return out;
}

ByteVector Concat(std::initializer_list<ByteVector> parts) {
    ByteVector out;
    for (const ByteVector& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The first version's message: M, N, the metadata, the file.
ByteVector MessageV1(const ByteVector& metadata, const ByteVector& file, uint64_t file_field) {
    return Concat({BE32(metadata.size()), BE32(file_field), metadata, file});
}

// The second version's message: L and the dictionary.
ByteVector MessageV2(const BencodedDict& dict) {
    const ByteVector body = BencEntity::SerializeToByteVector(dict);
    return Concat({BE32(body.size()), body});
}

void Send(TunnelledSocket& stream, const ByteVector& bytes) {
    ArenaSpan span = stream.AllocateSpan(bytes.size());
    ASSERT_GE(span.size(), bytes.size());
    std::memcpy(span.data(), bytes.data(), bytes.size());
    stream.Send(std::move(span));
}

// Opens the receiver's streams through tunnel `a`.
class TunnelOpener final : public TransferStreamOpener {
public:
    TunnelOpener(TestCore& core, InProcTunnels& tunnels) : core_(core), tunnels_(tunnels) {}
    std::shared_ptr<TunnelledSocket> MakeStream() override {
        return std::make_shared<TunnelledSocket>(core_.config, core_.context);
    }
    bool OpenTunneledConnection(const PeerID&,
                                const std::shared_ptr<TunnelledSocket>& stream) override {
        return refuse ? false : tunnels_.a->OpenStream(stream);
    }
    bool refuse = false;

private:
    TestCore& core_;
    InProcTunnels& tunnels_;
};

// The far end of a receiver's stream: it reads the login as the folder
// does, then either hands the stream to a seeding transfer or keeps it for
// the test to write to.
class FarEnd final : public TunnelledSocket::Listener {
public:
    void OnDataReceived(TunnelledSocket* stream) override {
        if (login_read) return;
        BufferQueue& queue = stream->received();
        if (queue.size() < kLoginHeader) return;
        uint8_t header[kLoginHeader];
        queue.Peek(header, sizeof header);
        const uint32_t length = (uint32_t{header[20]} << 24) | (uint32_t{header[21]} << 16) |
                                (uint32_t{header[22]} << 8) | header[23];
        if (queue.size() < kLoginHeader + length) return;
        ident = PeerWire::ReadIdent(header);
        queue.Skip(kLoginHeader);
        ByteVector body(length);
        queue.Read(body.data(), length);
        BencodedDict dict;
        const uint8_t* begin = body.data();
        ASSERT_TRUE(BencEntity::Parse(begin, &dict, begin + body.size()));
        login_path = dict.GetText("f");
        login_hash = dict.GetByteVector("i");
        has_sig = dict.Find("sig") != nullptr;
        login_peer = dict.GetByteVector("p");
        login_share = dict.GetByteVector("s");
        login_read = true;
        stream->SetListener(nullptr);
        if (on_login) on_login();
    }
    void OnStateChanged(TunnelledSocket*) override {}

    std::shared_ptr<TunnelledSocket> stream;
    bool login_read = false;
    PeerWire::Ident ident = PeerWire::Ident::kUnknown;
    std::string login_path;
    ByteVector login_hash;
    bool has_sig = false;
    ByteVector login_peer;
    ByteVector login_share;
    std::function<void()> on_login;
};

class DirectTorrentTest : public TorrentTest {
protected:
    void SetUp() override {
        TorrentTest::SetUp();
        StartDiskPool();
        work_queue_ = core_.pool->RegisterCompletionQueue([] {});
        core_.pool->SetDefaultCompletionQueue(static_cast<int32_t>(work_queue_));
        pools_->worker_pool = core_.pool;
        std::weak_ptr<ZuveZoruzedOruruv> thread = core_.thread;
        pools_->post = [thread](std::function<void()> call) {
            auto live = thread.lock();
            return live && live->Post(std::move(call));
        };
        std::string text(10000, '\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 131 + 7) % 251);
        content_ = text;
        built_ = BuildFile(key_, content_, kPieceLength);
        tunnels_.b->SetIncomingStreamCallback(
            [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                far_.stream = stream;
                stream->SetListener(&far_);
                far_.OnDataReceived(stream.get());
            });
    }
    void TearDown() override {
        kept_->jobs.clear();
        for (auto& torrent : torrents_) torrent->Remove("test over");
        Settle([&] {
            for (auto& torrent : torrents_)
                if (torrent->GetFsRefs() != 0) return false;
            return true;
        });
        torrents_.clear();
        entries_.clear();
        if (far_.stream) far_.stream->Close();
        far_.stream.reset();
        tunnels_.Release();
        core_.pool->UnregisterCompletionQueue(work_queue_);
        TorrentTest::TearDown();
    }

    bool Settle(const std::function<bool()>& done) {
        return core_.RunUntil(
            [&] {
                disk_->ProcessCompleted(queue_);
                core_.pool->ProcessCompleted(work_queue_);
                return done();
            },
            std::chrono::milliseconds(20000));
    }

    SyncFileEntry& NewEntry(const std::string& name, const ByteVector& hash, int64_t size,
                            uint64_t pieces) {
        entries_.push_back(MakeEntry(name, hash, static_cast<uint32_t>(pieces), size));
        return *entries_.back();
    }
    template <typename Kind>
    std::shared_ptr<Kind> Make(SyncFileEntry& entry) {
        auto torrent = std::make_shared<Kind>(settings_, memory_);
        torrent->SetHashRequired(!entry.GetFileHash().IsEmpty());
        torrent->Init(entry, controller_, nullptr, folder_);
        torrents_.push_back(torrent);
        return torrent;
    }
    // A receiver of the built file connected to the far end, its login read.
    template <typename Kind>
    std::shared_ptr<Kind> Receiver() {
        WriteOldVersion();
        SyncFileEntry& entry = NewEntry("dir/in.bin", built_.hash,
                                        static_cast<int64_t>(content_.size()), built_.pieces);
        auto receiver = Make<Kind>(entry);
        receiver->StartLoading();
        PeerWirePeer peer;
        peer.id.bytes[0] = 0x30;
        peer.speed = speed_;
        EXPECT_TRUE(receiver->ConnectPeer(peer, opener_));
        EXPECT_TRUE(Settle([&] { return far_.login_read; }));
        return receiver;
    }
    // The version this device still has stays as it is until the new one
    // is verified.
    void WriteOldVersion() {
        MakeParents(root_ + "/dir/in.bin");
        Write(root_ + "/dir/in.bin", kOldContent);
    }
    // A seeding side of the built file, present on disk at `name`.
    template <typename Kind>
    std::shared_ptr<Kind> Seeder(const std::string& name, bool with_hash = true) {
        Write(root_ + "/" + name, content_);
        SyncFileEntry& entry = NewEntry(name, with_hash ? built_.hash : ByteVector(),
                                        static_cast<int64_t>(content_.size()), built_.pieces);
        MakeLocal(entry);
        auto seeder = Make<Kind>(entry);
        if (with_hash) seeder->SetMetadata(built_.metadata);
        seeder->OnMetadataLoaded();
        EXPECT_EQ(seeder->GetStateValue(), BaseTorrentFile::SEED);
        return seeder;
    }
    // The far end hands the receiver's stream to the seeder.
    void HandTo(const std::shared_ptr<DirectTorrent>& seeder) {
        far_.on_login = [this, seeder] {
            PeerWirePeer peer;
            peer.id.bytes[0] = 0x20;
            EXPECT_TRUE(seeder->OnIncomingConnection(peer, far_.stream));
        };
    }
    // Waits for the receiver's end: a file error, or the hand-over.
    bool AwaitEnd(const std::shared_ptr<DirectTorrent>& receiver) {
        return Settle([&] { return receiver->IsRemoved() || receiver->GetFileError() != nullptr; });
    }
    // Nothing was handed to the files controller, nothing written.
    void ExpectNothingHandedOver(const std::shared_ptr<DirectTorrent>& receiver) {
        EXPECT_TRUE(kept_->jobs.empty());
        EXPECT_FALSE(receiver->IsRemoved() &&
                     receiver->GetStateValue() == BaseTorrentFile::POST_DOWNLOAD_WORK);
        EXPECT_EQ(ReadAll(root_ + "/dir/in.bin"), kOldContent);
    }
    // The receiver ended with the kind of file error; the folder heard of
    // the error, and of the closed stream with the reason unless the whole
    // message was in before it was found wrong.
    void ExpectFailure(const std::shared_ptr<DirectTorrent>& receiver, int32_t kind,
                       const std::string& reason, bool told = true) {
        ASSERT_NE(receiver->GetFileError(), nullptr) << reason;
        EXPECT_EQ(receiver->GetFileError()->GetKind(), kind) << reason;
        // The name the folder's "Error downloading file" line and history
        // event show.
        EXPECT_EQ(receiver->GetErrorName(), BaseFileEntryError::GetErrorName(kind)) << reason;
        if (kind == ERROR_NO_ERROR || kind == ERROR_BAD_FILE_HASH) {
            EXPECT_NE(receiver->GetFileError()->GetCode(), 0);
        }
        EXPECT_EQ(receiver->GetStreamCount(), 0u);
        ASSERT_TRUE(Settle([&] { return !folder_->changes.empty() && !folder_->errors.empty(); }))
            << reason;
        const RecordingFolder::ConnectionChange& change = folder_->changes.back();
        EXPECT_TRUE(change.closed);
        if (told) {
            EXPECT_EQ(change.reason, reason);
            EXPECT_TRUE(change.failed) << reason;
        } else {
            EXPECT_EQ(change.reason, "all data received");
        }
        ExpectNothingHandedOver(receiver);
    }

    void RunUnhashedPair(std::shared_ptr<DirectTorrent_v2>* seeder,
                         std::shared_ptr<DirectTorrent_v2>* receiver,
                         const std::function<void()>& watch);

    std::string content_;
    BuiltFile built_;
    TestCore core_;
    InProcTunnels tunnels_{core_};
    TunnelOpener opener_{core_, tunnels_};
    FarEnd far_;
    uint32_t work_queue_ = 0;
    std::shared_ptr<DirectTransferMemory> memory_ = std::make_shared<DirectTransferMemory>();
    std::shared_ptr<SpeedCounter> speed_ = std::make_shared<SpeedCounter>(true);
    std::vector<std::unique_ptr<SyncFileEntry>> entries_;
    std::vector<std::shared_ptr<BaseTorrentFile>> torrents_;
};

// ---------------------------------------------------------------------------
// Whole transfers

TEST_F(DirectTorrentTest, TheFirstVersionCarriesTheFileToTheFilesController) {
    // The transfer's lines of its ordinary course are per-file lines.
    const LogCategoryLines lines(LOG_FS | LOG_DETAIL3);
    auto seeder = Seeder<DirectTorrent>("src.bin");
    HandTo(seeder);
    auto receiver = Receiver<DirectTorrent>();
    EXPECT_EQ(far_.ident, PeerWire::Ident::kV3);
    EXPECT_EQ(far_.login_path, "dir/in.bin");
    EXPECT_EQ(far_.login_hash, built_.hash);
    EXPECT_TRUE(far_.has_sig);
    EXPECT_EQ(far_.login_peer.size(), PeerID::kSize);
    EXPECT_EQ(far_.login_share, key_->GetId());
    ASSERT_TRUE(AwaitEnd(receiver));
    EXPECT_EQ(receiver->GetFileError(), nullptr);
    EXPECT_EQ(receiver->GetStateValue(), BaseTorrentFile::POST_DOWNLOAD_WORK);
    ASSERT_NE(receiver->GetMemoryBuffer(), nullptr);
    EXPECT_TRUE(*receiver->GetMemoryBuffer() == built_.content);
    // The post-download job holds the transfer while it writes the file.
    ASSERT_EQ(kept_->jobs.size(), 1u);
    EXPECT_EQ(receiver->GetFsRefs(), 1);
    EXPECT_EQ(receiver->GetMemoryCounted(),
              DirectTorrent::kHeaderSize + 2 * built_.metadata.size() + content_.size());
    EXPECT_EQ(memory_->GetHeld(), receiver->GetMemoryCounted());
    // The folder's meter took the file once each way.
    EXPECT_EQ(folder_->downloaded, content_.size());
    EXPECT_EQ(folder_->uploaded, content_.size());
    // Both sides counted the traffic in the peer's meter.
    EXPECT_GE(speed_->GetPendingDown(), static_cast<int64_t>(content_.size()));
    // The receiver closed its stream: the seeding side goes too.
    ASSERT_TRUE(Settle([&] { return seeder->IsRemoved(); }));
    EXPECT_TRUE(LogHasLine("removing direct torrent for file: work complete"));
    kept_->jobs.clear();
    torrents_.clear();
    receiver.reset();
    seeder.reset();
    EXPECT_EQ(memory_->GetHeld(), 0u);
}

TEST_F(DirectTorrentTest, TheSecondVersionCarriesTheFileAndItsMetadata) {
    auto seeder = Seeder<DirectTorrent_v2>("src.bin");
    HandTo(seeder);
    auto receiver = Receiver<DirectTorrent_v2>();
    ASSERT_TRUE(AwaitEnd(receiver));
    EXPECT_EQ(receiver->GetFileError(), nullptr);
    EXPECT_EQ(receiver->GetStateValue(), BaseTorrentFile::POST_DOWNLOAD_WORK);
    ASSERT_NE(receiver->GetMemoryBuffer(), nullptr);
    EXPECT_TRUE(*receiver->GetMemoryBuffer() == built_.content);
    EXPECT_TRUE(receiver->GetMetadata() == built_.metadata);
    EXPECT_EQ(kept_->jobs.size(), 1u);
    EXPECT_EQ(receiver->GetMemoryCounted(), 4 + receiver->GetPayloadLength());
}

// Both sides know a version without a hash, cut as the settings cut it: the
// sender hashes the file and sends the entry it made. Until the sender
// stored its new entry and the receiver inserted the one it got (one
// files-controller job each), `watch` runs on the core thread at every pass.
void DirectTorrentTest::RunUnhashedPair(std::shared_ptr<DirectTorrent_v2>* seeder_out,
                                        std::shared_ptr<DirectTorrent_v2>* receiver_out,
                                        const std::function<void()>& watch) {
    const uint64_t piece = CalcPieceLengthFor(settings_.get(), content_.size());
    const uint64_t pieces = (content_.size() + piece - 1) / piece;
    Write(root_ + "/src.bin", content_);
    SyncFileEntry& own =
        NewEntry("src.bin", ByteVector(), static_cast<int64_t>(content_.size()), pieces);
    own.SetOwner(*key_);
    own.SetMTime(own.GetTime());
    MakeLocal(own);
    auto seeder = Make<DirectTorrent_v2>(own);
    *seeder_out = seeder;
    seeder->SetHashRequired(true);
    seeder->StartLoading();
    HandTo(seeder);
    SyncFileEntry& entry =
        NewEntry("dir/in.bin", ByteVector(), static_cast<int64_t>(content_.size()), pieces);
    auto receiver = Make<DirectTorrent_v2>(entry);
    *receiver_out = receiver;
    receiver->SetHashRequired(true);
    receiver->StartLoading();
    PeerWirePeer peer;
    peer.id.bytes[0] = 0x30;
    ASSERT_TRUE(receiver->ConnectPeer(peer, opener_));
    ASSERT_TRUE(Settle([&] {
        if (watch) watch();
        return kept_->jobs.size() == 2;
    }));
}

TEST_F(DirectTorrentTest, ASenderThatHashesTheFileItselfSendsTheEntryItMade) {
    std::shared_ptr<DirectTorrent_v2> seeder;
    std::shared_ptr<DirectTorrent_v2> receiver;
    ASSERT_NO_FATAL_FAILURE(RunUnhashedPair(&seeder, &receiver, nullptr));
    ASSERT_EQ(receiver->GetFileError(), nullptr);
    EXPECT_FALSE(seeder->GetEntryCopy().GetFileHash().IsEmpty());
    EXPECT_TRUE(seeder->GetEntryCopy().GetOwner() == key_->GetPeerId());
    // The receiver took the sender's signed entry, its hash and no pieces,
    // and checked the data against the metadata that came with it.
    EXPECT_TRUE(receiver->GetEntryCopy().GetFileHash() == seeder->GetEntryCopy().GetFileHash());
    EXPECT_EQ(receiver->GetEntryCopy().GetHaveCount(), 0u);
    EXPECT_TRUE(receiver->GetMetadata() == seeder->GetMetadata());
    ASSERT_NE(receiver->GetMemoryBuffer(), nullptr);
    EXPECT_TRUE(*receiver->GetMemoryBuffer() == built_.content);
}

// The sender's hashing and the receiver's verification run on the worker
// pool while the core thread reads both transfers' entries, as the folder's
// unload check and the files controller do: the entries the workers make
// become the transfers' own only on the core thread (ThreadSanitizer saw a
// worker overwrite the receiver's entry under such a read).
TEST_F(DirectTorrentTest, TheCoreThreadReadsTheEntriesWhileWorkersHashAndVerify) {
    std::shared_ptr<DirectTorrent_v2> seeder;
    std::shared_ptr<DirectTorrent_v2> receiver;
    std::vector<uint64_t> unwritten;
    bool hash_seen = false;
    ASSERT_NO_FATAL_FAILURE(RunUnhashedPair(&seeder, &receiver, [&] {
        if (receiver) unwritten.push_back(receiver->GetUnwrittenBytes());
        if (seeder && !seeder->GetEntry()->GetFileHash().IsEmpty()) hash_seen = true;
        EXPECT_EQ(seeder->GetEntry()->GetSize(), static_cast<int64_t>(content_.size()));
    }));
    ASSERT_EQ(receiver->GetFileError(), nullptr);
    EXPECT_TRUE(hash_seen);
    EXPECT_TRUE(receiver->GetEntryCopy().GetFileHash() == seeder->GetEntryCopy().GetFileHash());
    // The receiver counted the whole file unwritten while it verified it.
    ASSERT_FALSE(unwritten.empty());
    for (uint64_t bytes : unwritten) EXPECT_EQ(bytes, content_.size());
}

TEST_F(DirectTorrentTest, APayloadInSeveralPartsIsGathered) {
    auto receiver = Receiver<DirectTorrent>();
    const ByteVector message = MessageV1(built_.metadata, built_.content, content_.size());
    // The header alone, then the rest in two parts.
    Send(*far_.stream, ByteVector(message.begin(), message.begin() + 5));
    Settle([] { return true; });
    Send(*far_.stream, ByteVector(message.begin() + 5, message.begin() + 3000));
    Settle([] { return true; });
    EXPECT_EQ(receiver->GetFileError(), nullptr);
    Send(*far_.stream, ByteVector(message.begin() + 3000, message.end()));
    ASSERT_TRUE(AwaitEnd(receiver));
    EXPECT_EQ(receiver->GetFileError(), nullptr);
    ASSERT_NE(receiver->GetMemoryBuffer(), nullptr);
    EXPECT_TRUE(*receiver->GetMemoryBuffer() == built_.content);
}

TEST_F(DirectTorrentTest, ASecondVersionLengthWordAloneWaitsForTheDictionary) {
    auto receiver = Receiver<DirectTorrent_v2>();
    BencodedDict dict;
    dict.SetByteVector("data", built_.content);
    dict.SetByteVector("meta", built_.metadata);
    const ByteVector message = MessageV2(dict);
    Send(*far_.stream, ByteVector(message.begin(), message.begin() + 4));
    Settle([] { return true; });
    EXPECT_EQ(receiver->GetFileError(), nullptr);
    Send(*far_.stream, ByteVector(message.begin() + 4, message.end()));
    ASSERT_TRUE(AwaitEnd(receiver));
    EXPECT_EQ(receiver->GetFileError(), nullptr);
    EXPECT_EQ(kept_->jobs.size(), 1u);
}

// ---------------------------------------------------------------------------
// The failures

struct BadMessage {
    const char* label;
    std::function<void(DirectTorrentTest&, TunnelledSocket&, const BuiltFile&)> send;
    int32_t kind;
    const char* reason;
};

// Failures found once the whole message is in: the streams were closed
// already ("all data received"), so the reason stays with the transfer.
bool FoundAfterReceiving(const std::string& reason) {
    return reason == "data verification failed";
}

TEST_F(DirectTorrentTest, EachWrongFirstVersionMessageEndsWithItsError) {
    const std::vector<BadMessage> cases = {
        {"header cut short",
         [](DirectTorrentTest&, TunnelledSocket& stream, const BuiltFile&) {
             Send(stream, ByteVector(3, 0));
             stream.Close();
         },
         DirectTorrent::kErrorData, "unexpected data size"},
        {"file size differs from the entry",
         [](DirectTorrentTest&, TunnelledSocket& stream, const BuiltFile& file) {
             Send(stream, MessageV1(file.metadata, file.content, file.content.size() + 1));
         },
         DirectTorrent::kErrorData, "unexpected payload size"},
        {"bytes beyond the announced length",
         [](DirectTorrentTest&, TunnelledSocket& stream, const BuiltFile& file) {
             Send(stream, Concat({MessageV1(file.metadata, file.content, file.content.size()),
                                  ByteVector(1, 0)}));
         },
         DirectTorrent::kErrorData, "unexpected packet"},
        {"payload cut short",
         [](DirectTorrentTest&, TunnelledSocket& stream, const BuiltFile& file) {
             const ByteVector message = MessageV1(file.metadata, file.content, file.content.size());
             Send(stream, ByteVector(message.begin(), message.end() - 10));
             stream.Close();
         },
         DirectTorrent::kErrorConnection, "connection closed"},
        {"a corrupt byte",
         [](DirectTorrentTest&, TunnelledSocket& stream, const BuiltFile& file) {
             ByteVector content = file.content;
             content[5000] ^= 0x40;
             Send(stream, MessageV1(file.metadata, content, content.size()));
         },
         ERROR_BAD_FILE_HASH, "data verification failed"},
    };
    for (const BadMessage& bad : cases) {
        SCOPED_TRACE(bad.label);
        folder_->changes.clear();
        folder_->errors.clear();
        far_.login_read = false;
        auto receiver = Receiver<DirectTorrent>();
        bad.send(*this, *far_.stream, built_);
        ASSERT_TRUE(AwaitEnd(receiver));
        ExpectFailure(receiver, bad.kind, bad.reason, !FoundAfterReceiving(bad.reason));
        EXPECT_EQ(folder_->downloaded, 0u) << "a failed download counts no traffic";
        EXPECT_EQ(receiver->GetMemoryBuffer(), nullptr);
        receiver->Remove("next case");
    }
}

// A peer that refuses the login (it no longer holds the version asked for)
// closes the stream before any byte of an answer: the file holds no error,
// so it is not left for the retry of failed files, while the peer's failure
// is told to the folder, which counts it against that version; a later
// connection of the same transfer carries the file and its end is reported
// in turn.
TEST_F(DirectTorrentTest, ALoginClosedBeforeAnyAnswerIsAPeerFailureWithoutAFileError) {
    far_.on_login = [this] { far_.stream->Close(); };
    auto receiver = Receiver<DirectTorrent>();
    ASSERT_TRUE(Settle([&] { return !folder_->changes.empty(); }));
    EXPECT_EQ(receiver->GetFileError(), nullptr);
    EXPECT_TRUE(folder_->errors.empty());
    ASSERT_EQ(folder_->changes.size(), 1u);
    EXPECT_TRUE(folder_->changes[0].closed);
    EXPECT_TRUE(folder_->changes[0].failed);
    EXPECT_EQ(folder_->changes[0].reason, "connection closed before any data");
    EXPECT_EQ(receiver->GetStreamCount(), 0u);
    ExpectNothingHandedOver(receiver);

    auto seeder = Seeder<DirectTorrent>("src.bin");
    HandTo(seeder);
    far_.login_read = false;
    PeerWirePeer peer;
    peer.id.bytes[0] = 0x30;
    ASSERT_TRUE(receiver->ConnectPeer(peer, opener_));
    ASSERT_TRUE(AwaitEnd(receiver));
    EXPECT_EQ(receiver->GetFileError(), nullptr);
    EXPECT_EQ(receiver->GetStateValue(), BaseTorrentFile::POST_DOWNLOAD_WORK);
    ASSERT_TRUE(Settle([&] { return folder_->changes.size() == 2u; }));
    EXPECT_EQ(folder_->changes[1].reason, "all data received");
    EXPECT_FALSE(folder_->changes[1].failed);
}

TEST_F(DirectTorrentTest, AMessageOverTheMemoryLimitIsRefusedBeforeItIsGathered) {
    ASSERT_TRUE(settings_->Set<int>(TS_direct_torrent_mem_limit, 8000));
    auto receiver = Receiver<DirectTorrent_v2>();
    BencodedDict dict;
    dict.SetByteVector("data", built_.content);
    const ByteVector message = MessageV2(dict);
    Send(*far_.stream, ByteVector(message.begin(), message.begin() + 4));
    ASSERT_TRUE(AwaitEnd(receiver));
    ExpectFailure(receiver, DirectTorrent::kErrorData, "unexpected payload size");
    EXPECT_EQ(memory_->GetHeld(), 0u);
}

// What bounds the downloads in flight is what they hold: a download counts
// its file from the moment it asks for it, then what its header announces,
// and lets it go when it fails on the way.
TEST_F(DirectTorrentTest, ADownloadCountsItsFileFromTheMomentItIsAskedFor) {
    auto receiver = Receiver<DirectTorrent_v2>();
    EXPECT_EQ(receiver->GetMemoryCounted(), DirectTorrent::kHeaderSize + content_.size());
    EXPECT_EQ(memory_->GetHeld(), receiver->GetMemoryCounted());
    BencodedDict dict;
    dict.SetByteVector("data", built_.content);
    dict.SetByteVector("meta", built_.metadata);
    Send(*far_.stream, MessageV2(dict));
    ASSERT_TRUE(AwaitEnd(receiver));
    EXPECT_EQ(receiver->GetFileError(), nullptr);
    EXPECT_EQ(receiver->GetMemoryCounted(), 4 + receiver->GetPayloadLength());
    EXPECT_EQ(memory_->GetHeld(), receiver->GetMemoryCounted());

    // Its write is done; the transfer, and what it holds, stay meanwhile.
    kept_->jobs.clear();
    folder_->changes.clear();
    far_.login_read = false;
    auto cut = Receiver<DirectTorrent_v2>();
    const ByteVector message = MessageV2(dict);
    Send(*far_.stream, ByteVector(message.begin(), message.begin() + 600));
    far_.stream->Close();
    ASSERT_TRUE(AwaitEnd(cut));
    ExpectFailure(cut, DirectTorrent::kErrorConnection, "connection closed");
    EXPECT_EQ(cut->GetMemoryCounted(), 0u);
    EXPECT_EQ(memory_->GetHeld(), receiver->GetMemoryCounted());
}

// A header may announce a little more than the file (the sender's entry and
// metadata) whatever the others hold, and more only where the bound leaves
// room: a peer's announcement never takes the process past it.
TEST_F(DirectTorrentTest, AHeaderGrowsPastItsFileOnlyWithinTheBound) {
    constexpr uint64_t kLimit = 1 << 20;
    ASSERT_TRUE(settings_->Set<int>(TS_direct_torrent_mem_limit, static_cast<int>(kLimit)));
    struct Case {
        const char* what;
        uint64_t others;  // what other downloads hold
        size_t padding;   // bytes the payload carries beyond the file
        bool refused;
    };
    const Case cases[] = {
        {"the metadata, the bound full", kLimit, 0, false},
        {"far more, room in the bound", 0, 200 * 1024, false},
        {"far more, the bound nearly full", kLimit - 100 * 1024, 200 * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        folder_->changes.clear();
        folder_->errors.clear();
        far_.login_read = false;
        memory_->Add(c.others);
        auto receiver = Receiver<DirectTorrent_v2>();
        BencodedDict dict;
        dict.SetByteVector("data", built_.content);
        dict.SetByteVector("meta", built_.metadata);
        if (c.padding != 0) dict.SetByteVector("pad", ByteVector(c.padding, 'p'));
        Send(*far_.stream, MessageV2(dict));
        ASSERT_TRUE(AwaitEnd(receiver));
        if (c.refused) {
            ExpectFailure(receiver, DirectTorrent::kErrorData, "unexpected payload size");
        } else {
            EXPECT_EQ(receiver->GetFileError(), nullptr);
            ASSERT_NE(receiver->GetMemoryBuffer(), nullptr);
            EXPECT_TRUE(*receiver->GetMemoryBuffer() == built_.content);
        }
        receiver->Remove("next case");
        torrents_.clear();
        kept_->jobs.clear();
        receiver.reset();
        memory_->Subtract(c.others);
    }
}

// The file is the top-level "data" string, taken where it arrived; anything
// else that looks like it is not the file.
TEST_F(DirectTorrentTest, OnlyOneTopLevelDataStringIsTheFile) {
    const std::string content(built_.content.begin(), built_.content.end());
    const std::string meta(built_.metadata.begin(), built_.metadata.end());
    auto text = [](const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; };
    struct Case {
        const char* what;
        std::string body;
        bool handed_over;
    };
    const Case cases[] = {
        {"the file", "d" + text("data") + text(content) + text("meta") + text(meta) + "e", true},
        {"keys out of order", "d" + text("meta") + text(meta) + text("data") + text(content) + "e",
         true},
        {"after a nested dictionary",
         "d" + text("a") + "d" + text("data") + text("x") + "e" + text("data") + text(content) +
             text("meta") + text(meta) + "e",
         true},
        {"only in a nested dictionary",
         "d" + text("a") + "d" + text("data") + text(content) + "e" + text("meta") + text(meta) +
             "e",
         false},
        {"twice",
         "d" + text("data") + text(content) + text("data") + text(content) + text("meta") +
             text(meta) + "e",
         false},
        {"a number", "d" + text("data") + "i7e" + text("meta") + text(meta) + "e", false},
        {"a list", "d" + text("data") + "l" + text(content) + "e" + text("meta") + text(meta) + "e",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        folder_->changes.clear();
        folder_->errors.clear();
        far_.login_read = false;
        auto receiver = Receiver<DirectTorrent_v2>();
        Send(*far_.stream, Concat({BE32(c.body.size()), Bytes(c.body)}));
        ASSERT_TRUE(AwaitEnd(receiver));
        if (c.handed_over) {
            EXPECT_EQ(receiver->GetFileError(), nullptr);
            ASSERT_NE(receiver->GetMemoryBuffer(), nullptr);
            EXPECT_TRUE(*receiver->GetMemoryBuffer() == built_.content);
        } else {
            ExpectFailure(receiver, ERROR_BAD_FILE_HASH, "data verification failed", false);
        }
        receiver->Remove("next case");
        torrents_.clear();
        kept_->jobs.clear();
        receiver.reset();
    }
}

TEST_F(DirectTorrentTest, ASecondVersionPayloadThatIsNoDictionaryFailsVerification) {
    auto receiver = Receiver<DirectTorrent_v2>();
    Send(*far_.stream, Concat({BE32(5), Bytes("i42e!")}));
    ASSERT_TRUE(AwaitEnd(receiver));
    ExpectFailure(receiver, ERROR_BAD_FILE_HASH, "data verification failed", false);
    EXPECT_TRUE(LogHasLine("unable to parse payload"));
}

TEST_F(DirectTorrentTest, AnUnhashedEntryWithoutTheSendersEntryFailsVerification) {
    WriteOldVersion();
    SyncFileEntry& entry =
        NewEntry("dir/in.bin", ByteVector(), static_cast<int64_t>(content_.size()), 3);
    auto receiver = Make<DirectTorrent_v2>(entry);
    receiver->SetHashRequired(true);
    receiver->StartLoading();
    PeerWirePeer peer;
    ASSERT_TRUE(receiver->ConnectPeer(peer, opener_));
    ASSERT_TRUE(Settle([&] { return far_.login_read; }));
    BencodedDict dict;
    dict.SetByteVector("data", built_.content);
    Send(*far_.stream, MessageV2(dict));
    ASSERT_TRUE(AwaitEnd(receiver));
    ExpectFailure(receiver, ERROR_BAD_FILE_HASH, "data verification failed", false);
    EXPECT_TRUE(LogHasLine("missing file entry in responce while meta hash is unknown"));
}

TEST_F(DirectTorrentTest, ASecondVersionFileOfAnotherSizeIsNeverHandedOver) {
    auto receiver = Receiver<DirectTorrent_v2>();
    BencodedDict dict;
    dict.SetByteVector("data", ByteVector(built_.content.begin(), built_.content.end() - 1));
    dict.SetByteVector("meta", built_.metadata);
    Send(*far_.stream, MessageV2(dict));
    ASSERT_TRUE(AwaitEnd(receiver));
    ExpectFailure(receiver, ERROR_BAD_FILE_HASH, "data verification failed", false);
}

TEST_F(DirectTorrentTest, AnEntryGoneMeanwhileEndsWithoutAnErrorOrAHandOver) {
    auto receiver = Receiver<DirectTorrent>();
    Send(*far_.stream, MessageV1(built_.metadata, built_.content, content_.size()));
    entries_.clear();
    ASSERT_TRUE(Settle([&] {
        return receiver->GetStateValue() == BaseTorrentFile::STATE_VERIFY_DATA &&
               receiver->GetFsRefs() == 0;
    }));
    EXPECT_EQ(receiver->GetFileError(), nullptr);
    EXPECT_EQ(receiver->GetStateValue(), BaseTorrentFile::STATE_VERIFY_DATA);
    EXPECT_TRUE(kept_->jobs.empty());
}

// A merge brings the entry anew while the data is verified, and the transfer
// is removed to make way for the new one: the download was cancelled, not
// failed. Nothing is reported to the folder as an error, nothing handed over.
TEST_F(DirectTorrentTest, ATransferRemovedWhileItVerifiesEndsWithoutAnErrorOrAHandOver) {
    auto receiver = Receiver<DirectTorrent>();
    Send(*far_.stream, MessageV1(built_.metadata, built_.content, content_.size()));
    // The payload is in and its verification handed to a worker; its result
    // is not taken yet.
    ASSERT_TRUE(core_.RunUntil(
        [&] {
            disk_->ProcessCompleted(queue_);
            return receiver->GetStateValue() == BaseTorrentFile::STATE_VERIFY_DATA;
        },
        std::chrono::milliseconds(20000)));
    receiver->Remove("entry changed (remote)");
    ASSERT_TRUE(Settle([&] { return receiver->GetFsRefs() == 0; }));
    EXPECT_EQ(receiver->GetFileError(), nullptr);
    EXPECT_TRUE(folder_->errors.empty());
    ExpectNothingHandedOver(receiver);
}

// The file changed on disk after it was indexed, before the read reached it:
// the sending side ends with the read's error and has the file looked at
// again.
TEST_F(DirectTorrentTest, AFailedReadEndsTheSendingSideWithTheReadError) {
    struct Case {
        const char* name;
        bool removed;
        int32_t code;
    };
    // A short read has no error of its own and reports 2.
    for (const Case& c : {Case{"gone.bin", true, ENOENT}, Case{"shrank.bin", false, 2}}) {
        SCOPED_TRACE(c.name);
        const std::string path = root_ + "/" + c.name;
        Write(path, content_);
        SyncFileEntry& entry =
            NewEntry(c.name, built_.hash, static_cast<int64_t>(content_.size()), built_.pieces);
        MakeLocal(entry);
        auto sender = Make<DirectTorrent>(entry);
        sender->SetMetadata(built_.metadata);
        if (c.removed) {
            unlink(path.c_str());
        } else {
            Write(path, content_.substr(0, content_.size() / 2));
        }
        rescans_->rescanned.clear();
        sender->OnMetadataLoaded();
        ASSERT_TRUE(Settle([&] { return sender->GetFileError() != nullptr; }));
        EXPECT_EQ(sender->GetFileError()->GetKind(), DirectTorrent::kErrorReadFile);
        EXPECT_EQ(sender->GetFileError()->GetCode(), c.code);
        EXPECT_TRUE(sender->GetSendBuffer().empty());
        EXPECT_TRUE(entry.HasFlag(SyncFileEntry::kForceUpdate));
        EXPECT_EQ(rescans_->rescanned, std::vector<std::string>{entry.GetPath()});
    }
}

TEST_F(DirectTorrentTest, ATransferWithoutPeerDataTimesOut) {
    ASSERT_TRUE(settings_->Set<int>(TS_peer_data_timeout, -1));
    auto receiver = Receiver<DirectTorrent>();
    EXPECT_FALSE(receiver->IsActive());
    receiver->OnTick();
    ASSERT_NE(receiver->GetFileError(), nullptr);
    EXPECT_EQ(receiver->GetFileError()->GetKind(), ERROR_INACTIVE_TIMEOUT);
    EXPECT_EQ(receiver->GetStreamCount(), 0u);
    ASSERT_TRUE(Settle([&] { return !folder_->changes.empty(); }));
    EXPECT_EQ(folder_->changes.back().reason, "direct torrent peer timed out");
    EXPECT_TRUE(receiver->CanUnload());
}

TEST_F(DirectTorrentTest, ASecondConnectIsRefusedAndAFailedOpenLeavesNoStream) {
    auto receiver = Receiver<DirectTorrent>();
    PeerWirePeer peer;
    EXPECT_FALSE(receiver->ConnectPeer(peer, opener_));
    EXPECT_TRUE(LogHasLine("ConnectPeer already connected"));
    SyncFileEntry& entry =
        NewEntry("other.bin", built_.hash, static_cast<int64_t>(content_.size()), built_.pieces);
    auto other = Make<DirectTorrent>(entry);
    opener_.refuse = true;
    EXPECT_FALSE(other->ConnectPeer(peer, opener_));
    EXPECT_TRUE(LogHasLine("ConnectPeer failed to connect"));
    EXPECT_EQ(other->GetStreamCount(), 0u);
    EXPECT_NE(other->GetStateValue(), BaseTorrentFile::DOWNLOAD);
}

// ---------------------------------------------------------------------------
// The seeding side's end and the unwritten bytes

TEST_F(DirectTorrentTest, TheLastStreamOfASeedRemovesItThroughAPostedCallback) {
    const LogCategoryLines lines(LOG_FS | LOG_DETAIL3);
    TorrentControllerImpl controller(nullptr);
    // A seed whose read has not come back holds its stream without sending.
    SyncFileEntry& entry =
        NewEntry("src.bin", built_.hash, static_cast<int64_t>(content_.size()), built_.pieces);
    MakeLocal(entry);
    auto seeder = Make<DirectTorrent>(entry);
    seeder->SetState(BaseTorrentFile::SEED);
    controller.AddTorrent(seeder);
    seeder->SetDeleteIfDone(
        [&controller](BaseTorrentFile* torrent) { controller.DeleteIfDone(torrent); });
    HandTo(seeder);
    auto receiver = Receiver<DirectTorrent>();
    ASSERT_EQ(seeder->GetStreamCount(), 1u);
    // The stream closes: the removal waits for the posted callback.
    TunnelledSocket* stream = far_.stream.get();
    far_.stream->Close();
    seeder->OnStateChanged(stream);
    EXPECT_EQ(seeder->GetStreamCount(), 0u);
    EXPECT_FALSE(seeder->IsRemoved());
    EXPECT_EQ(controller.GetCount(), 1u);
    ASSERT_TRUE(Settle([&] { return controller.GetCount() == 0; }));
    EXPECT_TRUE(seeder->IsRemoved());
    EXPECT_TRUE(LogHasLine("removing direct torrent for file: work complete"));
}

// The controller lets a finished download go at its once-a-second pass; a
// download whose file is written goes in the next pass of the core thread,
// and the bytes it counted against the bound with it, so that the folder's
// next file need not wait for the pass.
TEST_F(DirectTorrentTest, AWrittenFileLeavesTheControllerAndTheBoundInTheNextPass) {
    TorrentControllerImpl controller(nullptr);
    auto seeder = Seeder<DirectTorrent_v2>("src.bin");
    HandTo(seeder);
    auto receiver = Receiver<DirectTorrent_v2>();
    controller.AddTorrent(receiver);
    receiver->SetDeleteIfDone(
        [&controller](BaseTorrentFile* torrent) { controller.DeleteIfDone(torrent); });
    ASSERT_TRUE(AwaitEnd(receiver));
    ASSERT_EQ(receiver->GetFileError(), nullptr);
    ASSERT_EQ(kept_->jobs.size(), 1u);
    // While the job writes the file, the transfer and its bytes stay.
    ASSERT_TRUE(Settle([&] { return receiver->GetFsRefs() == 1; }));
    EXPECT_EQ(controller.GetCount(), 1u);
    EXPECT_EQ(memory_->GetHeld(), 4 + receiver->GetPayloadLength());
    ASSERT_NE(receiver->GetMemoryBuffer(), nullptr);
    EXPECT_TRUE(*receiver->GetMemoryBuffer() == built_.content);

    // The job ends: posted, since the job is still on the stack.
    kept_->jobs.clear();
    EXPECT_EQ(controller.GetCount(), 1u);
    EXPECT_EQ(memory_->GetHeld(), 4 + receiver->GetPayloadLength());
    ASSERT_TRUE(Settle([&] { return controller.GetCount() == 0; }));
    EXPECT_EQ(memory_->GetHeld(), 0u);
    EXPECT_EQ(receiver->GetMemoryCounted(), 0u);
    EXPECT_EQ(receiver->GetFsRefs(), 0);
}

TEST_F(DirectTorrentTest, UnwrittenBytesFollowTheState) {
    SyncFileEntry& entry = NewEntry("u.bin", built_.hash, 10000, built_.pieces);
    auto torrent = Make<DirectTorrent>(entry);
    torrent->SetState(BaseTorrentFile::DOWNLOAD);
    EXPECT_EQ(torrent->GetUnwrittenBytes(), 10000u);
    torrent->SetState(BaseTorrentFile::POST_DOWNLOAD_WORK);
    EXPECT_EQ(torrent->GetUnwrittenBytes(), 5000u);
    torrent->SetState(BaseTorrentFile::SEED);
    EXPECT_EQ(torrent->GetUnwrittenBytes(), 0u);
}

TEST_F(DirectTorrentTest, TheFirstVersionIsRefusedForFilesOfFourGibibytes) {
    TorrentControllerImpl controller(nullptr);
    const int64_t size = int64_t{4} << 30;
    for (const auto& [type, expect] :
         {std::pair{FileTransferClass::kDirect, false}, {FileTransferClass::kDirectV2, true}}) {
        SyncFileEntry& entry = NewEntry("big.bin", ByteVector(20, 0x11), size, 4096);
        FileTransferRequest request;
        request.type = type;
        request.kind = kFileTransferDirect;
        request.entry = &entry;
        request.controller = controller_;
        std::shared_ptr<BaseTorrentFile> made = controller.MakeTorrent(request, folder_);
        EXPECT_EQ(made != nullptr, expect);
        if (made) {
            EXPECT_EQ(made->GetKind(), kFileTransferDirect);
        }
    }
    // Just below the limit the first version still serves.
    SyncFileEntry& entry = NewEntry("edge.bin", ByteVector(20, 0x11), size - 1, 4096);
    FileTransferRequest request;
    request.type = FileTransferClass::kDirect;
    request.entry = &entry;
    request.controller = controller_;
    EXPECT_NE(controller.MakeTorrent(request, folder_), nullptr);
}

}  // namespace
}  // namespace torrenttest
