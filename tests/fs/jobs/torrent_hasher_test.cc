/*
 * Checks how a file is divided into pieces and hashed. The first tests cover the arithmetic of
 * piece lengths; the others feed a hasher buffers with their offsets, call BuildMetadata and
 * compare metadata and info hash with a reference that computes them separately from the same
 * data. Plain and encrypting folder keys, an empty file, a file that grew and a missing buffer are
 * covered.
 */
#include "sync/fs/jobs/torrent_hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "tests/fs/jobs/hash_reference.h"

namespace torrent_hasher_test {
namespace {

using hashref::RandomData;

std::shared_ptr<FolderKey> KeyOf(char family, size_t seed_size) {
    // The secret is the family letter followed by the Base32 text of seed_size equal bytes, so
    // each call with the same arguments gives the same key. The temporary string lives until the
    // whole expression ends, which keeps the data pointer valid.
    return FolderKey::CreateFromSecret(std::string(1, family).append(
        Base32Encode(ByteVector(std::string(seed_size, '\x04').data(), seed_size))));
}

std::string Text(const ByteVector& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Hashes the data in chunks of `chunk` bytes, handed over in reverse order as
// pool workers may finish them.
void HashInChunks(TorrentHasher& hasher, const std::string& data, uint64_t chunk) {
    std::vector<uint64_t> offsets;
    for (uint64_t at = 0; at < data.size(); at += chunk) offsets.push_back(at);
    std::reverse(offsets.begin(), offsets.end());
    for (uint64_t at : offsets) {
        // HashBuffer takes a writable pointer, so it gets a copy and the data stays unchanged for
        // the reference. substr shortens the last chunk: 1,000,001 bytes in chunks of 131,072 make
        // seven full ones and one of 82,497.
        std::string part = data.substr(at, chunk);
        ASSERT_TRUE(hasher.HashBuffer(reinterpret_cast<uint8_t*>(&part[0]), part.size(), at));
    }
}

TEST(TorrentHasherTest, PieceLengthsFollowTheSettings) {
    // Results are powers of two and at least 1024, even when both limits are 0. Policy 0 keeps to
    // the limits, so 2^40 bytes stop at 2^30, while policy 1 may go below the minimum: 8192 with a
    // minimum of 32768. An empty file gets the minimum under policy 0 and 1024 under policy 1.
    const struct {
        uint64_t length;
        int64_t minimum, maximum;
        int32_t policy;
        uint64_t piece;
    } cases[] = {
        {1000000, 32768, 2097152, 0, 32768},
        {104857600, 32768, 2097152, 0, 131072},
        {10737418240ull, 32768, 2097152, 0, 2097152},
        {104857600, 32768, 2097152, 1, 8192},  // sqrt 10,240 halved: 5,120
        {1, 32768, 2097152, 0, 32768},
        {0, 32768, 2097152, 0, 32768},
        {0, 32768, 2097152, 1, 1024},
        {1000000, 0, 0, 0, 1024},
        {1000000, 5000, 0, 0, 8192},  // the minimum rounded up to a power of two
        {1ull << 40, 32768, 1 << 30, 0, 1ull << 30},
        {1ull << 40, 1 << 30, 32768, 0, 1ull << 30},  // the larger setting is the maximum
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(CalcPieceLengthFor(c.length, c.minimum, c.maximum, c.policy), c.piece);
    }

    // Through the settings object, with its defaults and a changed policy.
    auto context = std::make_shared<RunContext>();
    // The last argument is a fixed piece length, and 0 leaves the choice to the rule. No key is
    // needed to ask for the length.
    EXPECT_EQ(TorrentHasher(context->settings, nullptr, 104857600, 0).GetPieceLength(), 131072u);
    auto settings = std::make_shared<TransferSettings>(context->settings);
    ASSERT_TRUE(settings->Set<int>(TS_torrent_piece_size_policy, 1));
    EXPECT_EQ(TorrentHasher(settings, nullptr, 104857600, 0).GetPieceLength(), 8192u);

    // The layout alone, as a lazily indexed file gets it, is the one its
    // hasher will use: with the defaults, changed settings and none at all.
    auto small = std::make_shared<TransferSettings>(context->settings);
    ASSERT_TRUE(small->Set<int>(TS_torrent_min_piece_size, 4096));
    ASSERT_TRUE(small->Set<int>(TS_torrent_max_piece_size, 65536));
    for (const std::shared_ptr<TransferSettings>& each :
         {context->settings, settings, small, std::shared_ptr<TransferSettings>()}) {
        for (uint64_t length : {1ull, 10240ull, 104857600ull, 10737418240ull}) {
            SCOPED_TRACE(length);
            EXPECT_EQ(CalcPieceLengthFor(each.get(), length),
                      TorrentHasher(each, nullptr, length, 0).GetPieceLength());
        }
    }
    // The same length gives 131072 by default, but here the maximum of 65536 cuts it.
    EXPECT_EQ(CalcPieceLengthFor(small.get(), 104857600), 65536u);
    EXPECT_EQ(CalcPieceLengthFor(nullptr, 104857600), 131072u);
}

TEST(TorrentHasherTest, PieceSizeFromSizeAndCountNeverDividesByZero) {
    // Size divided by count, raised to the next power of two, at least 1024. 31 pieces of 32768
    // hold 1,015,808 bytes, so one byte more needs 65536. A count of 0 acts like 1, and the
    // largest size stops at 2^62 because 2^64 would not fit.
    const struct {
        uint64_t size, count, piece;
    } cases[] = {
        {1000000, 31, 32768}, {0, 5, 1024},
        {1015809, 31, 65536}, {1024, 1, 1024},
        {1025, 1, 2048},      {1000000, 0, 1048576},
        {0, 0, 1024},         {UINT64_MAX, 1, 1ull << 62},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CalcPieceSize(c.size, c.count), c.piece) << c.size << "/" << c.count;
    }
}

TEST(TorrentHasherTest, PlainMetadataMatchesDigestsComputedApart) {
    const struct {
        char family;
        size_t seed;
        bool sha256;
        uint64_t length;
        uint64_t piece;
    } cases[] = {
        {'A', 20, false, 1000001, 32768},  // the last piece is 16,961 bytes
        {'A', 20, false, 1000000, 0},      // piece length by the rule: 31 pieces
        {'A', 20, false, 1, 0},
        {'G', 32, true, 300000, 65536},  // SHA-256 folders
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::shared_ptr<FolderKey> key = KeyOf(c.family, c.seed);
        ASSERT_TRUE(key);
        ASSERT_FALSE(key->CanEncrypt());
        const std::string data = RandomData(c.length, 7);
        auto context = std::make_shared<RunContext>();
        TorrentHasher hasher(context->settings, key, c.length, c.piece);
        // Read back from the hasher because the table's 0 means that the rule picks it.
        const uint64_t piece = hasher.GetPieceLength();
        EXPECT_EQ(hasher.GetPieceCount(), (c.length + piece - 1) / piece);
        EXPECT_EQ(hasher.GetDigestSize(), c.sha256 ? 32u : 20u);
        // Four pieces to a chunk, so each buffer starts on a piece border. For 1,000,001 bytes the
        // first buffer handed over holds the last three pieces, one of them short, and each digest
        // must land by its offset.
        HashInChunks(hasher, data, 4 * piece);
        EXPECT_TRUE(hasher.IsDone());
        ByteVector metadata, info_hash;
        ASSERT_TRUE(hasher.BuildMetadata(&metadata, &info_hash));
        const hashref::Expected expected = hashref::Metadata(data, piece, c.sha256);
        EXPECT_EQ(Text(metadata), expected.metadata);
        EXPECT_EQ(Text(info_hash), expected.info_hash);
    }
}

TEST(TorrentHasherTest, EncryptedMetadataHasEncryptedPiecesAndNoRollingChecksums) {
    std::shared_ptr<FolderKey> key = KeyOf('D', 20);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->CanEncrypt());
    const std::string encryption_key = Text(key->GetSecret()->GetEncryptionKey());
    ASSERT_EQ(encryption_key.size(), 16u);
    // A short last piece, a file far smaller than one piece, and exactly two full pieces.
    for (uint64_t length : {uint64_t{1000001}, uint64_t{5}, uint64_t{65536}}) {
        SCOPED_TRACE(length);
        const std::string data = RandomData(length, 11);
        TorrentHasher hasher(nullptr, key, length, 32768);
        ASSERT_TRUE(hasher.IsEncrypting());
        HashInChunks(hasher, data, 65536);
        ByteVector metadata, info_hash;
        ASSERT_TRUE(hasher.BuildMetadata(&metadata, &info_hash));
        const hashref::Expected expected = hashref::Metadata(data, 32768, false, encryption_key);
        EXPECT_EQ(Text(metadata), expected.metadata);
        EXPECT_EQ(Text(info_hash), expected.info_hash);
        // Bencoding writes a string as its length, a colon and its text, so this looks for the key
        // itself.
        EXPECT_EQ(Text(metadata).find("2:rp"), std::string::npos);
        // Built twice, the metadata stays the same.
        ByteVector again, again_hash;
        ASSERT_TRUE(hasher.BuildMetadata(&again, &again_hash));
        // BuildMetadata must therefore not use up or alter the stored digests.
        EXPECT_EQ(again, metadata);
    }
}

TEST(TorrentHasherTest, AnEmptyFileHasNoPiecesAndNothingWraps) {
    std::shared_ptr<FolderKey> key = KeyOf('A', 20);
    TorrentHasher hasher(nullptr, key, 0, 0);
    // With an unsigned count of 0, count - 1 would wrap to a huge index, so code that looks for a
    // last piece must handle this case apart.
    EXPECT_EQ(hasher.GetPieceCount(), 0u);
    EXPECT_TRUE(hasher.IsDone());
    uint8_t byte = 0;
    EXPECT_TRUE(hasher.HashBuffer(&byte, 0, 0));
    ByteVector metadata, info_hash;
    ASSERT_TRUE(hasher.BuildMetadata(&metadata, &info_hash));
    EXPECT_EQ(Text(metadata), hashref::Metadata("", 32768, false).metadata);
    // With no pieces the info hash is the digest of empty input.
    EXPECT_EQ(Text(info_hash), hashref::Digest("", false));
}

TEST(TorrentHasherTest, DataBeyondTheLastPieceIsIgnored) {
    std::shared_ptr<FolderKey> key = KeyOf('A', 20);
    const std::string data = RandomData(40000, 3);
    TorrentHasher hasher(nullptr, key, 40000, 32768);
    std::string grown = std::string(data).append(60000, 'x');  // the file grew meanwhile
    ASSERT_TRUE(hasher.HashBuffer(reinterpret_cast<uint8_t*>(&grown[0]), grown.size(), 0));
    // 40,000 bytes make one piece of 32,768 and one of 7,232. The second must end at 40,000
    // although the buffer goes on to 100,000, or its digest would include the added bytes.
    EXPECT_EQ(hasher.GetHashedPieces(), 2u);
    ByteVector metadata, info_hash;
    ASSERT_TRUE(hasher.BuildMetadata(&metadata, &info_hash));
    EXPECT_EQ(Text(metadata), hashref::Metadata(data, 32768, false).metadata);
    // Without data nothing is hashed and the hasher fails.
    EXPECT_FALSE(hasher.HashBuffer(nullptr, 10, 0));
    // The failure sticks: both pieces were hashed before, yet BuildMetadata refuses from now on.
    EXPECT_TRUE(hasher.IsFailed());
    EXPECT_FALSE(hasher.BuildMetadata(&metadata, &info_hash));
}

}  // namespace
}  // namespace torrent_hasher_test
