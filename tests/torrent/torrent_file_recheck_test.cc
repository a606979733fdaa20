// What a piece transfer finds on disk before it asks peers: chunks written
// by an earlier transfer of the same entry, the pieces of its suffix file
// and those of the older local file, even moved to another byte offset; and
// what it does when the suffix file it relies on is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/work/worker_pool.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/partial_pieces_storage.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/rolling_checksum.h"
#include "sync/util/util_helpers.h"
#include "tests/net/mapping/log_lines.h"
#include "tests/torrent/failing_handle.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

// One piece is 65536 / 16384 = 4 chunks, numbered 0 to 3 in the tests below.
constexpr uint64_t kPiece = 65536;
constexpr uint64_t kChunk = 16384;
// The flags of a chunk that was asked for, arrived and reached the disk. StartPiece sets them to
// stand in for a real download.
constexpr uint8_t kHeldChunk =
    PiecePicker::kChunkRequested | PiecePicker::kChunkWritten | PiecePicker::kChunkReceived;

// Bytes in which no two pieces are alike.
std::string Content(uint64_t size, uint32_t seed) {
    // A linear congruential generator that wraps at 32 bits. The top byte is taken because the low
    // bits of such a generator repeat after short periods. The same seed gives the same bytes on
    // each run.
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A file that cannot be opened reads as an empty string, so callers compare sizes or contents and
// get a failure there.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// substr cuts at the end of the content, so a short last piece comes back short. A piece that
// starts beyond the end throws.
std::string PieceOf(const std::string& content, uint64_t piece) {
    return content.substr(piece * kPiece, kPiece);
}

class TorrentFileRecheckTest : public TorrentTest {
protected:
    // The storage belongs to the fixture and not to a transfer, so what one transfer leaves at its
    // unload can be found by the next one that Load creates.
    void SetUp() override {
        TorrentTest::SetUp();
        StartDiskPool();
        storage_ = std::make_shared<PartialPiecesStorage>();
    }
    // Jobs on the disk may still refer to a transfer after Remove, so the queues are drained until
    // the references are gone. Then the transfers go before their entries, and the pool stops last
    // because Drain still uses it.
    void TearDown() override {
        for (auto& file : files_) {
            if (file) file->Remove("test over");
        }
        Drain([&] {
            return std::all_of(files_.begin(), files_.end(),
                               [](const auto& file) { return !file || file->GetFsRefs() == 0; });
        });
        files_.clear();
        entries_.clear();
        if (pool_) pool_->Stop();
        TorrentTest::TearDown();
    }
    // The folder gets a worker pool of its own, drained with the disk pool.
    void StartWorkerPool() {
        // The wake-up callback is empty because Drain polls the completion queue itself. Call this
        // before the recheck, so that the search finds the pool.
        pool_ = std::make_shared<WorkerPool>(2);
        pool_queue_ = pool_->RegisterCompletionQueue([] {});
        pool_->SetDefaultCompletionQueue(static_cast<int32_t>(pool_queue_));
        pools_->worker_pool = pool_;
    }
    // Finished pool work is delivered before done is asked, so the condition sees its effects in
    // the same round. Without a worker pool this is a plain DrainUntil.
    bool Drain(const std::function<bool()>& done) {
        return DrainUntil([&] {
            if (pool_) pool_->ProcessCompleted(pool_queue_);
            return done();
        });
    }

    // The entry of a new version with `content`; nothing of it is held.
    SyncFileEntry& NewEntry(const std::string& content, const std::string& name = "f.bin") {
        // content_ and built_ describe the newest entry, and Load takes its metadata from there.
        // Load an entry's transfer before making the next entry. The returned reference stays
        // valid as entries_ grows, since the entries live on the heap.
        content_ = content;
        built_ = BuildFile(key_, content, kPiece);
        entries_.push_back(MakeEntry(name, built_.hash, static_cast<uint32_t>(built_.pieces),
                                     static_cast<int64_t>(content.size())));
        return *entries_.back();
    }
    // The entry records the pieces of `bits` (piece i: bit i) as held.
    static void Hold(SyncFileEntry& entry, uint32_t bits) {
        // Bit i lands in byte i / 8 at position i % 8: 0x3F marks pieces 0 to 5 in the first byte
        // and gives a count of 6. Bits past the entry's last piece must be clear, as the bitmap
        // has room just for its pieces.
        ByteVector bitmap(SyncFileEntry::GetPieceBitmapSize(entry.GetTotalPieces()), 0);
        uint32_t count = 0;
        for (uint32_t i = 0; i < 32; ++i) {
            if (!(bits >> i & 1)) continue;
            bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] | 1u << (i % 8));
            ++count;
        }
        ASSERT_TRUE(entry.SetHavePieces(count, &bitmap));
    }
    // The older local version at the entry's path, recorded in the entry.
    void WriteOriginal(SyncFileEntry& entry, const std::string& bytes) {
        // The file is written first because the recorded info is read back from it. Taken earlier,
        // it would not describe the file that the recheck meets.
        const std::string path = entry.GetFullPath();
        MakeParents(path);
        Write(path, bytes);
        entry.SetPVInfo(
            SyncFileEntry::PVInfo(SyncFileInfo(path, 0), controller_->Policy().GetPosixAclMode()));
    }
    // metadata_ wins when a test filled it by hand; otherwise the metadata from the last NewEntry
    // is used. No recheck starts here, so a test can still swap handles or enter a state of its
    // own.
    std::shared_ptr<TorrentFile> Load(SyncFileEntry& entry) {
        auto file = std::make_shared<TorrentFile>(settings_);
        file->Init(entry, controller_, nullptr, folder_, storage_);
        file->SetMetadata(metadata_.empty() ? built_.metadata : metadata_);
        EXPECT_TRUE(file->ApplyMetadata());
        files_.push_back(file);
        return file;
    }
    // Idle disk work alone is not enough, as the transfer may still be in RECHECK. One that
    // stopped with an error may stay in that state, so an error counts as an end too.
    bool Settled(const TorrentFile& file) {
        return file.GetFsRefs() == 0 &&
               (file.GetStateValue() != BaseTorrentFile::RECHECK || file.GetFileError() != nullptr);
    }
    // The check of the local files and all that follows, until the
    // transfer waits for peers or stops.
    void Recheck(TorrentFile& file) {
        file.OnMetadataLoaded();
        ASSERT_TRUE(Drain([&] { return Settled(file); }));
    }
    // Unloads the transfer as the controller does once it is idle.
    void Unload(std::shared_ptr<TorrentFile>& file) {
        // Stored chunks are written out by Remove, so the caller can look into storage_
        // afterwards. Pass a pointer of your own and not the element of files_: erase would leave
        // such a reference pointing at something else before the reset.
        file->Remove("unload");
        ASSERT_TRUE(Drain([&] { return file->GetFsRefs() == 0; }));
        files_.erase(std::find(files_.begin(), files_.end(), file));
        file.reset();
    }
    // A piece in progress whose chunks of `written` are on disk.
    static void StartPiece(TorrentFile& file, uint64_t piece, std::vector<uint64_t> written) {
        // RestartPiece lays out four empty chunks, and just the flags of the written ones are
        // changed. The piece's counters stay as they were, so what the unload stores has to follow
        // from the flags.
        PiecePicker::DownloadPiece* download = file.GetPicker()->RestartPiece(piece, kChunk);
        ASSERT_NE(download, nullptr);
        for (uint64_t chunk : written) download->chunks[chunk].flags = kHeldChunk;
    }

    std::shared_ptr<PartialPiecesStorage> storage_;
    std::shared_ptr<WorkerPool> pool_;
    uint32_t pool_queue_ = 0;
    std::string content_;
    BuiltFile built_;
    ByteVector metadata_;
    std::vector<std::unique_ptr<SyncFileEntry>> entries_;
    std::vector<std::shared_ptr<TorrentFile>> files_;
};

// ---------------------------------------------------------------------------
// Partial pieces

TEST_F(TorrentFileRecheckTest, WrittenChunksOfAnUnloadedTransferAreRestoredByTheNext) {
    // Pieces 0 to 2 are held, 3 is half written, 4 is written whole but not yet checked, and 5 was
    // started without a chunk. The file on disk has the right bytes throughout, so piece 4 will
    // pass its hash check.
    SyncFileEntry& entry = NewEntry(Content(6 * kPiece, 1));
    Hold(entry, 0x07);
    Write(PartialPath(entry), content_);
    std::shared_ptr<TorrentFile> first = Load(entry);
    first->EnterState(BaseTorrentFile::DOWNLOAD);
    StartPiece(*first, 3, {0, 3});
    StartPiece(*first, 4, {0, 1, 2, 3});
    StartPiece(*first, 5, {});
    {
        net_test::LogLines log;
        Unload(first);
        EXPECT_EQ(log.Count("storing chunk 0 of partial piece 3"), 1);
        EXPECT_EQ(log.Count("storing chunk 3 of partial piece 3"), 1);
        EXPECT_EQ(log.Count("of partial piece 5"), 0);
    }
    const SyncFileEntryRef ref(&entry);
    // The record is looked up by a reference to the entry, not by the transfer, which is gone by
    // now. Piece 5 is absent from it because it had no written chunk.
    ASSERT_NE(storage_->Find(ref), nullptr);
    const std::vector<PartialPiece> kept = {{3, kChunk, {0, 3}}, {4, kChunk, {0, 1, 2, 3}}};
    EXPECT_EQ(*storage_->Find(ref), kept);

    net_test::LogLines log;
    std::shared_ptr<TorrentFile> second = Load(entry);
    Recheck(*second);
    EXPECT_EQ(second->GetStateValue(), BaseTorrentFile::DOWNLOAD);
    // The held pieces and their suffix file are both there, so the check goes on from the record
    // without reading the file again.
    EXPECT_EQ(log.Count("performing full rescan"), 0);
    EXPECT_EQ(log.Count("loading chunk 0 of partial piece 3"), 1);
    EXPECT_EQ(log.Count("loading chunk 3 of partial piece 3"), 1);
    const PiecePicker::DownloadPiece* restored = second->GetPicker()->GetDownloadPiece(3);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->chunk_size, kChunk);
    EXPECT_EQ(restored->chunk_count, 4u);
    // Two of the four chunks came back from the record, so two are left to be requested, received
    // and written.
    EXPECT_EQ(restored->unrequested, 2u);
    EXPECT_EQ(restored->unwritten, 2u);
    EXPECT_EQ(restored->unreceived, 2u);
    EXPECT_EQ(restored->chunks[0].flags, 0x89);
    EXPECT_EQ(restored->chunks[3].flags, 0x89);
    EXPECT_EQ(restored->chunks[1].flags, 0);
    EXPECT_EQ(restored->chunks[2].flags, 0);
    // Piece 3 is in progress and so no longer untouched, yet peers can still be asked for it
    // because chunks 1 and 2 are missing.
    EXPECT_FALSE(second->IsUntouched(3));
    EXPECT_TRUE(second->IsRequestable(3));
    // The piece written whole was checked against its hash and is held.
    ASSERT_TRUE(Drain([&] { return second->HasPiece(4); }));
    EXPECT_EQ(log.Count("piece 4 complete (downloaded)"), 1);
    // The three pieces held from the start and piece 4 make four. The bytes count the restored
    // chunks of piece 3 as well: 4 * 65536 + 2 * 16384 = 294912.
    EXPECT_EQ(second->GetHaveCount(), 4u);
    EXPECT_EQ(second->GetPicker()->GetDownloadPiece(4), nullptr);
    EXPECT_EQ(second->GetHaveBytes(), 4 * kPiece + 2 * kChunk);
}

TEST_F(TorrentFileRecheckTest, ARestoredPieceThatFailsItsHashIsFetchedAgain) {
    SyncFileEntry& entry = NewEntry(Content(4 * kPiece, 2));
    Hold(entry, 0x01);
    std::string on_disk = content_;
    // One changed byte in piece 2, at offset 131077. The record still calls its four chunks
    // written, so the hash check after the restore has to notice.
    on_disk[2 * kPiece + 5] ^= 0x40;
    Write(PartialPath(entry), on_disk);
    std::shared_ptr<TorrentFile> first = Load(entry);
    first->EnterState(BaseTorrentFile::DOWNLOAD);
    StartPiece(*first, 2, {0, 1, 2, 3});
    Unload(first);

    net_test::LogLines log;
    std::shared_ptr<TorrentFile> second = Load(entry);
    Recheck(*second);
    ASSERT_TRUE(Drain([&] { return log.Count("FAILED HASH CHECK") == 1; }));
    EXPECT_FALSE(second->HasPiece(2));
    const PiecePicker::DownloadPiece* reset = second->GetPicker()->GetDownloadPiece(2);
    ASSERT_NE(reset, nullptr);
    // The failed piece stays in the picker with its four chunks open again. Its bytes leave the
    // total, so just piece 0 counts, 65536 bytes.
    EXPECT_EQ(reset->unrequested, 4u);
    EXPECT_EQ(second->GetHaveBytes(), kPiece);
}

TEST_F(TorrentFileRecheckTest, NothingIsKeptOfATransferThatEndsWithAFileError) {
    SyncFileEntry& entry = NewEntry(Content(4 * kPiece, 3));
    std::shared_ptr<TorrentFile> kept = Load(entry);
    kept->EnterState(BaseTorrentFile::DOWNLOAD);
    StartPiece(*kept, 1, {2});
    // Chunk 2 of piece 1 carries the flags of a written chunk, but the error set before the unload
    // means that none of it is recorded.
    kept->SetFileError(EIO);
    Unload(kept);
    EXPECT_EQ(storage_->GetRecordCount(), 0u);

    // A later unload that wrote nothing leaves an earlier record alone.
    std::shared_ptr<TorrentFile> writer = Load(entry);
    writer->EnterState(BaseTorrentFile::DOWNLOAD);
    StartPiece(*writer, 1, {2});
    Unload(writer);
    std::shared_ptr<TorrentFile> idle = Load(entry);
    idle->EnterState(BaseTorrentFile::DOWNLOAD);
    // A piece in progress without a written chunk gives the unload nothing to store. The record of
    // piece 1 must survive this, neither emptied nor replaced.
    StartPiece(*idle, 0, {});
    Unload(idle);
    const SyncFileEntryRef ref(&entry);
    ASSERT_NE(storage_->Find(ref), nullptr);
    EXPECT_EQ(*storage_->Find(ref), std::vector<PartialPiece>({{1, kChunk, {2}}}));
}

TEST_F(TorrentFileRecheckTest, AChangedEntryDropsItsRecordWhenItsTransferStarts) {
    SyncFileEntry& entry = NewEntry(Content(4 * kPiece, 4));
    std::shared_ptr<TorrentFile> first = Load(entry);
    first->EnterState(BaseTorrentFile::DOWNLOAD);
    StartPiece(*first, 1, {0});
    Unload(first);
    ASSERT_EQ(storage_->GetRecordCount(), 1u);

    // The stored record belongs to the entry with its former time. With the time moved on by one,
    // the record no longer fits and is dropped.
    entry.SetTime(entry.GetTime() + 1);
    net_test::LogLines log;
    std::shared_ptr<TorrentFile> second = Load(entry);
    // The line is looked for with the addresses of this transfer and this entry, so a message
    // about another one does not count. It comes from Load itself, before any recheck was started.
    EXPECT_EQ(
        log.Count(Strfmt_String(
            "TF[%O] [%p]: [%p] unload outdated partial pieces info - entry lock failed", key_.get(),
            static_cast<const void*>(second.get()), static_cast<const void*>(&entry))),
        1)
        << log.Joined();
    EXPECT_EQ(storage_->GetRecordCount(), 0u);
}

// ---------------------------------------------------------------------------
// The check of the local files

TEST_F(TorrentFileRecheckTest, HeldPiecesWithoutTheirSuffixFileAreAnErrorNotADownload) {
    SyncFileEntry& entry = NewEntry(Content(4 * kPiece, 5));
    Hold(entry, 0x03);
    // Its folder is there, the file is not.
    PartialPath(entry);
    net_test::LogLines log;
    std::shared_ptr<TorrentFile> file = Load(entry);
    // The entry claims pieces 0 and 1, but their bytes are nowhere. The check must end in an error
    // and must neither start a download nor rescan.
    Recheck(*file);
    EXPECT_EQ(log.Count("missing or broken suffix file"), 1);
    ASSERT_NE(file->GetFileError(), nullptr);
    EXPECT_EQ(file->GetFileError()->GetKind(), ERROR_RECHECK);
    EXPECT_EQ(file->GetFileError()->GetCode(), 2);
    EXPECT_NE(file->GetStateValue(), BaseTorrentFile::DOWNLOAD);
    EXPECT_EQ(log.Count("performing full rescan"), 0);
}

// The check's outcome handed straight to the transfer, as the recheck job
// hands it.
class CheckedFile : public TorrentFile {
public:
    using TorrentFile::OnRecheckCompleted;
    using TorrentFile::TorrentFile;
};

TEST_F(TorrentFileRecheckTest, HeldPiecesOfAnUploadTheCloudStoreLostAreFetchedAnew) {
    for (const bool in_cloud : {true, false}) {
        SCOPED_TRACE(in_cloud ? "in a cloud store" : "on disk");
        // Each round has its own file name, so the second starts from an entry that the first has
        // not touched.
        SyncFileEntry& entry = NewEntry(Content(4 * kPiece, 6), in_cloud ? "c.bin" : "d.bin");
        Hold(entry, 0x03);
        PartialPath(entry);
        net_test::LogLines log;
        // Load would make a plain TorrentFile, which does not give access to OnRecheckCompleted.
        // The same steps are repeated here for the derived class, with the transfer added to
        // files_ so that TearDown removes it.
        auto file = std::make_shared<CheckedFile>(settings_);
        file->Init(entry, controller_, nullptr, folder_, storage_);
        file->SetMetadata(built_.metadata);
        ASSERT_TRUE(file->ApplyMetadata());
        files_.push_back(file);
        ASSERT_EQ(file->GetHeldPieceCount(), 2u);
        // The two rounds differ in suffix_in_cloud alone, so the different outcome is owed to that
        // flag.
        InitialRecheckJob::Result result;
        result.suffix_in_cloud = in_cloud;
        file->OnRecheckCompleted(result);
        ASSERT_TRUE(Drain([&] { return Settled(*file); }));
        if (in_cloud) {
            // Nothing of the lost upload can come back: the file starts over
            // instead of failing at every start.
            EXPECT_EQ(log.Count("held pieces are no longer in the store"), 1);
            EXPECT_EQ(log.Count("missing or broken suffix file"), 0);
            EXPECT_EQ(file->GetFileError(), nullptr);
            // The count falls from 2 to 0 and no error is set, so pieces 0 and 1 can be fetched
            // like the others.
            EXPECT_EQ(file->GetHeldPieceCount(), 0u);
        } else {
            EXPECT_EQ(log.Count("missing or broken suffix file"), 1);
            ASSERT_NE(file->GetFileError(), nullptr);
            EXPECT_EQ(file->GetFileError()->GetKind(), ERROR_RECHECK);
        }
    }
}

TEST_F(TorrentFileRecheckTest, ASuffixFileWithoutHeldPiecesIsScannedThenTheOriginal) {
    SyncFileEntry& entry = NewEntry(Content(6 * kPiece, 6));
    // The suffix file holds pieces 0 and 1; the rest is not yet right.
    std::string suffix = content_;
    // One wrong byte in each of pieces 2 to 5 is enough to fail their hashes. No piece is recorded
    // as held, so the check has to read the suffix file to learn that 0 and 1 are good.
    for (uint64_t piece = 2; piece < 6; ++piece) suffix[piece * kPiece + 7] ^= 0x11;
    Write(PartialPath(entry), suffix);
    // The older version differs from the new one in pieces 1 and 3.
    std::string original = content_;
    // Piece 1 is wrong here but already found in the suffix file, which is scanned first. Piece 3
    // is wrong in both files and must be left to peers.
    original[1 * kPiece + 100] ^= 0x22;
    original[3 * kPiece + 100] ^= 0x22;
    WriteOriginal(entry, original);
    net_test::LogLines log;
    std::shared_ptr<TorrentFile> file = Load(entry);
    Recheck(*file);
    EXPECT_EQ(file->GetStateValue(), BaseTorrentFile::DOWNLOAD) << log.Joined();
    EXPECT_EQ(log.Count("(suffix)"), 1);
    EXPECT_EQ(log.Count("(original)"), 1);
    EXPECT_EQ(log.Count("checknextpiece: valid piece 0"), 1);
    EXPECT_EQ(log.Count("checknextpiece: valid piece 1"), 1);
    // Only pieces still untouched are taken from the original.
    EXPECT_EQ(log.Count("checknextpiece: found piece 0 "), 0);
    // The original is not shifted, so each piece is found at its own offset: piece 2 at 131072,
    // piece 4 at 262144 and piece 5 at 327680.
    for (uint64_t piece : {2, 4, 5}) {
        EXPECT_EQ(log.Count(Strfmt_String("checknextpiece: found piece %z at %Lu", piece,
                                          piece * kPiece)),
                  1);
    }
    // Two pieces from the suffix file and three from the original make five.
    EXPECT_EQ(file->GetHaveCount(), 5u);
    EXPECT_FALSE(file->HasPiece(3));
    EXPECT_TRUE(file->IsUntouched(3));
    // Pieces found in the original have to be copied over the wrong bytes of the suffix file.
    // Piece 3 is left out of the comparison because its bytes are still wrong there.
    const std::string written = ReadAll(PartialPath(entry));
    for (uint64_t piece : {0, 1, 2, 4, 5})
        EXPECT_TRUE(PieceOf(written, piece) == PieceOf(content_, piece)) << piece;
}

TEST_F(TorrentFileRecheckTest, AnOriginalShiftedByAFewBytesGivesEveryFullPiece) {
    // Four full pieces and a short one.
    // The search runs on the folder's worker pool.
    StartWorkerPool();
    SyncFileEntry& entry = NewEntry(Content(4 * kPiece + 1000, 7));
    ASSERT_EQ(built_.pieces, 5u);
    Write(PartialPath(entry), "");
    // The 100 foreign bytes in front move each piece off its block boundary: piece 1 now starts at
    // 65636. Comparing blocks in place would find none of them, so the rolling search has to.
    WriteOriginal(entry, Content(100, 99) + content_);
    net_test::LogLines log;
    std::shared_ptr<TorrentFile> file = Load(entry);
    // The search needs the rolling checksums that the metadata carries. Without them the counts
    // below would fail for a reason that has nothing to do with the shift.
    ASSERT_NE(file->GetPieces().GetChecksum(0), 0u);
    Recheck(*file);
    EXPECT_EQ(file->GetStateValue(), BaseTorrentFile::DOWNLOAD) << log.Joined();
    for (uint64_t piece = 0; piece < 4; ++piece) {
        EXPECT_EQ(log.Count(Strfmt_String("checknextpiece: found piece %z at %Lu", piece,
                                          piece * kPiece + 100)),
                  1)
            << piece;
        EXPECT_TRUE(file->HasPiece(piece));
    }
    // A window is always a whole piece long: the short last piece is left
    // to peers.
    EXPECT_FALSE(file->HasPiece(4));
    EXPECT_TRUE(file->IsRequestable(4));
    EXPECT_EQ(file->GetHaveCount(), 4u);
    // Each window whose checksum matched also passed the piece hash, so no false match was logged.
    EXPECT_EQ(log.Count("found rollsum fp"), 0);
    const std::string written = ReadAll(PartialPath(entry));
    // The file may be longer than four pieces, so just the part that the search has filled is
    // compared.
    ASSERT_GE(written.size(), 4 * kPiece);
    EXPECT_TRUE(written.substr(0, 4 * kPiece) == content_.substr(0, 4 * kPiece));
}

TEST_F(TorrentFileRecheckTest, AFailedReadOrCopyEndsTheRescanOfTheOriginal) {
    struct Row {
        const char* name;
        bool fail_read;
        bool fail_write;
    } rows[] = {
        {"the first block of the original cannot be read", true, false},
        {"a found piece cannot be copied", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyncFileEntry& entry = NewEntry(Content(3 * kPiece, 12), std::string(row.name) + ".bin");
        const std::string suffix = PartialPath(entry);
        Write(suffix, "");
        WriteOriginal(entry, content_);
        std::shared_ptr<TorrentFile> file = Load(entry);
        auto original = std::make_shared<FailingHandle>(entry.GetFullPath());
        auto partial = std::make_shared<FailingHandle>(suffix);
        // The handles are swapped after Load has created the file storage and before the recheck
        // uses it. Both are replaced, but a row arms just one, so the other file keeps working.
        file->GetFileStorage()->SetHandlesForTesting(original, partial);
        if (row.fail_read) original->Arm(EIO);
        if (row.fail_write) partial->Arm(ENOSPC);
        net_test::LogLines log;
        Recheck(*file);
        EXPECT_EQ(log.Count("(original)"), 1) << log.Joined();
        // Piece 0 may have matched by its hash, but it counts as held only once it has been
        // copied. The failed write therefore leaves the count at 0, as the failed read does.
        EXPECT_EQ(file->GetHaveCount(), 0u);
        if (row.fail_read) {
            // Nothing was found: the file is fetched from peers.
            EXPECT_EQ(log.Count("checknextpiece: found piece"), 0);
            EXPECT_EQ(file->GetStateValue(), BaseTorrentFile::DOWNLOAD);
            EXPECT_EQ(file->GetFileError(), nullptr);
        } else {
            // The write error stops the transfer; nothing unverified is held.
            ASSERT_NE(file->GetFileError(), nullptr);
            EXPECT_EQ(file->GetFileError()->GetKind(), ERROR_WRITE_TO_DISK);
            EXPECT_EQ(file->GetFileError()->GetCode(), ENOSPC);
            EXPECT_NE(file->GetStateValue(), BaseTorrentFile::DOWNLOAD);
            EXPECT_EQ(log.Count("checknextpiece: found piece 1"), 0);
        }
    }
}

TEST_F(TorrentFileRecheckTest, RollingChecksumFalsePositivesEndTheSearchAtThePieceCount) {
    const uint64_t pieces = 8;
    SyncFileEntry& entry = NewEntry(Content(pieces * kPiece, 8));
    // Every piece but piece 2 claims the checksum of a block of zeroes, so
    // that each window of the zeroes below hits them all.
    const std::string zeroes(kPiece, '\0');
    // The checksum that a window of 65536 zero bytes has at whatever offset it starts.
    const uint32_t zero_sum = RollingChecksum(zeroes.data(), zeroes.size()).GetValue();
    HandMetadata hand;
    hand.length = static_cast<int64_t>(content_.size());
    hand.piece_length = static_cast<int64_t>(kPiece);
    ByteVector hashes;
    ByteVector sums(4 * pieces, 0);
    for (uint64_t piece = 0; piece < pieces; ++piece) {
        const std::string bytes = PieceOf(content_, piece);
        // The piece hashes are the real ones, so a window of zeroes matches by checksum and is
        // then turned down by its hash.
        const ByteVector hash = Digest(*key_, Bytes(bytes));
        hashes.insert(hashes.end(), hash.begin(), hash.end());
        const uint32_t sum =
            piece == 2 ? RollingChecksum(bytes.data(), bytes.size()).GetValue() : zero_sum;
        WeakHashValue(sum).WriteTo(sums.data() + 4 * piece);
    }
    hand.pieces = hashes;
    hand.with_rp = true;
    hand.rp = sums;
    // From here on Load uses this metadata and not the one from NewEntry.
    metadata_ = hand.Encode();
    // The file hash covers the list of piece hashes and not the rolling checksums. The metadata
    // therefore still belongs to the entry although seven of its eight checksums are made up.
    ASSERT_EQ(Digest(*key_, hashes), built_.hash);
    Write(PartialPath(entry), "");
    // Zeroes, with piece 2 in place at block 6.
    std::string original(pieces * kPiece, '\0');
    // Block 6 starts at 393216, a multiple of the piece length, though not the place of piece 2 in
    // the new file.
    original.replace(6 * kPiece, kPiece, PieceOf(content_, 2));
    WriteOriginal(entry, original);
    net_test::LogLines log;
    std::shared_ptr<TorrentFile> file = Load(entry);
    Recheck(*file);
    EXPECT_EQ(file->GetStateValue(), BaseTorrentFile::DOWNLOAD) << log.Joined();
    // The false matches stop at eight, the number of pieces, and the limit is reported once.
    // Without such an end, each further window of zeroes would cost another hash.
    EXPECT_EQ(log.Count("found rollsum fp"), static_cast<int>(pieces));
    EXPECT_EQ(log.Count("reached maximum fp rate for rolling hash"), 1);
    // Blocks in place are still matched.
    EXPECT_EQ(log.Count(Strfmt_String("checknextpiece: found piece 2 at %Lu", 6 * kPiece)), 1);
    EXPECT_EQ(file->GetHaveCount(), 1u);
    EXPECT_TRUE(file->HasPiece(2));
}

TEST_F(TorrentFileRecheckTest, PreferringTheNetworkSkipsTheRescanButNotAVerification) {
    // The suffix file holds the complete content, so a scan would find three pieces. That the
    // count stays at 0 shows that the file was not read.
    ASSERT_TRUE(settings_->Set<bool>(TS_prefer_net_over_disk_operations, true));
    SyncFileEntry& entry = NewEntry(Content(3 * kPiece, 9));
    Write(PartialPath(entry), content_);
    net_test::LogLines log;
    std::shared_ptr<TorrentFile> file = Load(entry);
    Recheck(*file);
    EXPECT_EQ(log.Count("skipp full rescan due to prefer_net_over_disk_operations"), 1);
    EXPECT_EQ(file->GetStateValue(), BaseTorrentFile::DOWNLOAD);
    EXPECT_EQ(file->GetHaveCount(), 0u);

    // The check of a finished download reads the suffix file all the same.
    file->SetState(BaseTorrentFile::POST_DOWNLOAD_WORK);
    // The stored result is changed and put back so that it gives the real size of the suffix file,
    // 3 * 65536 = 196608 bytes, for the scan to work with.
    InitialRecheckJob::Result result = file->GetRecheckResult();
    result.suffix_size = content_.size();
    file->SetRecheckResult(result);
    std::vector<BaseTorrentFile::State> ends;
    file->BeginRescan(false, [&](BaseTorrentFile::State state) { ends.push_back(state); });
    ASSERT_TRUE(Drain([&] { return !ends.empty() && file->GetFsRefs() == 0; }));
    // The end is reported once, with the state that the transfer was in when the scan began.
    EXPECT_EQ(ends, std::vector<BaseTorrentFile::State>({BaseTorrentFile::POST_DOWNLOAD_WORK}));
    EXPECT_EQ(file->GetHaveCount(), 3u);
    // Still the one line from the first part: the second scan did not take the shortcut.
    EXPECT_EQ(log.Count("skipp full rescan"), 1);
}

TEST_F(TorrentFileRecheckTest, TheEndOfAScanMayReplaceItselfWhileItRuns) {
    SyncFileEntry& entry = NewEntry(Content(2 * kPiece, 10));
    // Piece 1 is not right yet: each scan reads to the end.
    std::string suffix = content_;
    suffix[kPiece + 3] ^= 0x01;
    Write(PartialPath(entry), suffix);
    std::shared_ptr<TorrentFile> file = Load(entry);
    file->SetState(BaseTorrentFile::RECHECK);
    // No recheck job runs in this test, so what it would have found is filled in by hand: the file
    // exists and has its full size.
    InitialRecheckJob::Result result;
    result.suffix_exists = true;
    result.suffix_size = content_.size();
    file->SetRecheckResult(result);
    std::vector<std::string> heard;
    const std::string first = "first end, long enough to live on the heap";
    // first is captured by value, so its text lives inside the function object. It is too long for
    // the usual in-place buffer of a string, which means that destroying the function early would
    // free the text before the push_back below reads it.
    file->BeginRescan(false, [&, first](BaseTorrentFile::State) {
        // A new scan replaces this function while it still runs; its
        // captured text must outlive that.
        file->BeginRescan(false, [&](BaseTorrentFile::State) { heard.push_back("second"); });
        heard.push_back(first);
    });
    ASSERT_TRUE(Drain([&] { return heard.size() == 2 && file->GetFsRefs() == 0; }));
    // The inner scan ends in a later round of Drain, after the first function has returned, so its
    // word comes second.
    EXPECT_EQ(heard, std::vector<std::string>({first, "second"}));
}

TEST_F(TorrentFileRecheckTest, WriteRangesKeepOnlyPiecesOfWholeRanges) {
    ASSERT_TRUE(
        settings_->Set<int>(TS_torrent_disk_write_aggregation, static_cast<int>(4 * kPiece)));
    SyncFileEntry& entry = NewEntry(Content(8 * kPiece, 11));
    // Pieces 0 to 5 are recorded as held. Range 0 to 3 is complete, while range 4 to 7 has just 4
    // and 5, so these two are given up and 6 - 2 = 4 remain.
    Hold(entry, 0x3F);
    net_test::LogLines log;
    std::shared_ptr<TorrentFile> file = Load(entry);
    ASSERT_EQ(file->GetRangeSpan(), 4u);
    EXPECT_EQ(log.Count("CheckRangeConsistency - removing 4/4"), 1);
    EXPECT_EQ(log.Count("CheckRangeConsistency - removing 4/5"), 1);
    // The shorter text matches both lines above and would match a third, so no other piece was
    // removed. The summary line says "removed" and is not counted.
    EXPECT_EQ(log.Count("CheckRangeConsistency - removing"), 2);
    EXPECT_EQ(log.Count("CheckRangeConsistency - removed 2, current have 4"), 1);
    EXPECT_EQ(file->GetHaveCount(), 4u);
    EXPECT_TRUE(file->HasPiece(3));
    EXPECT_FALSE(file->HasPiece(4));
}

}  // namespace
}  // namespace torrenttest

namespace torrenttest {
namespace {

// ---------------------------------------------------------------------------
// Partial metadata: the piece hashes of a file whose hash is not known yet

class PartialMetadataTest : public TorrentTest {
protected:
    // Stored partial metadata has one digest slot for each piece: 3 * 20 = 60 bytes.
    static constexpr uint32_t kPieces = 3;
    static constexpr size_t kDigest = 20;

    void SetUp() override {
        TorrentTest::SetUp();
        db_ = std::make_shared<SyncDb>(dir_ + "/folder.db", key_);
        // The database is opened and checked before the controller gets it, so a failure to open
        // ends the test here and not in a later lookup.
        db_->Open(false, *settings_);
        ASSERT_FALSE(db_->HasError());
        SetDb(db_);
        // Without a file hash; pieces 0 and 2 are here.
        entry_ = MakeEntry("lazy.bin", ByteVector(), kPieces, 3 * 1024);
        ByteVector bitmap(SyncFileEntry::GetPieceBitmapSize(kPieces), 0);
        // 0x05 sets bits 0 and 2, which are the two pieces given as the count below.
        bitmap[0] = 0x05;
        ASSERT_TRUE(entry_->SetHavePieces(2, &bitmap));
    }
    // The transfers and the jobs kept for the controller go before the entry they were made for.
    void TearDown() override {
        for (auto& file : files_) file->Remove("test over");
        files_.clear();
        kept_->jobs.clear();
        entry_.reset();
        TorrentTest::TearDown();
    }
    // A known piece p fills its 20 bytes with 0xA0 + p, and an unknown slot stays zero. The size
    // can be off on purpose: 59 cuts the last byte of piece 2 and 61 adds a zero at the end.
    static ByteVector Slots(std::initializer_list<uint32_t> known,
                            size_t size = kPieces * kDigest) {
        ByteVector bytes(size, 0);
        for (uint32_t piece : known) {
            for (size_t i = piece * kDigest; i < (piece + 1) * kDigest && i < size; ++i)
                bytes[i] = static_cast<uint8_t>(0xA0 + piece);
        }
        return bytes;
    }
    // A transfer of the entry that has read what the database holds for it.
    TorrentFile& Load() {
        auto file = std::make_shared<TorrentFile>(settings_);
        file->Init(*entry_, controller_, nullptr, folder_, nullptr);
        files_.push_back(file);
        // A row still waiting in memory is used at once. Otherwise a job is left in kept_, and
        // running Perform and Complete here makes the load finish before the caller goes on.
        // files_ keeps the transfer alive behind the returned reference.
        file->StartLoading();
        // A row not waiting in memory is read by a job of the controller.
        for (auto& job : kept_->jobs) {
            job->Perform(*controller_);
            job->Complete(*controller_);
        }
        kept_->jobs.clear();
        return *file;
    }

    std::shared_ptr<SyncDb> db_;
    std::unique_ptr<SyncFileEntry> entry_;
    std::vector<std::shared_ptr<TorrentFile>> files_;
};

TEST_F(PartialMetadataTest, UnusableOrInconsistentHashesForgetTheHeldPieces) {
    struct Row {
        const char* name;
        ByteVector stored;
        const char* line;  // null: the hashes are taken
    } rows[] = {
        {"one byte short", Slots({0, 2}, 59), "invalid partial meta, wrong size: 59 != 60"},
        {"one byte over", Slots({0, 2}, 61), "invalid partial meta, wrong size: 61 != 60"},
        {"piece 1 known, piece 2 not", Slots({0, 1}),
         "invalid partial meta, wrong state of piece 1, 0 A1A1A1A1"},
        {"the pieces held", Slots({0, 2}), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A refused row empties the entry's held pieces, so pieces 0 and 2 are marked again for
        // each row.
        ByteVector bitmap(SyncFileEntry::GetPieceBitmapSize(kPieces), 0);
        bitmap[0] = 0x05;
        entry_->SetHavePieces(2, &bitmap);
        ASSERT_EQ(entry_->GetHaveCount(), 2u);
        // The row must be stored before Load, which looks it up while loading. The third one has a
        // digest for piece 1, which is not held, and none for piece 2, which is. The size is
        // right, so it is the comparison with the held pieces that refuses it.
        ASSERT_TRUE(controller_->GetTransferGate().PutPartialMetadata(*entry_, row.stored));
        net_test::LogLines log;
        TorrentFile& file = Load();
        EXPECT_TRUE(file.IsLazyIndexing());
        if (row.line) {
            EXPECT_EQ(log.Count(row.line), 1) << log.Joined();
            // Refusing the hashes also gives up the pieces, in the transfer and in the entry
            // alike, since no hash is left to vouch for their bytes.
            EXPECT_EQ(file.GetHaveCount(), 0u);
            EXPECT_EQ(entry_->GetHaveCount(), 0u);
            EXPECT_TRUE(file.GetPieces().GetComputedHash(0).empty());
        } else {
            EXPECT_EQ(log.Count("invalid partial meta"), 0) << log.Joined();
            EXPECT_EQ(file.GetHaveCount(), 2u);
            EXPECT_EQ(file.GetPieces().GetComputedHash(0), ByteVector(kDigest, 0xA0));
            EXPECT_EQ(file.GetPieces().GetComputedHash(2), ByteVector(kDigest, 0xA2));
            EXPECT_TRUE(file.GetPieces().GetComputedHash(1).empty());
        }
    }
}

TEST_F(PartialMetadataTest, AFileHereWhoseHashesAreAllKnownIsIndexedWithoutReadingIt) {
    // The file itself is not on disk: its hashes can only come from the
    // partial metadata.
    const std::string content(3 * 1024, 'q');
    entry_ = MakeEntry("here.bin", ByteVector(), kPieces, static_cast<int64_t>(content.size()));
    // Marks the entry as a file that is present here, which is what makes the transfer index it
    // and not download it.
    MakeLocal(*entry_);
    ByteVector digests;
    for (uint32_t piece = 0; piece < kPieces; ++piece) {
        const ByteVector hash = Digest(*key_, Bytes(content.substr(piece * 1024, 1024)));
        digests.insert(digests.end(), hash.begin(), hash.end());
    }
    ASSERT_TRUE(controller_->GetTransferGate().PutPartialMetadata(*entry_, digests));
    net_test::LogLines log;
    TorrentFile& file = Load();
    EXPECT_EQ(log.Count("last piece indexed"), 1) << log.Joined();
    EXPECT_FALSE(file.IsLazyIndexing());
    // The file hash is the digest of the piece digests in order, so three known slots are enough
    // to compute it and to build the metadata.
    EXPECT_EQ(file.GetFileHashBytes(), Digest(*key_, digests));
    EXPECT_TRUE(file.IsMetadataLoaded());

    // With one slot unknown the file waits to be read.
    entry_ = MakeEntry("part.bin", ByteVector(), kPieces, static_cast<int64_t>(content.size()));
    MakeLocal(*entry_);
    // Clears bytes 20 to 39, the slot of piece 1. A slot of zeroes counts as not known.
    std::fill(digests.begin() + kDigest, digests.begin() + 2 * kDigest, 0);
    ASSERT_TRUE(controller_->GetTransferGate().PutPartialMetadata(*entry_, digests));
    TorrentFile& partly = Load();
    EXPECT_TRUE(partly.IsLazyIndexing());
    ASSERT_NE(partly.GetHasher(), nullptr);
    // The hasher takes over the two known digests and leaves the gap as it is, so its list equals
    // the stored row byte for byte.
    EXPECT_EQ(partly.GetHasher()->GetHashedPieces(), 2u);
    EXPECT_EQ(partly.GetHasher()->GetPieceDigests(), digests);
    // Only the unknown piece is left to be read and hashed.
    EXPECT_EQ(partly.GetIndexedPieces(), 2u);
    // The known pieces begin in the state of finished ones, while piece 1 begins at 0.
    EXPECT_EQ(partly.GetIndexState(0), 3);
    EXPECT_EQ(partly.GetIndexState(1), 0);
    EXPECT_EQ(partly.GetIndexState(2), 3);
}

TEST_F(PartialMetadataTest, HashesSavedAtUnloadAreFoundOnlyUnderTheSameSignature) {
    ASSERT_TRUE(controller_->GetTransferGate().PutPartialMetadata(*entry_, Slots({0, 2})));
    {
        TorrentFile& first = Load();
        ASSERT_EQ(first.GetHaveCount(), 2u);
    }
    // The unload saves what the transfer knows in place of the stored row,
    // here one that knows no piece.
    ASSERT_TRUE(controller_->GetTransferGate().PutPartialMetadata(*entry_, Slots({})));
    files_.front()->Remove("unload");
    files_.clear();
    net_test::LogLines log;
    TorrentFile& again = Load();
    EXPECT_EQ(log.Count("partial meta"), 0) << log.Joined();
    // Both pieces and their digests are back, so the row came from the unload and not from the
    // empty one stored before it.
    EXPECT_EQ(again.GetHaveCount(), 2u);
    EXPECT_EQ(again.GetPieces().GetComputedHash(2), ByteVector(kDigest, 0xA2));
    again.Remove("unload");
    files_.clear();

    // Another version of the entry (another signature) finds nothing.
    entry_->SetSig(ByteVector(SyncFileEntry::kSigSize, 0x77));
    TorrentFile& other = Load();
    EXPECT_EQ(log.Count("partial meta not found or out of date"), 1) << log.Joined();
    EXPECT_EQ(other.GetHaveCount(), 0u);
}

}  // namespace
}  // namespace torrenttest
