// A transfer's metadata is checked against its own geometry and the entry's
// file hash before any piece hash in it is trusted, and a peer's entry is
// taken only under a valid signature.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/fs/file_transfers.h"
#include "sync/keys/sync_secret.h"
#include "sync/torrent/file_version_id.h"
#include "sync/torrent/torrent_controller_impl.h"
#include "sync/torrent/torrent_file.h"
#include "tests/fs/log_lines.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

// Each parse test pairs a metadata buffer with an entry whose hash, piece count and size are set
// so that one check decides the outcome. The buffer comes from a hand-filled HandMetadata or from
// BuildFile, a TorrentFile is initialised with the entry, and ParseMetadata answers with a bool,
// an error text and, on success, a filled piece table. The later tests cover the steps around
// parsing: whether a transfer is made at all, how a version id matches an entry, and how a peer's
// entry is checked. Folder key, settings and controller are shared through the TorrentTest base.
class TorrentMetadataTest : public TorrentTest {
protected:
    // Builds the transfer directly instead of through FileTransfers::Make, so a test can also load
    // an entry that Make would refuse. Callers declare the entry before the file, which makes the
    // entry outlive the transfer.
    std::shared_ptr<TorrentFile> Load(const SyncFileEntry& entry) {
        auto file = std::make_shared<TorrentFile>(settings_);
        file->Init(entry, controller_, nullptr, folder_, nullptr);
        return file;
    }
    // Parses `metadata` for a one-piece entry whose hash is the digest of
    // `pieces` (what plain folders hash).
    bool ParseOnePiece(const HandMetadata& metadata, int64_t size, std::string* error) {
        // The entry's hash follows whatever list the caller set, so a refusal here comes from the
        // geometry and not from a hash mismatch.
        auto entry = MakeEntry("one.bin", Digest(*key_, metadata.pieces), 1, size);
        auto file = Load(*entry);
        const ByteVector bytes = metadata.Encode();
        BencodedDict dict;
        return file->ParseMetadata(bytes.data(), bytes.size(), &dict, error);
    }
};

// The rows sit on and just beyond both ends of the range, 1024 and 33554432 (32 * 1024 * 1024).
// The file is 1000 bytes long, so even the refused 1023 would hold it in one piece, and only the
// range check can turn that row down.
TEST_F(TorrentMetadataTest, PieceLengthsOutsideTheAcceptedRangeAreRefused) {
    struct Row {
        int64_t piece_length;
        bool accepted;
        const char* error;
    } const rows[] = {
        {1023, false, "unsupported piece size (1023)"},
        {1024, true, ""},
        {33554432, true, ""},
        {33554433, false, "unsupported piece size (33554433)"},
        {0, false, "unsupported piece size (0)"},
    };
    for (const Row& row : rows) {
        HandMetadata metadata;
        metadata.length = 1000;
        metadata.piece_length = row.piece_length;
        metadata.pieces = ByteVector(20, 0x5A);
        std::string error;
        EXPECT_EQ(ParseOnePiece(metadata, 1000, &error), row.accepted) << row.piece_length;
        // Accepted rows expect an empty string, so a successful parse must leave the error text
        // untouched.
        EXPECT_EQ(error, row.error) << row.piece_length;
    }
}

TEST_F(TorrentMetadataTest, ASinglePieceFileTakesAnyPieceLengthNotBelowItsSize) {
    HandMetadata metadata;
    metadata.length = 5000;
    // 5000 bytes in pieces of 4096 would need two pieces, but the entry claims one. With 65536 the
    // single piece covers the file, and the unchanged hash list stays valid.
    metadata.piece_length = 4096;
    metadata.pieces = ByteVector(20, 1);
    std::string error;
    EXPECT_FALSE(ParseOnePiece(metadata, 5000, &error));
    EXPECT_EQ(error, "wrong piece length");
    metadata.piece_length = 65536;
    error.clear();
    EXPECT_TRUE(ParseOnePiece(metadata, 5000, &error)) << error;
}

TEST_F(TorrentMetadataTest, HashListsOfTheWrongSizeAreRefused) {
    // Three pieces of 1024 bytes: the lists must hold three hashes of at
    // least 20 bytes each.
    struct Row {
        // 57 divides by three but gives hashes of 19 bytes, one short of the minimum. 61 does not
        // divide by three. 60 and 96 give hashes of 20 and 32 bytes. 0 is a list that is present
        // but empty, which gets a different error from a missing list.
        size_t list_length;
        bool accepted;
    } const rows[] = {{57, false}, {60, true}, {61, false}, {96, true}, {0, false}};
    for (const Row& row : rows) {
        HandMetadata metadata;
        metadata.length = 3000;
        metadata.piece_length = 1024;
        metadata.pieces = ByteVector(row.list_length, 7);
        // The digest is taken from this row's own list, so a wrong length cannot be hidden behind
        // a hash mismatch.
        auto entry = MakeEntry("three.bin", Digest(*key_, metadata.pieces), 3, 3000);
        auto file = Load(*entry);
        const ByteVector bytes = metadata.Encode();
        BencodedDict dict;
        std::string error;
        EXPECT_EQ(file->ParseMetadata(bytes.data(), bytes.size(), &dict, &error), row.accepted)
            << row.list_length;
        EXPECT_EQ(error, row.accepted ? "" : "wrong pieces size") << row.list_length;
        if (row.accepted) {
            // The hash size is not fixed: it is the list length divided by the piece count, so 96
            // bytes for three pieces make 32.
            EXPECT_EQ(file->GetPieces().GetHashSize(), row.list_length / 3);
        }
    }
}

TEST_F(TorrentMetadataTest, BuiltMetadataFillsThePieceTableWithHashesAndChecksums) {
    std::string content(5000, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        // i * 7 repeats every 256 bytes, and 1024 is a multiple of 256, so without the second term
        // all full pieces would be identical. Adding 13 per piece makes piece 0 start with 0 and
        // piece 1 with 13, which the lookup by checksum below needs to tell them apart.
        content[i] = static_cast<char>(i * 7 + (i / 1024) * 13);
    }
    const BuiltFile built = BuildFile(key_, content, 1024);
    ASSERT_EQ(built.pieces, 5u);
    auto entry = MakeEntry("built.bin", built.hash, 5, 5000);
    auto file = Load(*entry);
    BencodedDict dict;
    std::string error;
    ASSERT_TRUE(file->ParseMetadata(built.metadata.data(), built.metadata.size(), &dict, &error))
        << error;
    for (uint64_t i = 0; i < 5; ++i) {
        // Four full pieces take 4096 of the 5000 bytes, which leaves 904 for the last one.
        const ByteVector data(built.content.data() + i * 1024, i == 4 ? 904 : 1024);
        EXPECT_EQ(file->GetPieces().GetHash(i), Digest(*key_, data)) << i;
        // Zero is what a piece keeps when no checksum list was taken, so a nonzero value shows
        // that the list was read.
        EXPECT_NE(file->GetPieces().GetChecksum(i), 0u) << i;
        EXPECT_EQ(file->GetPieces().FindByChecksum(file->GetPieces().GetChecksum(i)).front(), i);
    }
    // The "info" span lies inside the buffer and is the "info" value.
    const std::string text(built.metadata.begin(), built.metadata.end());
    // "4:info" is six characters long, so adding 6 gives the position where the value itself
    // begins.
    EXPECT_EQ(file->GetInfoOffset(), text.find("4:info") + 6);
    // The one extra byte is the "e" that closes the outer dictionary, so "info" has to be its last
    // key.
    EXPECT_EQ(file->GetInfoOffset() + file->GetInfoLength() + 1, built.metadata.size());
}

TEST_F(TorrentMetadataTest, ARollingChecksumListOfTheWrongLengthIsIgnored) {
    HandMetadata metadata;
    metadata.length = 2048;
    metadata.piece_length = 1024;
    metadata.pieces = ByteVector(40, 3);
    metadata.with_rp = true;
    // Two pieces need four bytes each, eight in all. Seven bytes do not fail the parse; the
    // checksums just stay zero.
    metadata.rp = ByteVector(7, 0x11);
    auto entry = MakeEntry("rp.bin", Digest(*key_, metadata.pieces), 2, 2048);
    auto file = Load(*entry);
    const ByteVector bytes = metadata.Encode();
    BencodedDict dict;
    std::string error;
    ASSERT_TRUE(file->ParseMetadata(bytes.data(), bytes.size(), &dict, &error)) << error;
    EXPECT_EQ(file->GetPieces().GetChecksum(0), 0u);
    EXPECT_EQ(file->GetPieces().GetChecksum(1), 0u);

    // Each checksum is four bytes, most significant first: 0,0,0,9 reads as 9 and 0,0,1,0 as 256.
    // The entry's hash covers only "pieces", so the same entry still fits after this change, and
    // the second parse on the same transfer replaces the zeros.
    metadata.rp = ByteVector{0, 0, 0, 9, 0, 0, 1, 0};
    const ByteVector good = metadata.Encode();
    ASSERT_TRUE(file->ParseMetadata(good.data(), good.size(), &dict, &error)) << error;
    EXPECT_EQ(file->GetPieces().GetChecksum(0), 9u);
    EXPECT_EQ(file->GetPieces().GetChecksum(1), 256u);
}

TEST_F(TorrentMetadataTest, BrokenOrForeignMetadataIsRefused) {
    HandMetadata metadata;
    metadata.length = 1000;
    metadata.piece_length = 1024;
    metadata.pieces = ByteVector(20, 9);
    auto entry = MakeEntry("x.bin", Digest(*key_, metadata.pieces), 1, 1000);
    auto file = Load(*entry);
    BencodedDict dict;
    std::string error;

    // The last "e" ends the integer, so both dictionaries are still open when the buffer runs out.
    const std::string garbage = "d4:infod6:lengthi1000e";
    EXPECT_FALSE(file->ParseMetadata(reinterpret_cast<const uint8_t*>(garbage.data()),
                                     garbage.size(), &dict, &error));
    EXPECT_EQ(error, "torrent is not valid bencoding");

    HandMetadata missing = metadata;
    missing.with_pieces = false;
    const ByteVector no_pieces = missing.Encode();
    error.clear();
    EXPECT_FALSE(file->ParseMetadata(no_pieces.data(), no_pieces.size(), &dict, &error));
    EXPECT_EQ(error, "torrent contains no piece hashes");

    // Another file's hashes: the digest of the list is not the entry's.
    HandMetadata other = metadata;
    // The list keeps its 20 bytes, so it passes the size check and only the digest can refuse it.
    other.pieces = ByteVector(20, 10);
    const ByteVector foreign = other.Encode();
    error.clear();
    EXPECT_FALSE(file->ParseMetadata(foreign.data(), foreign.size(), &dict, &error));
    EXPECT_EQ(error, "Failed to verify metadata hash");
}

TEST_F(TorrentMetadataTest, PlainFoldersHashThePiecesAndEncryptedFoldersTheWholeBuffer) {
    const std::string content(3000, 'q');
    // A plain folder: a changed "length" leaves the hash of "pieces" valid.
    {
        const BuiltFile built = BuildFile(key_, content, 1024);
        auto entry = MakeEntry("plain.bin", built.hash, 3, 3000);
        auto file = Load(*entry);
        std::string text(built.metadata.begin(), built.metadata.end());
        const size_t at = text.find("6:lengthi3000e");
        ASSERT_NE(at, std::string::npos);
        // The replacement has the same 14 characters, so the bencoding stays well formed, and 3001
        // bytes still make three pieces of 1024.
        text.replace(at, 14, "6:lengthi3001e");
        BencodedDict dict;
        std::string error;
        EXPECT_TRUE(file->ParseMetadata(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                        &dict, &error))
            << error;
    }
    // An encrypted folder's key (third version) hashes the whole buffer.
    std::shared_ptr<FolderKey> encrypted = FolderKey::CreateFromSecret(SyncSecret::GenerateD());
    ASSERT_TRUE(encrypted && encrypted->IsEncryptedFolder() && encrypted->CanEncrypt());
    auto encrypted_controller = std::make_shared<SyncFilesController>(settings_, context_);
    KeptEntryJobs::On(*encrypted_controller);
    const std::string other_root = dir_ + "/encrypted";
    ASSERT_EQ(mkdir(other_root.c_str(), 0755), 0);
    {
        // The core lock is held only for the controller's set-up and is released before the file
        // is built and parsed.
        CoreLock lock;
        ASSERT_TRUE(encrypted_controller->SetUpBare(other_root, encrypted));
    }
    const BuiltFile built = BuildFile(encrypted, content, 1024);
    SyncFileEntry entry(*encrypted, PathVector("e.bin"), other_root, built.hash, 3, 3000,
                        kEntryFile);
    auto file = std::make_shared<TorrentFile>(settings_);
    file->Init(entry, encrypted_controller, nullptr, folder_, nullptr);
    BencodedDict dict;
    std::string error;
    ASSERT_TRUE(file->ParseMetadata(built.metadata.data(), built.metadata.size(), &dict, &error))
        << error;
    // The plain hash list came out of "epieces".
    const ByteVector first(built.content.data(), 1024);
    EXPECT_EQ(file->GetPieces().GetHash(0), Digest(*encrypted, first));

    std::string text(built.metadata.begin(), built.metadata.end());
    const size_t at = text.find("6:lengthi3000e");
    ASSERT_NE(at, std::string::npos);
    // The same edit that the plain folder accepted now fails, because "length" lies within the
    // hashed bytes.
    text.replace(at, 14, "6:lengthi3001e");
    EXPECT_FALSE(file->ParseMetadata(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                     &dict, &error));
    EXPECT_EQ(error, "Failed to verify metadata hash");

    // Sixteen bytes of "epieces" are a vector and no hashes.
    HandMetadata short_list;
    short_list.length = 3000;
    short_list.piece_length = 1024;
    short_list.with_pieces = false;
    short_list.with_epieces = true;
    // This buffer does not match the entry's hash either, so the error expected below also shows
    // that the hash list is looked for before the digest is compared.
    short_list.epieces = ByteVector(16, 4);
    const ByteVector bytes = short_list.Encode();
    error.clear();
    EXPECT_FALSE(file->ParseMetadata(bytes.data(), bytes.size(), &dict, &error));
    EXPECT_EQ(error, "torrent contains no piece hashes");
}

TEST_F(TorrentMetadataTest, AnEntryWithoutPiecesGetsNoTransferAndNoParse) {
    // What a peer may send: a sized file that claims no pieces, or more
    // pieces than its size can hold.
    TorrentControllerImpl torrents(context_);
    std::shared_ptr<FileTransfers> transfers = torrents.ForFolder(controller_, folder_);
    // A piece is at least 1024 bytes long, so a file of 100 bytes has exactly one: zero is too few
    // and two are too many.
    struct Row {
        uint32_t pieces;
        bool made;
    } const rows[] = {{0, false}, {2, false}, {1, true}};
    for (const Row& row : rows) {
        auto entry = MakeEntry("none.bin", ByteVector(20, 1), row.pieces, 100);
        FileTransferRequest request;
        request.type = FileTransferClass::kPieces;
        request.entry = entry.get();
        request.controller = controller_;
        std::shared_ptr<FileTransfer> made = transfers->Make(request);
        EXPECT_EQ(made != nullptr, row.made) << row.pieces;
        // The transfer is removed inside the loop body, while the entry it was made from is still
        // alive.
        if (made) std::static_pointer_cast<TorrentFile>(made)->Remove("test");
    }
    // A transfer made around the check never divides by its piece count.
    auto entry = MakeEntry("zero.bin", ByteVector(20, 1), 0, 100);
    auto file = Load(*entry);
    HandMetadata metadata;
    metadata.length = 100;
    metadata.piece_length = 1024;
    metadata.pieces = ByteVector(20, 1);
    const ByteVector bytes = metadata.Encode();
    BencodedDict dict;
    // The error pointer may be null; the refusal is then told by the return value alone.
    EXPECT_FALSE(file->ParseMetadata(bytes.data(), bytes.size(), &dict, nullptr));
}

// An id holding only a hash matches an entry on the hash alone. Once it holds a signature too,
// both must agree.
TEST_F(TorrentMetadataTest, FileVersionIdsNameAVersionByHashAndSignature) {
    auto entry = MakeEntry("v.bin", ByteVector(20, 0x31), 1, 10);
    ASSERT_TRUE(key_->SignFile(*entry, false));
    const FileVersionId full = FileVersionId::FromEntry(*entry);
    EXPECT_EQ(full.signature.size(), 64u);
    EXPECT_TRUE(full.Matches(*entry));
    EXPECT_TRUE(FileVersionId(ByteVector(20, 0x31)).Matches(*entry));
    FileVersionId wrong = full;
    // One flipped bit leaves the hash equal and changes only the signature, which is enough to
    // break the match.
    wrong.signature[0] ^= 1;
    EXPECT_FALSE(wrong.Matches(*entry));
    EXPECT_FALSE(FileVersionId(ByteVector(20, 0x32)).Matches(*entry));

    EXPECT_TRUE(FileVersionId::Differs(full, wrong));
    // A signature missing on one side is not a difference, so ids with equal hashes differ only
    // when both carry signatures and these disagree.
    EXPECT_FALSE(FileVersionId::Differs(full, FileVersionId(full.hash)));
    EXPECT_TRUE(FileVersionId::Differs(full, FileVersionId(ByteVector(20, 0x32))));

    BencodedDict dict;
    FileVersionId(full.hash).Write(dict);
    // "sig" is written even when the signature is empty, and it reads back as empty.
    ASSERT_NE(dict.GetString("sig"), nullptr);
    const FileVersionId read = FileVersionId::Read(dict);
    EXPECT_EQ(read.hash, full.hash);
    EXPECT_TRUE(read.signature.empty());
    // A dictionary without the keys gives an id with an empty hash, so a caller has to check for
    // that.
    EXPECT_TRUE(FileVersionId::Read(BencodedDict()).hash.empty());
}

TEST_F(TorrentMetadataTest, APeersEntryIsTakenOnlyUnderAValidSignature) {
    auto entry = MakeEntry("peer.bin", ByteVector(20, 0x44), 1, 10);
    // The times are set before signing, so the signature is made over the finished entry.
    entry->SetTime(1700000000);
    entry->SetMTime(1690000000);
    ASSERT_TRUE(key_->SignFile(*entry, false));
    auto file = Load(*entry);
    BencodedDict sent;
    entry->ToPeerDict(sent, false, *key_);
    std::unique_ptr<SyncFileEntry> taken = file->ParsePeerFileEntry(sent);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->GetFileHash(), entry->GetFileHash());

    // The signed size changed after signing.
    SyncFileEntry bigger(*entry);
    // The copy is changed and not signed again, so it goes out with a signature made for size 10.
    // Eleven bytes still fit in one piece, which leaves the signature as the reason for refusal.
    bigger.SetSize(11);
    BencodedDict changed;
    bigger.ToPeerDict(changed, false, *key_);
    std::unique_ptr<SyncFileEntry> refused = file->ParsePeerFileEntry(changed);
    EXPECT_EQ(refused, nullptr);
    // Both refusals return null, so the log line is what tells a bad signature from a dictionary
    // that could not be read.
    EXPECT_TRUE(LogHasLine("unable to verify file entry signature"));

    // An empty dictionary fails earlier, while the entry is being constructed, so there is no
    // signature to check yet.
    EXPECT_EQ(file->ParsePeerFileEntry(BencodedDict()), nullptr);
    EXPECT_TRUE(LogHasLine("unable to construct file entry from dict"));
}

}  // namespace
}  // namespace torrenttest
