// The fixture of a folder over a real files controller whose folder holds
// one complete file ("/own.bin", 1000 bytes), with a key whose peer id is
// OwnFileMakePeer(0x99), and of peers whose availability records the test
// sets.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "tests/transfer/test_folder.h"

inline PeerID OwnFileMakePeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x40;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

class OwnFileFolderTest : public ScannedFolderTest {
protected:
    void SetUp() override {
        ScannedFolderTest::SetUp();
        hash_ = std::make_shared<TorrentHashController>(context_);
        context_->hash_controller = hash_;
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x33').data(), 20))));
        ASSERT_TRUE(key_);
        key_->SetPeerId(OwnFileMakePeer(0x99));
        root_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        Put(root_ + "/own.bin", std::string(1000, 'o'));
        settings_ = PrivateDriveSettings();
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        ASSERT_TRUE(StartScanned(*controller_, root_, key_, "/own.bin"));
    }
    // A fixture that holds more of the folder lets it go first.
    void TearDown() override {
        StopController(controller_);
        context_->hash_controller.reset();
        hash_.reset();
        ScannedFolderTest::TearDown();
    }
    // The peer holds `have` of the pieces of the file at `path`.
    void PeerHas(const std::shared_ptr<SyncPeer>& peer, int32_t have,
                 const std::string& path = "/own.bin") {
        RunOnThread([&] {
            const SyncNode* node = controller_->GetTree()->Find(path);
            ASSERT_TRUE(node && node->GetEntry());
            const SyncFileEntry& entry = *node->GetEntry();
            controller_->Trees().Availability().UpdatePeerFile(
                peer->index(), entry.GetSerial(), have, nullptr, 0, entry.GetTotalPieces(),
                &key_->GetHashProvider());
        });
    }
    uint32_t OwnFilePieces() {
        uint32_t total = 0;
        RunOnThread([&] {
            total = controller_->GetTree()->Find("/own.bin")->GetEntry()->GetTotalPieces();
        });
        return total;
    }

    std::shared_ptr<TorrentHashController> hash_;
    std::shared_ptr<FolderKey> key_;
    std::string root_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<SyncFilesController> controller_;
};
