// Merges between two real files controllers of one folder (one secret, two
// peer ids) on one core thread: the test carries each message from one
// merge controller to the other through its bencoded form, and hands what
// each side takes to its files controller's remote-entry path, as the
// folder does. Changes are made on disk and found by a scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_folder_merge_controller.h"
#include "sync/util/base64.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"
#include "tests/transfer/merge_test_support.h"

namespace {

constexpr uint32_t kCurrentVersion = PeerVersion::Make(3, 1, 2);

using mergetest::PeerOrigin;

// Notes the paths of what a merge hands on; lets it be applied unless told
// not to.
class MergeHandedFiles : public RemoteFilesWatch {
public:
    bool OnRemoteFiles(std::vector<std::unique_ptr<SyncFileEntry>>& files,
                       const std::shared_ptr<EntryOrigin>&) override {
        for (const auto& entry : files) handed.push_back(entry->GetPath());
        if (apply_remote) return false;
        files.clear();
        return true;
    }
    std::vector<std::string> handed;
    bool apply_remote = true;
};

PeerID MergePeerId(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x30;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

// One device's side of the folder.
struct Side {
    std::string root;
    PeerID id;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<SyncFilesController> files;
    // What the merges handed to `files`.
    MergeHandedFiles* remote = nullptr;
    std::unique_ptr<SyncFolderMergeController> merge;
    uint32_t version = kCurrentVersion;
    // The general settings of the side's core: the test core's unless a
    // test gives the side a core of its own.
    std::shared_ptr<GeneralSettings> general;
};

// What went over the wire in one merge.
struct Exchange {
    // ">m" from master to slave, "<m" back.
    std::vector<std::string> kinds;
    std::vector<BencodedDict> messages;
    int32_t master_error = 0;
    int32_t slave_error = 0;
    std::string master_text;
    std::string slave_text;
};

class MergeTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        hash_ = std::make_shared<TorrentHashController>(context_);
        context_->hash_controller = hash_;
        secret_ =
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x5A').data(), 20)));
        SetCachedWallSeconds(1700000000);
    }
    void TearDown() override {
        for (Side* side : {&a_, &b_}) {
            if (side->merge) RunOnThread([&] { side->merge.reset(); });
            StopController(side->files);
        }
        context_->hash_controller.reset();
        hash_.reset();
        ControllerThreadTest::TearDown();
        RefreshCachedClocks();
    }

    // The peer form of the side's entry at the tree path.
    BencodedDict PeerFormOf(Side& side, const char* path) {
        BencodedDict form;
        RunOnThread([&] {
            const SyncNode* node = side.files->GetTree()->Find(path);
            ASSERT_TRUE(node && node->GetEntry());
            node->GetEntry()->ToPeerDict(form, side.key->CanEncrypt(), *side.key);
        });
        return form;
    }

    // Makes the side's folder with `files` (name -> content; a name ending
    // in "/" is a folder) and starts its controller, which indexes it.
    void Start(Side& side, const std::string& name, uint8_t id,
               const std::vector<std::pair<std::string, std::string>>& files) {
        side.root = dir_ + "/" + name;
        ASSERT_EQ(mkdir(side.root.c_str(), 0755), 0);
        for (const auto& [path, content] : files) Write(side, path, content);
        side.id = MergePeerId(id);
        side.key = FolderKey::CreateFromSecret(secret_);
        ASSERT_TRUE(side.key);
        side.key->SetPeerId(side.id);
        side.settings = PrivateDriveSettings();
        side.files = std::make_shared<SyncFilesController>(side.settings, context_);
        side.general = context_->general_settings;
        auto remote = std::make_unique<MergeHandedFiles>();
        side.remote = remote.get();
        side.files->SetRemoteFilesWatch(std::move(remote));
        ASSERT_TRUE(StartOn(*side.files, side.root, side.key, nullptr, nullptr));
        ASSERT_TRUE(WaitUntil([&] { return Idle(side); }));
        // The first scan indexes what the folder holds.
        Rescan(side, GetCachedWallSeconds());
    }
    static void Write(const Side& side, const std::string& path, const std::string& content) {
        const std::string full = side.root + "/" + path;
        if (!path.empty() && path.back() == '/') {
            ASSERT_EQ(mkdir(full.c_str(), 0755), 0) << full;
        } else {
            Put(full, content);
        }
    }
    bool Idle(Side& side) {
        return side.files->IsInitialized() && side.files->GetJobQueue().IsIdle() &&
               side.files->GetReceivedBatches().Pending().size() == 0 &&
               !side.files->IsScanInProgress();
    }
    // A scan of the side's folder at wall-clock time `when`.
    void Rescan(Side& side, int64_t when) {
        SetCachedWallSeconds(when);
        RunOnThread([&] { side.files->StartPeriodicScan(true); });
        ASSERT_TRUE(WaitUntil([&] { return Idle(side); }));
    }
    std::unique_ptr<SyncFolderMergeController> MakeMerge(Side& side, bool master,
                                                         const Side& other) {
        return MakeMergeOn(side.files->GetTree(), side, master, other);
    }
    // One merge of `master` with `slave`; `tamper` may change a message on
    // its way (true: towards the slave). Both sides apply what they took.
    Exchange Merge(Side& master, Side& slave,
                   const std::function<void(BencodedDict&, bool)>& tamper = {}) {
        Exchange exchange;
        RunOnThread([&] {
            master.merge = MakeMerge(master, true, slave);
            slave.merge = MakeMerge(slave, false, master);
            BencodedDict message;
            master.merge->WriteInitialRequest(message);
            bool to_slave = true;
            bool ending = false;
            for (int step = 0; step < 10000 && message.Find("m"); ++step) {
                if (tamper) tamper(message, to_slave);
                exchange.kinds.push_back((to_slave ? ">" : "<") + message.GetText("m"));
                exchange.messages.push_back(message);
                Side& receiver = to_slave ? slave : master;
                const BencodedDict wire(BencEntity::SerializeToByteVector(message));
                BencodedDict reply;
                const bool go_on =
                    receiver.merge->ProcessRemoteMessage(wire, reply, nullptr, nullptr);
                if (ending) break;
                // A side that ends still sends what it wrote; the other side
                // reads it, and the connection is gone after that.
                if (!go_on) ending = true;
                message = std::move(reply);
                to_slave = !to_slave;
            }
            exchange.master_error = master.merge->error();
            exchange.slave_error = slave.merge->error();
            exchange.master_text = master.merge->error_text();
            exchange.slave_text = slave.merge->error_text();
        });
        EXPECT_TRUE(WaitUntil([&] { return Idle(master) && Idle(slave); }));
        RunOnThread([&] {
            master.files->GetReceivedBatches().Finish();
            slave.files->GetReceivedBatches().Finish();
        });
        return exchange;
    }
    ByteVector TreeHash(Side& side) {
        ByteVector hash;
        RunOnThread([&] { hash = side.files->GetTree()->GetTreeHash(); });
        return hash;
    }
    // Merges until both trees are equal (at most `rounds` merges); the
    // number of merges it took, or -1.
    int Converge(Side& master, Side& slave, int rounds = 4) {
        for (int i = 1; i <= rounds; ++i) {
            Merge(master, slave);
            if (TreeHash(master) == TreeHash(slave)) return i;
        }
        return -1;
    }
    // The entry at the path: its state and owner, "" when missing.
    std::string Describe(Side& side, const std::string& path) {
        std::string out;
        RunOnThread([&] { out = mergetest::DescribeEntry(*side.files->GetTree(), path); });
        return out;
    }
    void CheckSubtreeRequest(uint32_t version, const char* expected);
    // A tree of the side's folder on the general heap, which a test may
    // shape freely.
    std::unique_ptr<SyncFileEntryTree> HeapTree(Side& side) {
        auto tree = std::make_unique<SyncFileEntryTree>(&side.key->GetHashProvider(), side.settings,
                                                        '/', SyncFileEntryTree::Memory::kHeap);
        tree->CreateRoot(side.root);
        return tree;
    }
    static void AddFolder(SyncFileEntryTree& tree, Side& side, const std::string& path) {
        SyncFileEntry entry(*side.key, PathVector(path, '/'), side.root, kEntryFolder);
        ASSERT_NE(tree.Insert(entry), nullptr) << path;
    }
    std::unique_ptr<SyncFolderMergeController> MakeMergeOn(SyncFileEntryTree* tree, Side& side,
                                                           bool master, const Side& other) {
        auto merge = std::make_unique<SyncFolderMergeController>(
            side.settings, side.files, tree, false, master, side.key, side.root, true, ByteVector(),
            other.version, other.id, side.general);
        // What the side takes comes from the other side.
        merge->set_entry_origin(std::make_shared<PeerOrigin>(other.id));
        return merge;
    }
    void SetLimits(Side& side, int files, int nodes, int requests) {
        RunOnThread([&] {
            side.settings->Set<int>(TS_merge_max_message_files, files);
            side.settings->Set<int>(TS_merge_max_message_nodes, nodes);
            side.settings->Set<int>(TS_merge_max_message_requests, requests);
        });
    }

    std::shared_ptr<TorrentHashController> hash_;
    std::string secret_;
    Side a_;
    Side b_;
};

int Count(const std::vector<std::string>& kinds, const std::string& kind) {
    int n = 0;
    for (const std::string& k : kinds) n += k == kind ? 1 : 0;
    return n;
}

TEST_F(MergeTest, TwoFoldersConvergeAndTheNewerVersionWins) {
    Start(a_, "a", 9,
          {{"docs/", ""}, {"docs/one.txt", "one"}, {"gone.txt", "gone"}, {"shared.txt", "first"}});
    Start(b_, "b", 3,
          {{"b.txt", "bee"}, {"pics/", ""}, {"pics/deep/", ""}, {"pics/deep/p.txt", "p"}});
    ASSERT_EQ(Converge(a_, b_), 1) << "the first merge brings both trees together";
    EXPECT_EQ(Describe(b_, "/docs/one.txt"), "created by 9 size 3");
    EXPECT_EQ(Describe(a_, "/pics/deep/p.txt"), "created by 3 size 1");
    // A folder the peer made is made here too, under this folder's root.
    struct stat made;
    ASSERT_EQ(stat((a_.root + "/pics/deep").c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    ASSERT_EQ(stat((b_.root + "/docs").c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));

    // Changes on both sides: an addition on A, and on B a rename (the old
    // name deleted), an addition and a change of A's file.
    Write(a_, "docs/two.txt", "two from a");
    Rescan(a_, 1700000100);
    ASSERT_EQ(rename((b_.root + "/b.txt").c_str(), (b_.root + "/b2.txt").c_str()), 0);
    Write(b_, "pics/deep/new.txt", "brand new");
    Write(b_, "shared.txt", "changed on b, later");
    Rescan(b_, 1700000200);
    ASSERT_NE(TreeHash(a_), TreeHash(b_));

    const int merges = Converge(a_, b_);
    ASSERT_GT(merges, 0);
    EXPECT_EQ(TreeHash(a_), TreeHash(b_));
    EXPECT_EQ(Describe(a_, "/b.txt").substr(0, 7), "deleted");
    EXPECT_EQ(Describe(a_, "/b2.txt"), "created by 3 size 3");
    EXPECT_EQ(Describe(a_, "/pics/deep/new.txt"), "created by 3 size 9");
    EXPECT_EQ(Describe(b_, "/docs/two.txt"), "created by 9 size 10");
    // B's change is newer than the version A kept: it won on both sides.
    EXPECT_EQ(Describe(a_, "/shared.txt"), "created by 3 size 19");
    EXPECT_EQ(Describe(b_, "/shared.txt"), "created by 3 size 19");

    // Equal trees: the master only asks for the availability records.
    const Exchange same = Merge(a_, b_);
    // The slave held nothing of the master's records: they follow.
    EXPECT_EQ(same.kinds, (std::vector<std::string>{">get_root", "<root", ">get_have_pieces",
                                                    "<have_pieces", ">have_pieces"}));
    EXPECT_TRUE(a_.merge->trees_equal());
    EXPECT_TRUE(a_.merge->availability_received());
}

TEST_F(MergeTest, FilesBatchesPutParentsBeforeTheirChildren) {
    Start(a_, "a", 9, {});
    Start(b_, "b", 3,
          {{"x/", ""}, {"x/y/", ""}, {"x/y/z.txt", "z"}, {"top.txt", "t"}, {"x/y/w/", ""}});
    const Exchange exchange = Merge(a_, b_);
    bool checked = false;
    for (const BencodedDict& message : exchange.messages) {
        if (message.GetText("m") != "files") continue;
        const BencodedList* files = message.GetList("files");
        ASSERT_NE(files, nullptr);
        size_t last_depth = 0;
        for (size_t i = 0; i < files->GetCount(); ++i) {
            const BencodedDict* main = files->GetDictAt(i)->GetDict("main");
            ASSERT_NE(main, nullptr);
            const size_t depth = main->GetList("path")->GetCount();
            EXPECT_GE(depth, last_depth) << "entry " << i;
            last_depth = depth;
            checked = true;
        }
    }
    EXPECT_TRUE(checked);
    EXPECT_EQ(TreeHash(a_), TreeHash(b_));
}

TEST_F(MergeTest, ManyEntriesGoInBatchesOfTheFilesLimit) {
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 2500; ++i) many.emplace_back("d" + std::to_string(i) + "/", "");
    Start(a_, "a", 9, {});
    Start(b_, "b", 3, many);
    SetLimits(b_, 1000, 10000, 10000);
    const Exchange exchange = Merge(a_, b_);
    ASSERT_EQ(Count(exchange.kinds, "<files"), 3);
    EXPECT_EQ(Count(exchange.kinds, ">get_files_next"), 2);
    std::vector<int64_t> more;
    std::vector<size_t> sizes;
    for (const BencodedDict& message : exchange.messages) {
        if (message.GetText("m") != "files") continue;
        more.push_back(message.GetInt64("more", 0));
        sizes.push_back(message.GetList("files")->GetCount());
    }
    EXPECT_EQ(more, (std::vector<int64_t>{1500, 500, 0}));
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
    EXPECT_EQ(TreeHash(a_), TreeHash(b_));
}

TEST_F(MergeTest, LimitsOfZeroStillLetAMergeProgress) {
    Start(a_, "a", 9, {{"a1.txt", "1"}, {"d/", ""}, {"d/a2.txt", "2"}});
    Start(b_, "b", 3, {{"b1.txt", "1"}, {"e/", ""}, {"e/b2.txt", "2"}});
    SetLimits(a_, 0, 0, 0);
    SetLimits(b_, 0, 0, 0);
    RunOnThread([&] {
        auto merge = MakeMerge(a_, true, b_);
        EXPECT_EQ(merge->MaxMessageFiles(), 1u);
        EXPECT_EQ(merge->MaxMessageNodes(), 1u);
        EXPECT_EQ(merge->MaxMessageRequests(), 1u);
    });
    EXPECT_GT(Converge(a_, b_), 0);
}

// The subtree the master lacks is asked for in the form the peer's version
// reads, and the slave answers that form with the folder and its contents.
void MergeTest::CheckSubtreeRequest(uint32_t version, const char* expected) {
    Start(a_, "a", 9, {});
    Start(b_, "b", 3, {{"docs/", ""}, {"docs/in.txt", "in"}});
    b_.version = version;
    a_.version = version;
    const Exchange exchange = Merge(a_, b_);
    const BencodedDict* request = nullptr;
    for (const BencodedDict& message : exchange.messages)
        if (message.GetText("m") == "get_files") request = &message;
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(request->GetList("paths")->GetCount(), 1u);
    EXPECT_EQ(request->GetList("paths")->GetTextAt(0), expected);
    EXPECT_EQ(Describe(a_, "/docs/in.txt"), "created by 3 size 2");
    EXPECT_EQ(TreeHash(a_), TreeHash(b_));
}

TEST_F(MergeTest, SubtreesAreAskedForWithTwoSlashesFrom241) {
    CheckSubtreeRequest(PeerVersion::Make(2, 4, 1), "/docs//");
}

TEST_F(MergeTest, SubtreesAreAskedForWithAStarBefore241) {
    CheckSubtreeRequest(PeerVersion::Make(2, 4, 0), "/docs*");
}

TEST_F(MergeTest, NodesArePagedForNewPeersAndSentWholeToOldOnes) {
    Start(b_, "b", 3, {});
    Start(a_, "a", 9, {});
    // A directory of 25,000 children and a second one after it.
    std::unique_ptr<SyncFileEntryTree> tree;
    RunOnThread([&] {
        tree = HeapTree(b_);
        AddFolder(*tree, b_, "big");
        AddFolder(*tree, b_, "small");
        for (int i = 0; i < 25000; ++i) {
            char name[32];
            snprintf(name, sizeof name, "big/c%05d", i);
            AddFolder(*tree, b_, name);
        }
    });
    struct Case {
        uint32_t version;
        size_t children;
        int64_t more;
        bool second_answered;
    };
    // 10,000 children do not exceed the limit: the next directory is still
    // answered; 25,000 do.
    for (const Case& c : {Case{PeerVersion::Make(2, 7, 0), 10000, 15000, true},
                          Case{PeerVersion::Make(2, 6, 0), 25000, 0, false}}) {
        RunOnThread([&] {
            a_.version = c.version;
            auto slave = MakeMergeOn(tree.get(), b_, false, a_);
            BencodedDict request;
            request.SetText("m", "get_nodes");
            BencodedList* paths = request.AddList("paths")->AsList();
            if (PeerVersion::SupportsPagedNodes(c.version)) {
                paths->AppendDict()->SetText("path", "/big");
                paths->AppendDict()->SetText("path", "/small");
            } else {
                paths->AppendText("/big");
                paths->AppendText("/small");
            }
            BencodedDict reply;
            ASSERT_TRUE(slave->ProcessRemoteMessage(request, reply, nullptr, nullptr));
            const BencodedDict* big = reply.GetDict("nodes")->GetDict("/big");
            ASSERT_NE(big, nullptr);
            EXPECT_EQ(big->GetDict("children")->GetCount(), c.children);
            EXPECT_EQ(big->GetInt64("offset", -1), 0);
            EXPECT_EQ(big->GetInt64("more", 0), c.more);
            EXPECT_EQ(reply.GetDict("nodes")->GetDict("/small") != nullptr, c.second_answered);
        });
    }
    // The next page of the 2.7.0 form starts where the first ended.
    RunOnThread([&] {
        a_.version = PeerVersion::Make(2, 7, 0);
        auto slave = MakeMergeOn(tree.get(), b_, false, a_);
        BencodedDict request;
        request.SetText("m", "get_nodes");
        BencodedDict* path = request.AddList("paths")->AsList()->AppendDict();
        path->SetText("path", "/big");
        path->SetInt("from", 20000);
        BencodedDict reply;
        ASSERT_TRUE(slave->ProcessRemoteMessage(request, reply, nullptr, nullptr));
        const BencodedDict* big = reply.GetDict("nodes")->GetDict("/big");
        EXPECT_EQ(big->GetDict("children")->GetCount(), 5000u);
        EXPECT_EQ(big->GetInt64("offset", -1), 20000);
        EXPECT_EQ(big->Find("more"), nullptr);
        tree.reset();
    });
}

TEST_F(MergeTest, AnExcessiveClockDifferenceEndsTheMergeOnBothSides) {
    Start(a_, "a", 9, {{"a.txt", "a"}});
    Start(b_, "b", 3, {{"b.txt", "b"}});
    context_->general_settings->sync_max_time_diff = 600;
    // The slave's clock runs 700 seconds ahead of the master's.
    auto skew = [](BencodedDict& message, bool to_slave) {
        if (!to_slave || message.GetText("m") != "get_root") return;
        const int64_t time = message.GetInt64("time", 0);
        message.Erase("time");
        message.SetInt64("time", time - 700);
    };
    const Exchange stopped = Merge(a_, b_, skew);
    EXPECT_EQ(stopped.kinds, (std::vector<std::string>{">get_root", "<root"}));
    EXPECT_EQ(stopped.slave_error, SE_MC_EXCESSIVE_TIME_DIFF);
    EXPECT_EQ(stopped.master_error, SE_MC_EXCESSIVE_TIME_DIFF);
    EXPECT_NE(stopped.slave_text.find("600 seconds"), std::string::npos) << stopped.slave_text;
    EXPECT_NE(TreeHash(a_), TreeHash(b_));

    context_->general_settings->sync_max_time_diff = 0;
    const Exchange passed = Merge(a_, b_, skew);
    EXPECT_EQ(passed.master_error, 0);
    EXPECT_EQ(passed.slave_error, 0);
    EXPECT_EQ(TreeHash(a_), TreeHash(b_));
}

// Each side holds the clock to the difference its own core allows: 700
// seconds pass between cores that allow 1800, whatever the test core's and
// the process's say.
TEST_F(MergeTest, TheClockDifferenceAllowedIsTheOneOfEachSidesCore) {
    Start(a_, "a", 9, {{"a.txt", "a"}});
    Start(b_, "b", 3, {{"b.txt", "b"}});
    context_->general_settings->sync_max_time_diff = 600;
    GeneralSettings& process = *ProcessGeneralSettings();
    const int32_t process_diff = process.sync_max_time_diff.load();
    process.sync_max_time_diff = 600;
    for (Side* side : {&a_, &b_}) {
        side->general = std::make_shared<GeneralSettings>();
        side->general->sync_max_time_diff.store(1800);
    }
    auto skew = [](BencodedDict& message, bool to_slave) {
        if (!to_slave || message.GetText("m") != "get_root") return;
        const int64_t time = message.GetInt64("time", 0);
        message.Erase("time");
        message.SetInt64("time", time - 700);
    };
    const Exchange passed = Merge(a_, b_, skew);
    process.sync_max_time_diff = process_diff;
    EXPECT_EQ(passed.master_error, 0);
    EXPECT_EQ(passed.slave_error, 0);
    EXPECT_EQ(TreeHash(a_), TreeHash(b_));
}

TEST_F(MergeTest, BadMessagesEndTheMergeWith301AndTakeNothing) {
    Start(a_, "a", 9, {{"a.txt", "a"}});
    Start(b_, "b", 3, {});
    // A valid entry of A's in its peer form.
    BencodedDict good = PeerFormOf(a_, "/a.txt");
    auto files_of = [&](std::vector<BencodedDict> entries) {
        BencodedDict message;
        message.SetText("m", "files");
        BencodedList* list = message.AddList("files")->AsList();
        for (BencodedDict& entry : entries) list->Append(entry);
        return message;
    };
    struct Case {
        const char* name;
        BencodedDict message;
        bool master;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, const std::string& bencoded, bool master) {
        const BencodedDict message(
            ByteVector(reinterpret_cast<const uint8_t*>(bencoded.data()), bencoded.size()));
        ASSERT_TRUE(message.IsDict()) << name;
        cases.push_back(Case{name, message, master});
    };
    add("no m", "d4:hash0:e", false);
    add("unknown m", "d1:m7:nothinge", false);
    add("get_nodes without paths", "d1:m9:get_nodese", false);
    add("get_nodes with a number", "d1:m9:get_nodes5:pathsli3eee", false);
    add("get_nodes for a missing path", "d1:m9:get_nodes5:pathsl8:/missingee", false);
    add("nodes without nodes", "d1:m5:nodese", true);
    add("nodes for a path not asked", "d1:m5:nodes5:nodesd1:/d4:file1:xeee", true);
    add("get_files with a number", "d1:m9:get_files5:pathsli1eee", false);
    add("files without files", "d1:m5:filese", false);
    add("files with a number", "d1:m5:files5:filesli1eee", false);
    add("files with a short sig", "d1:m5:files5:filesle3:sig3:abce", false);
    // A folder of an unmanaged key has no access list to merge.
    add("get_acl_nodes without a list", "d1:m13:get_acl_nodese", false);
    add("acl_nodes without a list", "d1:m9:acl_nodes4:listlee", true);
    add("get_acl_entries without a list", "d1:m15:get_acl_entries4:listlee", false);
    add("acl_entries without a list", "d1:m11:acl_entries4:listlee", false);
    add("acl_entries_accepted without a list", "d1:m20:acl_entries_acceptede", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOnThread([&] {
            auto merge = MakeMerge(b_, c.master, a_);
            BencodedDict reply;
            EXPECT_FALSE(merge->ProcessRemoteMessage(c.message, reply, nullptr, nullptr));
            EXPECT_EQ(merge->error(), SE_MC_INVALID_MESSAGE);
            EXPECT_TRUE(b_.remote->handed.empty());
            EXPECT_EQ(merge->accepted_count(), 0);
        });
    }
    // The good entry alone is taken.
    RunOnThread([&] {
        auto merge = MakeMerge(b_, false, a_);
        BencodedDict reply;
        EXPECT_TRUE(merge->ProcessRemoteMessage(files_of({good}), reply, nullptr, nullptr));
        EXPECT_EQ(merge->accepted_count(), 1);
        EXPECT_EQ(b_.remote->handed, std::vector<std::string>{"a.txt"});
    });
}

// A "files" list whose elements are not entries at all (no dictionary, or
// one without the entry's main part) comes from no device that keeps a
// folder: it is refused whole with one line that counts them, before any
// element is read, so that no entry, refusal record or line is made of each.
TEST_F(MergeTest, AListOfElementsThatAreNoEntriesIsRefusedWholeWithOneLine) {
    Start(a_, "a", 9, {{"a.txt", "a"}});
    Start(b_, "b", 3, {});
    const BencodedDict good = PeerFormOf(a_, "/a.txt");
    struct Case {
        const char* name;
        std::vector<std::string> elements;  // bencoded; "good" is A's entry
        const char* logged;
    };
    const std::vector<std::string> empties(20000, "de");
    std::vector<std::string> mixed(5000, "d4:pathl1:xee");
    mixed.insert(mixed.begin(), "good");
    const Case cases[] = {
        {"empty dictionaries", empties, "20000 of its 20000 elements are no entries"},
        {"no main part among good ones", mixed, "5000 of its 5001 elements are no entries"},
        {"main is no dictionary", {"good", "d4:maini1ee"}, "1 of its 2 elements are no entries"},
        {"numbers and texts",
         {"number", "good", "text", "list"},
         "3 of its 4 elements are no entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict message;
        message.SetText("m", "files");
        BencodedList* list = message.AddList("files")->AsList();
        for (const std::string& element : c.elements) {
            BencEntity value;
            if (element == "good") {
                BencodedDict copy;
                copy.CopyFrom(good);
                list->Append(copy);
                continue;
            }
            if (element == "number" || element == "text" || element == "list") {
                if (element == "number") list->AppendInt(1);
                if (element == "text") list->AppendText("abc");
                if (element == "list") list->AppendList();
                continue;
            }
            const uint8_t* at = reinterpret_cast<const uint8_t*>(element.data());
            ASSERT_NE(BencEntity::Parse(at, &value, at + element.size()), nullptr) << element;
            list->Append(value);
        }
        NewLogLines();
        RunOnThread([&] {
            auto merge = MakeMerge(b_, false, a_);
            BencodedDict reply;
            EXPECT_FALSE(merge->ProcessRemoteMessage(message, reply, nullptr, nullptr));
            EXPECT_EQ(merge->error(), SE_MC_INVALID_MESSAGE);
            EXPECT_EQ(merge->accepted_count(), 0);
            EXPECT_TRUE(b_.remote->handed.empty()) << "the good entry goes with the list";
            EXPECT_TRUE(b_.files->Reports().GetRefused().empty()) << "no element was judged";
        });
        const std::vector<std::string> lines = NewLogLines();
        EXPECT_EQ(CountLines(lines, "refused 'files' message: "), 1);
        EXPECT_EQ(CountLines(lines, c.logged), 1);
        EXPECT_EQ(CountLines(lines, "without main part"), 0);
        EXPECT_EQ(CountLines(lines, "refused remote entry"), 0);
        EXPECT_LE(lines.size(), 3u);
    }
}

// A "files" batch with entries this device cannot take: each is refused
// alone, logged once, and the others are taken; the merge goes on.
TEST_F(MergeTest, EntriesWithBadPathsAreRefusedAloneAndLoggedOnce) {
    Start(a_, "a", 9, {{"a.txt", "a"}});
    Start(b_, "b", 3, {});
    // Each round offers the same good entry anew.
    b_.remote->apply_remote = false;
    BencodedDict good = PeerFormOf(a_, "/a.txt");
    auto with_path = [&](const std::vector<std::string>& components) {
        BencodedDict entry;
        entry.CopyFrom(good);
        BencodedDict* main = entry.GetDict("main");
        main->Erase("path");
        BencodedList* path = main->AddList("path")->AsList();
        for (const std::string& name : components) path->AppendString(name.data(), name.size());
        return entry;
    };
    struct Case {
        const char* name;
        BencodedDict entry;
        const char* logged;  // what the refusal's line holds
    };
    const std::string long_name(300, 'n');
    const Case cases[] = {
        {"empty", with_path({""}), "a component of its path is no name"},
        {"dot", with_path({"."}), "a component of its path is no name"},
        {"dots", with_path({"d", ".."}), "\"/d/..\": a component of its path is no name"},
        {"slash", with_path({"a/b"}), "a component of its path is no name"},
        {"NUL", with_path({std::string("a\0b", 3)}), "a name holds a NUL byte"},
        {"state folder", with_path({".sync", "ID"}), "the folder's own state folder"},
        {"long name", with_path({long_name}), "a name is longer than the disk takes"},
        {"long path", with_path(std::vector<std::string>(8, std::string(200, 'p'))),
         "its path is longer than the disk takes"},
        {"no path", BencodedDict(ByteVector("d4:maindee", 10)), "it cannot be read"},
    };
    NewLogLines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            RunOnThread([&] {
                auto merge = MakeMerge(b_, false, a_);
                BencodedDict message;
                message.SetText("m", "files");
                BencodedList* list = message.AddList("files")->AsList();
                // Appending takes the value over: copies go in.
                BencodedDict refused;
                refused.CopyFrom(c.entry);
                list->Append(refused);
                BencodedDict taken;
                taken.CopyFrom(good);
                list->Append(taken);
                BencodedDict reply;
                EXPECT_TRUE(merge->ProcessRemoteMessage(message, reply, nullptr, nullptr));
                EXPECT_EQ(merge->error(), 0);
                EXPECT_EQ(b_.remote->handed, std::vector<std::string>{"a.txt"});
                b_.remote->handed.clear();
            });
            const std::vector<std::string> lines = NewLogLines();
            // The first time only, with its reason.
            EXPECT_EQ(CountLines(lines, "refused remote entry"), round == 0 ? 1 : 0);
            EXPECT_EQ(CountLines(lines, c.logged), round == 0 ? 1 : 0);
            for (const std::string& line : lines) EXPECT_LT(line.size(), 400u) << line;
        }
    }
}

// An entry whose signature does not match what it says is passed on by the
// merge but never taken into the tree (the rest of its batch is); the next
// merge brings the true version.
TEST_F(MergeTest, EntriesWhoseSignatureFailsAreNotApplied) {
    Start(a_, "a", 9, {});
    Start(b_, "b", 3, {{"good.txt", "good"}, {"forged.txt", "forged"}});
    auto forge = [](BencodedDict& message, bool to_slave) {
        if (to_slave || message.GetText("m") != "files") return;
        BencodedList* files = message.GetList("files");
        for (size_t i = 0; files != nullptr && i < files->GetCount(); ++i) {
            BencodedDict* main = files->GetDictAt(i)->GetDict("main");
            const BencodedList* path = main ? main->GetList("path") : nullptr;
            if (path == nullptr || path->GetCount() != 1 || path->GetTextAt(0) != "forged.txt")
                continue;
            // A larger size under the old signature.
            main->Erase("size");
            main->SetInt64("size", 123456);
        }
    };
    Merge(a_, b_, forge);
    EXPECT_EQ(Describe(a_, "/forged.txt"), "");
    EXPECT_NE(TreeHash(a_), TreeHash(b_));
    ASSERT_GT(Converge(a_, b_), 0);
    EXPECT_EQ(Describe(a_, "/forged.txt"), "created by 3 size 6");
    EXPECT_EQ(Describe(a_, "/good.txt"), "created by 3 size 4");
}

// A master that asked for the root's node: every "nodes" answer that does
// not answer what was asked, or answers it with a broken node, ends the
// merge with 301 and asks for nothing. A child whose name can be no name is
// refused alone: the rest of the answer is taken, and the merge goes on.
TEST_F(MergeTest, BadNodesEndTheMasterSMergeWith301AndBadChildNamesAreRefusedAlone) {
    Start(a_, "a", 9, {{"a.txt", "a"}, {"d/", ""}});
    Start(b_, "b", 3, {});
    const std::string hash(20, 'h');
    auto node = [&](BencodedDict& nodes, const std::string& path) {
        BencodedDict* answer = nodes.AddDict(path.c_str())->AsDict();
        answer->SetString("file", hash.data(), hash.size());
        return answer;
    };
    struct Case {
        const char* name;
        std::function<void(BencodedDict&)> fill;
        bool good;
    };
    const Case cases[] = {
        {"a whole node", [&](BencodedDict& nodes) { node(nodes, "/")->AddDict("children"); }, true},
        {"nothing answered", [](BencodedDict&) {}, false},
        {"an empty path", [&](BencodedDict& nodes) { node(nodes, ""); }, false},
        {"a path not asked for", [&](BencodedDict& nodes) { node(nodes, "/d"); }, false},
        {"a node that is no dictionary", [](BencodedDict& nodes) { nodes.SetInt("/", 5); }, false},
        {"an empty file hash",
         [](BencodedDict& nodes) { nodes.AddDict("/")->AsDict()->SetText("file", ""); }, false},
        {"an empty child name",
         [&](BencodedDict& nodes) {
             node(nodes, "/")->AddDict("children")->AsDict()->SetString("", hash.data(), 20);
         },
         true},
        {"a child named ..",
         [&](BencodedDict& nodes) {
             node(nodes, "/")->AddDict("children")->AsDict()->SetString("..", hash.data(), 20);
         },
         true},
        {"more announced and nothing given",
         [&](BencodedDict& nodes) { node(nodes, "/")->SetInt("more", 5); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOnThread([&] {
            auto master = MakeMerge(a_, true, b_);
            // The slave's root differs: the master asks for the root's node.
            BencodedDict root;
            root.SetText("m", "root");
            root.SetString("hash", std::string(20, 'r').data(), 20);
            root.SetInt64("time", GetCachedWallSeconds());
            root.SetInt64("your_time", GetCachedWallSeconds());
            BencodedDict asked;
            ASSERT_TRUE(master->ProcessRemoteMessage(root, asked, nullptr, nullptr));
            ASSERT_EQ(asked.GetText("m"), "get_nodes");
            BencodedDict message;
            message.SetText("m", "nodes");
            c.fill(*message.AddDict("nodes")->AsDict());
            const BencodedDict wire(BencEntity::SerializeToByteVector(message));
            BencodedDict reply;
            EXPECT_EQ(master->ProcessRemoteMessage(wire, reply, nullptr, nullptr), c.good);
            EXPECT_EQ(master->error(), c.good ? 0 : SE_MC_INVALID_MESSAGE);
            if (c.good) {
                // The root's own entry differs: it is asked for, and
                // nothing below it that was refused.
                EXPECT_EQ(reply.GetText("m"), "get_files");
                const BencodedList* paths = reply.GetList("paths");
                ASSERT_NE(paths, nullptr);
                ASSERT_EQ(paths->GetCount(), 1u);
                EXPECT_EQ(paths->GetTextAt(0), "/");
            } else {
                EXPECT_EQ(reply.Find("m"), nullptr);
            }
        });
    }
}

// A peer whose root is a state this side recorded gets only what is newer
// than that state; a node that only leads to its children has no entry and
// is passed over.
TEST_F(MergeTest, TheHistoryShortcutSendsOnlyNewerEntriesAndPassesOverEmptyNodes) {
    Start(a_, "a", 9, {});
    Start(b_, "b", 3, {});
    RunOnThread([&] {
        std::unique_ptr<SyncFileEntryTree> tree = HeapTree(b_);
        auto add = [&](const std::string& path, int64_t otime) {
            SyncFileEntry entry(*b_.key, PathVector(path, '/'), b_.root, kEntryFolder);
            entry.SetOwnerId(b_.id, *b_.key);
            entry.SetOTime(otime);
            ASSERT_NE(tree->Insert(entry), nullptr) << path;
        };
        add("d", 100);
        add("d/e", 101);
        tree->GetTreeHash();
        tree->RecordState();
        const ByteVector seen = tree->GetTreeHash();
        add("d/e/new", 200);
        add("later", 201);
        // The middle folder's node keeps its place but loses its entry.
        delete tree->Find("/d/e")->ReleaseEntry();
        tree->GetTreeHash();

        auto slave = MakeMergeOn(tree.get(), b_, false, a_);
        BencodedDict get_root;
        get_root.SetText("m", "get_root");
        get_root.SetString("hash", seen.data(), seen.size());
        get_root.SetInt64("time", GetCachedWallSeconds());
        get_root.SetInt("force_full_merge", 0);
        BencodedDict reply;
        ASSERT_TRUE(slave->ProcessRemoteMessage(get_root, reply, nullptr, nullptr));
        ASSERT_EQ(reply.GetText("m"), "files");
        const BencodedList* files = reply.GetList("files");
        ASSERT_NE(files, nullptr);
        std::vector<std::string> sent;
        for (size_t i = 0; i < files->GetCount(); ++i) {
            const BencodedList* path = files->GetDictAt(i)->GetDict("main")->GetList("path");
            std::string joined;
            for (size_t c = 0; c < path->GetCount(); ++c)
                joined += (c ? "/" : "") + path->GetTextAt(c);
            sent.push_back(joined);
        }
        // Depth order: the shallower entry first.
        EXPECT_EQ(sent, (std::vector<std::string>{"later", "d/e/new"}));

        // Asked to merge in full, the slave answers with its root instead.
        auto full = MakeMergeOn(tree.get(), b_, false, a_);
        get_root.Erase("force_full_merge");
        get_root.SetInt("force_full_merge", 1);
        BencodedDict root;
        ASSERT_TRUE(full->ProcessRemoteMessage(get_root, root, nullptr, nullptr));
        EXPECT_EQ(root.GetText("m"), "root");
        slave.reset();
        full.reset();
        tree.reset();
    });
}

TEST_F(MergeTest, RoleChecksEndTheMergeWithoutAnErrorCode) {
    Start(a_, "a", 9, {});
    Start(b_, "b", 3, {});
    const std::string prefix = "MC[";
    RunOnThread([&] {
        auto slave = MakeMerge(b_, false, a_);
        BencodedDict root;
        root.SetText("m", "root");
        BencodedDict reply;
        EXPECT_FALSE(slave->ProcessRemoteMessage(root, reply, nullptr, nullptr));
        EXPECT_EQ(slave->error(), 0);
        auto master = MakeMerge(a_, true, b_);
        BencodedDict get_root;
        get_root.SetText("m", "get_root");
        EXPECT_FALSE(master->ProcessRemoteMessage(get_root, reply, nullptr, nullptr));
        EXPECT_EQ(master->error(), 0);
    });
    EXPECT_TRUE(LogHasLine("must be merge master for root"));
    EXPECT_TRUE(LogHasLine("must be merge slave for get_root"));
}

TEST_F(MergeTest, AvailabilityAfterALocalChangeEndsWith307) {
    Start(a_, "a", 9, {{"a.txt", "a"}});
    Start(b_, "b", 3, {});
    std::unique_ptr<SyncFolderMergeController> master;
    RunOnThread([&] { master = MakeMerge(a_, true, b_); });
    Write(a_, "later.txt", "later");
    Rescan(a_, 1700000300);
    RunOnThread([&] {
        BencodedDict message;
        message.SetText("m", "have_pieces");
        message.SetString("hash", std::string(20, 'h').data(), 20);
        BencodedDict reply;
        EXPECT_FALSE(master->ProcessRemoteMessage(message, reply, nullptr, nullptr));
        EXPECT_EQ(master->error(), SE_MC_HASH_CHANGED_DURING_MERGE);
        EXPECT_EQ(master->error_text(), "Cancel request. Hash was changed during merge");
        master.reset();
    });
}

TEST_F(MergeTest, EntriesOfNodesWithoutOneArePassedOver) {
    Start(a_, "a", 9, {});
    Start(b_, "b", 3, {});
    std::unique_ptr<SyncFileEntryTree> tree;
    RunOnThread([&] {
        tree = HeapTree(b_);
        for (const char* path : {"d", "d/e", "d/e/f"}) AddFolder(*tree, b_, path);
        // The middle folder's node keeps its place but loses its entry.
        SyncNode* middle = tree->Find("/d/e");
        ASSERT_NE(middle, nullptr);
        delete middle->ReleaseEntry();
        auto slave = MakeMergeOn(tree.get(), b_, false, a_);
        BencodedDict request;
        request.SetText("m", "get_files");
        request.AddList("paths")->AsList()->AppendText("/d//");
        BencodedDict reply;
        ASSERT_TRUE(slave->ProcessRemoteMessage(request, reply, nullptr, nullptr));
        EXPECT_EQ(reply.GetList("files")->GetCount(), 2u);
        slave.reset();
        tree.reset();
    });
}

}  // namespace
