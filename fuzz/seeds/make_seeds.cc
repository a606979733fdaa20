// Writes the fuzz targets' seed inputs with the system's own writers: stored
// access lists signed by a folder root, file entries in their peer form,
// archives, share links, server replies, peer packets, state and settings
// files, database rows and an encrypted folder's records. The short runs of
// the test command start from them, so that they reach past the first checks
// of each reader; the replay tests check that every seed still reaches its
// target's accept path.
//
// Run from the fuzz build: fuzz_make_seeds <source tree>/fuzz/seeds. It
// replaces the seed folders and "acl_list_fixture.inc" (the access-list
// target's folder root, whose certificate is valid for ten years from the
// run). Keys, identities and certificates are new on every run.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support/fixed_keys.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/scratch.h"
#include "fuzz/support/seed_writer.h"
#include "sync/app/core_state_file.h"
#include "sync/core/run_context.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/fs/acl/fs_acl.h"
#include "sync/fs/file_hash.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/md_records.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/srp_encrypt_handler.h"
#include "sync/net/srp_session.h"
#include "sync/net/sync_packet.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/folder_config_cache.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/peer_wire.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/magnet_link.h"
#include "sync/util/net/sock_addr.h"
#include "sync/util/raw_array.h"
#include "sync/util/strfmt.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "sync/util/zip/zip_archive.h"

namespace {

// ---- output ----------------------------------------------------------------

std::string Text(const ByteVector& bytes) {
    return std::string(bytes.begin(), bytes.end());
}
ByteVector Bytes(const std::string& text) {
    return ByteVector(text.data(), text.size());
}
std::string Benc(const BencEntity& value) {
    return value.SerializeToString();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A C++ array of the bytes, for a header the targets include.
std::string ArrayOf(const char* name, const std::string& bytes) {
    std::string out = Strfmt_String("const unsigned char %s[] = {", name);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) out += "\n   ";
        out += Strfmt_String(" 0x%02x,", static_cast<unsigned char>(bytes[i]));
    }
    return out + "\n};\n";
}

// ---- access lists ------------------------------------------------------------

void AccessLists(Seeds& seeds) {
    seeds.Target("acl_list_fuzz");
    auto creator = std::make_shared<UserIdentity>("creator");
    auto member = std::make_shared<UserIdentity>("member");
    RSAKeyPair pair;
    std::shared_ptr<X509SyncCertificate> root = X509SyncCertificate::CreateSelfSigned(
        pair.GetPrivateKey(), pair.GetPublicKey(), creator->GetId(), 1);
    std::unique_ptr<FolderACL> list = FolderACL::CreateForNewFolder(root, creator);
    if (!list) Seeds::Fail("no new folder's list");
    BencodedDict stored;
    if (!list->Serialize(stored)) Seeds::Fail("new list not saved");
    const std::string fresh = Benc(stored);
    seeds.Put("new-folder.benc", fresh);

    // The same list grown by hand: its authority entry still holds the
    // root's private key, which a loaded copy would not.
    const PeerID none;
    FolderACL& grown = *list;
    const ByteVector access_id =
        grown.AddEntry(AccessACLEntry::Create(member, *root, none, 0))->GetId();
    const ByteVector write_id =
        grown.AddEntry(WriteACLEntry::Create(*member, *root, none))->GetId();
    BencodedDict two;
    if (!grown.Serialize(two)) Seeds::Fail("grown list not saved");
    seeds.Put("two-members.benc", Benc(two));

    // The member's entries as a peer sends them.
    BencodedList sent;
    grown.WriteEntries(sent, {access_id, write_id});
    BencodedDict batch;
    batch.InsertCopy("entries", sent);
    seeds.Put("peer-batch.benc", Benc(batch));

    AuthorityACLEntry* authority = grown.FindAuthorityEntry(creator->GetId());
    auto* write = dynamic_cast<WriteACLEntry*>(grown.FindEntry(write_id));
    if (!authority || !write || !grown.RevokeWrite(*authority, *write, 0))
        Seeds::Fail("write entry not revoked");
    BencodedDict revoked;
    if (!grown.Serialize(revoked)) Seeds::Fail("revoking list not saved");
    seeds.Put("revoked-write.benc", Benc(revoked));

    const SerializedEntity der = root->Serialize();
    if (der.status != 0) Seeds::Fail("root not saved");
    seeds.PutFile("acl_list_fixture.inc",
                  "// Written by fuzz/seeds/make_seeds.cc: the root certificate of the folder\n"
                  "// whose lists the access-list seeds hold, and that folder's new list.\n" +
                      ArrayOf("kAclFixtureRoot", Text(der)) + ArrayOf("kAclFixtureList", fresh));
}

// ---- file entries ------------------------------------------------------------

struct EntryKind {
    const char* name;
    int32_t type;
    uint32_t state;
    int64_t size;
    bool acl;
};

const EntryKind kEntryKinds[] = {
    {"file", kEntryFile, 1, 100000, false},       {"file-acl", kEntryFile, 1, 10, true},
    {"empty-file", kEntryEmptyFile, 1, 0, false}, {"folder", kEntryFolder, 1, 0, true},
    {"link", kEntrySymlink, 1, 0, false},         {"deleted-file", kEntryFile, 2, 10, false},
    {"stream", kEntryStream, 1, 42, false},
};

std::unique_ptr<SyncFileEntry> MakeEntry(const FolderKey& key, const EntryKind& kind) {
    const std::vector<std::string> names = kind.type == kEntryStream
                                               ? std::vector<std::string>{"docs", "a.txt", "meta"}
                                               : std::vector<std::string>{"docs", "a.txt"};
    auto entry = std::make_unique<SyncFileEntry>(key, PathVector(names, '/'), "/folder", kind.type);
    entry->SetTime(1700000000);
    entry->SetMTime(1690000000);
    entry->SetCTime(1680000000);
    entry->SetPerm(0640);
    entry->SetOTime(77);
    entry->SetOwnerWriteTimes(2);
    entry->SetState(kind.state);
    if (kind.size != 0) {
        entry->SetSize(kind.size);
        entry->SetTotalPieces(3);
        FileHash hash;
        hash.Assign(ByteVector(20, 0x5a));
        entry->SetFileHash(hash);
    }
    if (kind.type == kEntrySymlink) entry->SetLinkContent("../target");
    if (kind.acl) {
        FSAclMap acls;
        acls.emplace(0, std::make_unique<FSAclPosix>(1000, 100, 0640, "alice", "staff", 1));
        entry->SetAcls(acls);
    }
    entry->SetHaveCount(2, 5);
    entry->CalcInfoHash(key);
    return entry;
}

void PeerForms(Seeds& seeds) {
    seeds.Target("entry_peer_form_fuzz");
    const struct {
        const char* prefix;
        const std::shared_ptr<FolderKey>& key;
        bool encrypted;
    } writers[] = {{"plain-", fuzz_keys::Plain(), false},
                   {"encrypted-", fuzz_keys::Reader(), true}};
    for (const auto& writer : writers) {
        for (const EntryKind& kind : kEntryKinds) {
            std::unique_ptr<SyncFileEntry> entry = MakeEntry(*writer.key, kind);
            if (!writer.key->SignFile(*entry, false)) Seeds::Fail("entry not signed");
            BencodedDict dict;
            entry->ToPeerDict(dict, writer.encrypted, *writer.key);
            seeds.Put(std::string(writer.prefix) + kind.name + ".benc", Benc(dict));
        }
    }
}

// ---- archives ----------------------------------------------------------------

std::string Pattern(size_t length, uint32_t seed) {
    std::string bytes(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

void Archives(Seeds& seeds, const fuzz_scratch::Folder& scratch) {
    seeds.Target("zip_fuzz");
    const struct {
        const char* name;
        std::string content;
    } files[] = {
        {"notes.txt", "The folder keeps these notes in step on every device.\n"},
        {"repeated.txt", std::string(3000, 'a') + std::string(3000, 'b')},
        {"noise.bin", Pattern(700, 5)},
    };
    for (const auto& file : files) {
        const std::string source = scratch.Path() + "/" + file.name;
        const std::string archive = source + ".zip";
        std::ofstream(source, std::ios::binary) << file.content;
        if (!ZipSingleFile(source, archive)) Seeds::Fail("archive not written");
        seeds.Put(std::string(file.name) + ".zip", ReadFile(archive));
    }

    seeds.Target("gzip_fuzz");
    const struct {
        const char* name;
        std::string body;
        const char* file_name;
        const char* comment;
        bool header_crc;
    } members[] = {
        {"plain.gz", "{\"version\": \"3.1.2\", \"url\": \"https://example.com/\"}", nullptr,
         nullptr, false},
        {"named.gz", std::string(2000, 'x') + "tail", "body.json", "a comment", true},
        {"noise.gz", Pattern(500, 9), nullptr, nullptr, false},
    };
    for (const auto& member : members) {
        gz_header header{};
        std::string file_name = member.file_name ? member.file_name : "";
        std::string comment = member.comment ? member.comment : "";
        header.name = member.file_name ? reinterpret_cast<Bytef*>(file_name.data()) : nullptr;
        header.comment = member.comment ? reinterpret_cast<Bytef*>(comment.data()) : nullptr;
        header.hcrc = member.header_crc ? 1 : 0;
        header.os = 3;
        z_stream stream{};
        deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 8,
                     Z_DEFAULT_STRATEGY);
        deflateSetHeader(&stream, &header);
        std::string out(deflateBound(&stream, member.body.size()) + 128, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.body.data()));
        stream.avail_in = static_cast<uInt>(member.body.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        if (deflate(&stream, Z_FINISH) != Z_STREAM_END) Seeds::Fail("gzip member not written");
        out.resize(stream.total_out);
        deflateEnd(&stream);
        seeds.Put(member.name, out);
    }
}

// ---- share links -------------------------------------------------------------

void ShareLinks(Seeds& seeds) {
    seeds.Target("sync_link_fuzz");
    const std::string base = ProcessGeneralSettings()->share_link_server.Copy();
    if (base.empty()) Seeds::Fail("no share link server");
    const std::string invitation = SyncSecret::GenerateC();
    const std::string share = Base32Encode(SyncSecret::Create(invitation)->GetShareId());
    PeerID peer;
    for (size_t i = 0; i < PeerID::kSize; ++i) peer.bytes[i] = static_cast<uint8_t>(3 * i + 1);
    const std::string peer_text = Base32Encode(ByteVector(peer.bytes, PeerID::kSize));
    // The folder link's form: name, size, type, share, secret, expiry,
    // version, access.
    auto folder = [&](const std::string& name, uint64_t size, int type, const std::string& expiry,
                      int access) {
        return Strfmt_String("%s#f=%s&sz=%s&t=%d&s=%s&i=%s%s&v=%d.%d&a=%d", base.c_str(),
                             UrlEncodeUnreserved(name).c_str(), FormatCompactCount(size).c_str(),
                             type, share.c_str(), invitation.c_str(), expiry.c_str(), 3, 1, access);
    };
    seeds.Put("folder.txt", folder("Team Docs", 123456, 1, "", 3));
    seeds.Put("folder-expiring.txt",
              folder("Photos 2024", 1000000, 1, "&e=4000000000", 6) + "&p=" + peer_text + "&c=17");
    seeds.Put("managed.txt", folder("Managed", 999, 2, "", 3));
    seeds.Put("job.txt", Strfmt_String("%s#f=%s&t=%d&i=%s&e=%u&v=%d.%d", base.c_str(),
                                       UrlEncodeUnreserved("Report; final.pdf").c_str(), 6,
                                       SyncSecret::GenerateA().c_str(), 4000000000u, 3, 1));
}

// ---- server replies, packets, addresses, conditions --------------------------

BencodedDict ServerEntry(const char* v4, const char* v6) {
    BencodedDict entry;
    entry.SetText("addr", v4);
    if (v6) entry.SetText("addr6", v6);
    return entry;
}

void ServerReplies(Seeds& seeds) {
    seeds.Target("folder_config_fuzz");
    auto reply = [](int relays, int64_t refresh, bool proxies) {
        BencodedDict dict;
        BencodedList trackers;
        trackers.Append(ServerEntry("192.0.2.10:4000", "[2001:db8::10]:4000"));
        trackers.Append(ServerEntry("192.0.2.11", "[2001:db8::11]:4000"));
        dict.InsertCopy("trackers", trackers);
        BencodedList list;
        for (int i = 0; i < relays; ++i)
            list.Append(ServerEntry(Strfmt_String("198.51.100.%d:%d", i + 1, 3000 + i).c_str(),
                                    i % 2 ? nullptr : "[2001:db8::20]:3000"));
        dict.InsertCopy("relays", list);
        if (proxies) {
            BencodedList pushers;
            pushers.Append(ServerEntry("203.0.113.5:443", nullptr));
            dict.InsertCopy("mobile_push_proxies", pushers);
        }
        if (refresh != 0) dict.SetInt64("refresh", refresh);
        return BencEntity::ToJsonString(dict);
    };
    seeds.Put("reply.json", reply(2, 3600, true));
    seeds.Put("short-refresh.json", reply(1, 5, false));
    seeds.Put("no-refresh.json", reply(3, 0, true));

    seeds.Target("lan_packet_fuzz");
    PeerID peer;
    for (size_t i = 0; i < PeerID::kSize; ++i) peer.bytes[i] = static_cast<uint8_t>(i * 7);
    auto ping = [&](const char* magic, int64_t port, bool one_share) {
        BencodedDict dict;
        dict.SetText("m", "ping");
        dict.SetString("peer", peer.bytes, PeerID::kSize);
        dict.SetInt64("port", port);
        if (one_share) {
            dict.SetByteVector("share", fuzz_keys::Plain()->GetId());
        } else {
            BencodedList shares;
            shares.AppendByteVector(fuzz_keys::Plain()->GetId());
            shares.AppendByteVector(fuzz_keys::Reader()->GetId());
            dict.InsertCopy("shares", shares);
        }
        return std::string(magic, SyncPacket::kMagicSize) + std::string(1, '\0') + Benc(dict);
    };
    seeds.Put("ping.bin", ping("VANSN", 3838, false));
    seeds.Put("ping-one-share.bin", ping("VANSN", -1, true));
    seeds.Put("psync.bin", ping("PSYNC", 40000, false));

    seeds.Target("address_fuzz");
    auto compact = [](const SockAddr& address, bool port) {
        SyncSerializer out;
        out.AppendSockAddr(address);
        std::string bytes;
        out.CopyTo(&bytes);
        bytes = bytes.substr(bytes.find(':') + 1);
        return port ? bytes : bytes.substr(0, bytes.size() - 2);
    };
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    const SockAddr v4 = SockAddr::FromIPv4(0xC0000205, 4000);
    const SockAddr six = SockAddr::FromIPv6(v6, 3000);
    auto input = [](const std::string& bytes, const std::string& text, const std::string& list) {
        return fuzz_input::Writer().Value(bytes).Value(text).Value(list).Bytes();
    };
    seeds.Put("v4.bin", input(compact(v4, true), Strfmt_String("%A", &v4),
                              "192.0.2.0/24,10.0.0.1/255.0.0.0"));
    seeds.Put("v6.bin",
              input(compact(six, true), Strfmt_String("%A", &six), "2001:db8::10,127.0.0.1"));
    seeds.Put("no-port.bin",
              input(compact(six, false), "198.51.100.7", "198.51.100.0/255.255.255.0"));
    seeds.Put("v4-no-port.bin",
              input(compact(v4, false), "[::ffff:192.0.2.5]:80", "192.0.2.5,192.0.2.0/30"));

    seeds.Target("tag_condition_fuzz");
    const char* const conditions[][3] = {
        {"^build-[0-9]+$", "build-42", "release"},
        {"(alpha|beta)\\d{2,3}", "beta123", "gamma"},
        {"[[:alpha:]_]\\w*", "tag_name1", "[[:digit:]]+"},
        {"a.*?b", "axxb", "a+"},
        {"\\bword\\b", "word", "w(o|0)rd"},
        {"[^\\s,]{1,8}(,[^\\s,]{1,8})*", "one,two", "\\x41\\t"},
    };
    int n = 0;
    for (const auto& condition : conditions) {
        seeds.Put(Strfmt_String("condition-%d.bin", ++n), fuzz_input::Writer()
                                                              .Value(condition[0])
                                                              .Value(condition[1])
                                                              .Value(condition[2])
                                                              .Bytes());
    }
}

// ---- state and settings files -----------------------------------------------

class SavedState : public CoreStateProvider {
public:
    std::string GetDeviceName() override { return "laptop"; }
    int64_t GetNextEventId() override { return 41; }
    bool IsUserPaused() override { return true; }
    bool SerializeFolders(SyncSerializer& out) override {
        for (const auto& folder : folders)
            if (!folder->Serialize(out)) return false;
        return true;
    }
    bool SerializeTransferJobs(SyncSerializer&) override { return true; }
    int64_t GetTotalEntries() override { return 12; }
    int32_t GetSaveInterval() override { return 0; }
    bool SaveSections(SyncSerializer& out) override {
        FolderConfigCache::Save(out);
        return true;
    }
    std::vector<std::unique_ptr<SyncFolder>> folders;
};

void StateFiles(Seeds& seeds, const fuzz_scratch::Folder& scratch) {
    seeds.Target("state_records_fuzz");
    auto context = std::make_shared<RunContext>();
    SavedState state;
    const struct {
        const char* name;
        std::string secret;
        bool selective;
    } folders[] = {
        {"Docs", fuzz_keys::Secret('A', 0x31), false},
        {"Vault", fuzz_keys::Secret('D', 0x42), true},
        {"Shared", SyncSecret::GenerateA(), false},
    };
    for (const auto& spec : folders) {
        auto folder = std::make_unique<SyncFolder>(context);
        const std::string path = scratch.Path() + "/folders/" + spec.name;
        if (folder->InitFromPath(path, FolderKey::CreateFromSecret(spec.secret)) != SE_NO_ERROR)
            Seeds::Fail("folder not made");
        folder->SetName(spec.name);
        folder->SetSelectiveSync(spec.selective);
        BencodedDict settings;
        settings.SetInt("use_relay_server", 0);
        settings.SetInt("max_file_size_for_versioning", 2000);
        folder->ApplyTransferSettings(settings);
        state.folders.push_back(std::move(folder));
    }
    auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceHost);
    config->Parse(R"({"trackers": [{"addr": "192.0.2.10:4000", "addr6": "[2001:db8::10]:4000"}],)"
                  R"( "relays": [{"addr": "192.0.2.20:3000"}], "refresh": 600})");
    FolderConfigCache::Set("config.example.net", config);
    auto save = [&](CoreStateFile& file) {
        SyncSerializer out;
        out.AppendToken(SyncSerializer::DictBegin);
        if (!file.SaveState(out, state)) Seeds::Fail("state not saved");
        out.AppendToken(SyncSerializer::DictEnd);
        std::string bytes;
        out.CopyTo(&bytes);
        return bytes;
    };
    CoreStateFile file(scratch.Path() + "/sync.dat");
    // A job and a folder this build cannot run, kept as they were read.
    BencodedDict job;
    job.SetInt("type", 3);
    job.SetText("path", "/home/user/Outgoing");
    file.KeepUnloadedTransferJob(job);
    seeds.Put("state.benc", save(file));
    BencodedDict device_folder;
    device_folder.SetInt("folder_type", 2);
    device_folder.SetText("path", "/home/user/.devices");
    file.KeepUnloadedFolder(device_folder);
    state.folders.resize(1);
    seeds.Put("state-one-folder.benc", save(file));
    FolderConfig::ResetAll();
    state.folders.clear();
    CoreStateFile empty(scratch.Path() + "/sync.dat");
    seeds.Put("state-no-folders.benc", save(empty));

    seeds.Target("stored_files_fuzz");
    BencodedDict value;
    value.SetText("device", "laptop");
    value.SetInt64("next_event_id", 7);
    BencodedList list;
    list.AppendText("one");
    list.AppendInt(2);
    value.InsertCopy("items", list);
    const std::string content = Benc(value);
    const std::string guarded_path = scratch.Path() + "/guarded.dat";
    if (!WriteGuardedFile(guarded_path.c_str(), reinterpret_cast<const uint8_t*>(content.data()),
                          content.size()))
        Seeds::Fail("guarded file not written");
    seeds.Put("guarded-file.bin", std::string(1, '\x00') + ReadFile(guarded_path));
    seeds.Put("guarded-content.bin", std::string(1, '\x02') + content);

    const std::string storage = scratch.Path() + "/storage";
    std::filesystem::create_directories(storage);
    if (!SetStoragePath(storage)) Seeds::Fail("no storage folder");
    ProcessGeneralSettings()->upnp = false;
    ProcessGeneralSettings()->config_refresh_interval = 1200;
    ProcessGeneralSettings()->folders_storage_path.Set("/home/user/Vudi");
    MarkSettingsLoaded();
    if (!SaveSettings()) Seeds::Fail("settings not saved");
    const std::string settings = ReadFile(storage + "/" + kSettingsFileName);
    seeds.Put("settings-file.bin", std::string(1, '\x01') + settings);
    BencEntity stored;
    if (LoadBencodedFile((storage + "/" + kSettingsFileName).c_str(), &stored) != GUARDED_LOAD_OK)
        Seeds::Fail("settings not read back");
    seeds.Put("settings-content.bin", std::string(1, '\x03') + Benc(stored));
    SetStoragePath("");
}

// ---- database rows -----------------------------------------------------------

// The table's rows as the fuzz target reads them: each column its type and
// its value.
void AppendRows(sqlite3* db, const char* select, fuzz_input::Writer& out) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, select, -1, &statement, nullptr) != SQLITE_OK)
        Seeds::Fail("rows not read");
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            switch (sqlite3_column_type(statement, i)) {
                case SQLITE_NULL:
                    out.Byte(0).Value("");
                    break;
                case SQLITE_INTEGER: {
                    const int64_t number = sqlite3_column_int64(statement, i);
                    out.Byte(1).Value(std::string(reinterpret_cast<const char*>(&number), 8));
                    break;
                }
                case SQLITE_TEXT:
                    out.Byte(3).Value(std::string(
                        reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                        sqlite3_column_bytes(statement, i)));
                    break;
                default:
                    out.Byte(4).Value(
                        std::string(static_cast<const char*>(sqlite3_column_blob(statement, i)),
                                    sqlite3_column_bytes(statement, i)));
                    break;
            }
        }
    }
    sqlite3_finalize(statement);
}

void DatabaseRows(Seeds& seeds, const fuzz_scratch::Folder& scratch) {
    seeds.Target("db_rows_fuzz");
    auto context = std::make_shared<RunContext>();
    const std::string root = scratch.Path() + "/rows-folder";
    {
        SyncDb db(scratch.Path() + "/rows.db", fuzz_keys::Plain());
        db.Open(false, *context->settings);
        SyncTrashFolder trash(root, true, 1);
        trash.SetPath(root + "/.sync", nullptr);
        trash.InsertRecord("docs/a.txt", ByteVector(20, 0x11), 1700000000, 0, 4);
        trash.InsertRecord("docs/old/b.txt", ByteVector(20, 0x22), 1700000500, 1700000400, 90000);
        trash.InsertRecord("c", ByteVector(32, 0x33), 1690000000, 0, 0);
        trash.SaveToDb(db);
        if (db.HasError()) Seeds::Fail("trash rows not saved");
        fuzz_input::Writer rows;
        rows.Byte(0);
        AppendRows(db.GetMainConnection()->GetHandle(),
                   "SELECT path, hash, data FROM deleted_files2", rows);
        seeds.Put("trash-rows.bin", rows.Bytes());
        fuzz_input::Writer one;
        one.Byte(0);
        AppendRows(db.GetMainConnection()->GetHandle(),
                   "SELECT path, hash, data FROM deleted_files2 LIMIT 1", one);
        seeds.Put("trash-one-row.bin", one.Bytes());
    }
    {
        SyncedFilesDB db(scratch.Path() + "/rows.sf.db", fuzz_keys::Plain());
        if (!db.Open(*context->settings)) Seeds::Fail("synced files not opened");
        const HashProvider& hashes = fuzz_keys::Plain()->GetHashProvider();
        const char* const paths[] = {"docs/a.txt", "docs/b.txt", "c"};
        int64_t size = 10;
        for (const char* path : paths) {
            SyncedFileRecord record;
            record.hash = SyncedFileRecord::HashPath(path, hashes);
            record.type = kEntryFile;
            record.size = size *= 7;
            record.mtime = 1700000000 + size;
            db.Add(record);
        }
        if (!db.Save()) Seeds::Fail("synced files not saved");
        db.FinishSave(true);
        fuzz_input::Writer rows;
        rows.Byte(1).Byte(1);
        sqlite3* handle = db.GetConnection()->GetHandle();
        AppendRows(handle, "SELECT hash, type, size, mtime FROM last_synced_file", rows);
        AppendRows(handle, "SELECT hash, type, size, mtime FROM synced_files", rows);
        seeds.Put("synced-rows.bin", rows.Bytes());
        fuzz_input::Writer stored_only;
        stored_only.Byte(1).Byte(0);
        AppendRows(handle, "SELECT hash, type, size, mtime FROM synced_files", stored_only);
        seeds.Put("synced-rows-no-last.bin", stored_only.Bytes());
    }
}

// ---- an encrypted folder's records -----------------------------------------

// The records a storage-only device keeps of entries that the decrypting
// device wrote, and what it keeps beside them.
void EncryptedRecords(Seeds& seeds) {
    seeds.Target("decryptor_fuzz");
    const std::shared_ptr<FolderKey>& writer = fuzz_keys::Reader();
    const std::shared_ptr<FolderKey>& storage = fuzz_keys::Storage();
    auto store = [&](SyncFileEntry& entry, const std::string& metadata, const std::string& data) {
        entry.SetTime(1700000000);
        entry.SetMTime(1700000000);
        BencodedDict peer;
        entry.ToPeerDict(peer, true, *writer);
        SyncFileEntry received(*storage, "/copy", peer, 0, '/');
        if (received.GetState() == SyncFileEntry::kStateInvalid) Seeds::Fail("entry not received");
        ByteVector record;
        received.Serialize(record);
        return fuzz_input::Writer().Value(Text(record)).Value(metadata).Value(data).Bytes();
    };
    {
        SyncFileEntry folder(*writer, PathVector(std::vector<std::string>{"docs"}, '/'), "",
                             kEntryFolder);
        seeds.Put("folder.bin", store(folder, "", ""));
        SyncFileEntry empty(*writer, PathVector(std::vector<std::string>{"empty.txt"}, '/'), "",
                            kEntryEmptyFile);
        seeds.Put("empty-file.bin", store(empty, "", ""));
        SyncFileEntry link(*writer, PathVector(std::vector<std::string>{"link"}, '/'), "",
                           kEntrySymlink);
        link.SetLinkContent("docs/target.txt");
        seeds.Put("link.bin", store(link, "", ""));
    }
    for (const size_t length : {size_t{700}, size_t{40000}}) {
        const std::string content = Pattern(length, static_cast<uint32_t>(length));
        TorrentHasher hasher(nullptr, writer, content.size(), 0);
        ByteVector data = Bytes(content);
        if (!hasher.HashBuffer(data.data(), data.size(), 0)) Seeds::Fail("content not hashed");
        ByteVector metadata;
        ByteVector info_hash;
        if (!hasher.BuildMetadata(&metadata, &info_hash)) Seeds::Fail("no metadata");
        SyncFileEntry file(*writer, PathVector(std::vector<std::string>{"report.txt"}, '/'), "",
                           kEntryFile);
        file.SetFileHash(*writer, info_hash, static_cast<int64_t>(content.size()),
                         static_cast<uint32_t>(hasher.GetPieceCount()));
        seeds.Put(Strfmt_String("file-%z.bin", static_cast<uint64_t>(length)),
                  store(file, Text(metadata), Text(data)));
    }
}

// ---- the general readers -----------------------------------------------------

// URLs with a parameter to add, and proxy replies: one byte of choices, one
// of piece size, then the proxy's bytes.
void UrlsAndProxyReplies(Seeds& seeds) {
    seeds.Target("parsed_url_fuzz");
    const struct {
        const char* file;
        const char* url;
        const char* name;
        const char* value;
    } urls[] = {
        {"credentials.txt", "https://user:pa%40ss@Example.COM:8443/a/b?x=1&y=two#f", "new key",
         "a b/c"},
        {"ipv6.txt", "http://[fe80::1]:5/x?q", "q", "v&w"},
        {"link.txt", "link://share.example/#f=Docs&t=1", "t", "2"},
    };
    for (const auto& url : urls)
        seeds.Put(url.file,
                  fuzz_input::Writer().Value(url.url).Value(url.name).Bytes() + url.value);

    seeds.Target("proxy_reply_fuzz");
    const std::string zeros(6, '\0');
    seeds.Put("socks4.bin", std::string("\x00\x03\x00\x5a", 4) + zeros + "tunnel");
    seeds.Put("socks5-auth.bin",
              std::string("\x05\x02\x05\x02\x01\x00\x05\x00\x00\x01", 10) + zeros + "data");
    seeds.Put("socks5-name.bin", std::string("\x29\x02\x05\x00\x05\x00\x00\x03\x04", 9) + "host" +
                                     std::string("\x01\xbb", 2));
    seeds.Put("http.bin", std::string("\x02\x05", 2) +
                              "HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\nSSH-2.0");
    seeds.Put("http-407.bin",
              std::string("\x06\x00", 2) + "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
}

void GeneralReaders(Seeds& seeds) {
    seeds.Target("entry_record_fuzz");
    for (const EntryKind& kind : kEntryKinds) {
        std::unique_ptr<SyncFileEntry> entry = MakeEntry(*fuzz_keys::Plain(), kind);
        if (!fuzz_keys::Plain()->SignFile(*entry, false)) Seeds::Fail("entry not signed");
        ByteVector record;
        entry->Serialize(record);
        seeds.Put(std::string(kind.name) + ".rec", Text(record));
    }

    seeds.Target("key_records_fuzz");
    seeds.Put("secret-a.txt", SyncSecret::GenerateA());
    seeds.Put("secret-d.txt", SyncSecret::GenerateD());
    seeds.Put("secret-g.txt", SyncSecret::GenerateG());
    seeds.Put("secret-c.txt", SyncSecret::GenerateC());
    BencodedDict key;
    if (!fuzz_keys::Reader()->Save(key, false)) Seeds::Fail("key not saved");
    seeds.Put("stored-key.benc", Benc(key));
    BencodedDict identity;
    if (!UserIdentity("member").Save(identity)) Seeds::Fail("identity not saved");
    seeds.Put("stored-identity.benc", Benc(identity));

    // The device folder's records, as a device writes them.
    seeds.Target("md_records_fuzz");
    {
        MdDeviceInfo device;
        device.SetPeerId(PeerID::Generate());
        device.SetName("laptop");
        device.SetCurVersion(0x02070100);
        device.SetDefaultMode(2);
        device.SetIp("192.168.1.5");
        device.SetFreeSpace(123456789);
        device.UpdateLastSeen(1700000000);
        BencodedDict device_dict;
        if (device.ToDict(device_dict) != 0) Seeds::Fail("device not saved");
        device_dict.AddDict("diff")->AsDict()->SetText("name", "renamed");
        seeds.Put("device.benc", Benc(device_dict));
        MdFolderInfo folder;
        folder.SetKey(FolderKey::CreateFromSecret(SyncSecret::GenerateA()));
        folder.SetId(1234567);
        folder.SetName("Photos");
        folder.SetCreateTime(1700000000);
        BencodedDict folder_dict;
        if (folder.ToDict(folder_dict) != 0) Seeds::Fail("folder not saved");
        seeds.Put("folder.benc", Benc(folder_dict));
        MdFolderMode mode;
        mode.SetId(1234567);
        mode.SetMode(2);
        mode.SetAdded(true);
        BencodedDict mode_dict;
        mode.ToDict(mode_dict);
        seeds.Put("mode.benc", Benc(mode_dict));
        MdInviteInfo invite;
        BencodedDict invite_body;
        invite_body.SetText("invite", "INVITE");
        invite_body.SetInt64("valid_till", 1900000000);
        invite_body.SetInt("approve_count", -1);
        invite.Set(SyncSecret::GenerateA(), 1900000000, invite_body);
        BencodedDict invite_dict;
        invite.ToDict(invite_dict);
        seeds.Put("invite.benc", Benc(invite_dict));
        BencodedDict request_dict;
        MdRequestInfo("USERID", "INVITE", 2).ToDict(request_dict);
        seeds.Put("request.benc", Benc(request_dict));
    }

    // A configuration file, written by the JSON writer.
    seeds.Target("config_fuzz");
    BencodedDict config;
    config.SetText("device_name", "box");
    config.SetInt("listening_port", 4000);
    config.SetBool("use_gui", false);
    config.SetText("storage_path", "/var/lib/vudi");
    BencodedDict webui;
    webui.SetText("listen", "127.0.0.1:8888");
    webui.SetText("login", "admin");
    webui.SetText("password", "secret");
    config.InsertCopy("webui", webui);
    BencodedList shared;
    BencodedDict folder;
    folder.SetText("secret", fuzz_keys::Secret('A', 0x31));
    folder.SetText("dir", "/srv/folder");
    folder.SetBool("use_relay_server", true);
    BencodedList hosts;
    hosts.AppendText("192.0.2.1:4000");
    folder.InsertCopy("known_hosts", hosts);
    shared.Append(folder);
    config.InsertCopy("shared_folders", shared);
    seeds.Put("config.json", BencEntity::ToJsonString(config));
    BencodedDict small;
    small.SetText("device_name", "small");
    small.SetInt("upload_limit", 100);
    seeds.Put("small.json", BencEntity::ToJsonString(small));
    seeds.Put("empty.json", "{}");

    seeds.Target("benc_parser_fuzz");
    seeds.Put("config.benc", Benc(config));
    seeds.Put("key.benc", Benc(key));
    seeds.Put("list.benc", "li-42ei0e3:abcli1eede1:xi9223372036854775807ee");

    seeds.Target("json_fuzz");
    seeds.Put("config.json", BencEntity::ToJsonString(config));
    seeds.Put("values.json", "[1, -2.5e3, true, false, null, \"t\\u00e9xt\", {\"a\": []}]");
    seeds.Put("nested.json", BencEntity::ToJsonString(key));

    seeds.Target("magnet_fuzz");
    uint8_t hash[20];
    for (size_t i = 0; i < sizeof hash; ++i) hash[i] = static_cast<uint8_t>(i * 13);
    RawArray trackers;
    for (const char* tracker : {"udp://tracker.example:80", "http://t.example/announce?x=1&y=2"}) {
        char* copy = strdup(tracker);
        trackers.Append(&copy, 1, sizeof copy);
    }
    char link[1024];
    MagnetBuild(link, sizeof link, hash, "a name & more", &trackers, nullptr);
    FreeTextArray(&trackers);
    const std::string text = link;
    // The target puts the scheme in front itself.
    seeds.Put("link.txt", text.substr(text.find(':') + 1));
    MagnetBuild(link, sizeof link, hash, nullptr, nullptr, nullptr);
    seeds.Put("hash-only.txt", std::string(link).substr(std::string(link).find(':') + 1));
    seeds.Put("base32.txt", "?xt=urn:btih:" + Base32Encode(ByteVector(hash, sizeof hash)) +
                                "&dn=x&tr=udp%3A%2F%2Fa%3A1");
}

}  // namespace

// The first bytes of web server connections (hellos of OpenSSL's client and
// a plain request), and SRP exchanges with peer values the checks take and
// refuse.
void ConnectionOpenings(Seeds& seeds) {
    seeds.Target("client_hello_fuzz");
    for (const auto& [name, version] :
         {std::pair<const char*, int>{"tls13-hello.bin", 0}, {"tls12-hello.bin", TLS1_2_VERSION}}) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        if (version != 0) SSL_CTX_set_max_proto_version(context, version);
        SSL* session = SSL_new(context);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(session, in, out);
        SSL_set_connect_state(session);
        SSL_do_handshake(session);
        std::string hello;
        char chunk[4096];
        int count;
        while ((count = BIO_read(out, chunk, sizeof(chunk))) > 0) hello.append(chunk, count);
        SSL_free(session);
        SSL_CTX_free(context);
        seeds.Put(name, hello);
    }
    const uint8_t ssl2[] = {0x80, 0x2E, 0x01, 0x00, 0x02, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10};
    seeds.Put("ssl2-hello.bin", std::string(reinterpret_cast<const char*>(ssl2), sizeof(ssl2)) +
                                    std::string(37, '\x01'));
    seeds.Put("plain-get.bin", "GET /gui/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

    // A connecting device's first SRP message, as the accepting side meets
    // it: the magic and a whole framed message, in small chunks and in one.
    seeds.Target("encryption_opening_fuzz");
    {
        struct Collect : EncryptHandlerReturnPipe {
            void WriteEncrypted(const uint8_t* data, size_t length) override {
                bytes.append(reinterpret_cast<const char*>(data), length);
            }
            void WriteDecrypted(const uint8_t*, size_t) override {}
            void RaiseError() override {}
            std::string bytes;
        } sent;
        auto key = std::make_shared<FolderEncryptionKey>(
            fuzz_keys::KeyOf(fuzz_keys::Secret('A', 0x11)), FolderEncryptionKey::kTypeUndecided);
        RevoVezavedIzudora connecting(key, PeerID(), true);
        connecting.SetRole(EncryptHandler::kRoleConnecting);
        // The opening goes out with the first bytes the connection sends.
        const uint8_t first = 0;
        connecting.Encrypt(&first, 0, &sent);
        if (sent.bytes.size() <= RevoVezavedIzudora::kMagicPrefixSize) {
            Seeds::Fail("the SRP handler sent no opening");
        }
        seeds.Put("srp-opening-chunks.bin", std::string(1, '\x06') + sent.bytes);
        seeds.Put("srp-opening-whole.bin", std::string(1, '\x3F') + sent.bytes);
    }

    seeds.Target("srp_exchange_fuzz");
    const SrpGroup* group = GetSrpGroup(kSrpGroupIndex);
    const std::string modulus(reinterpret_cast<const char*>(group->modulus), group->modulus_length);
    const std::string salt = "0123456789abcdef";
    const std::string proof(20, '\x5A');
    auto input = [&](uint8_t role, const std::string& peer) {
        return fuzz_input::Writer()
            .Value("folder-id")
            .Value("folder secret")
            .Value(salt)
            .Byte(role)
            .Value(peer)
            .Value(proof)
            .Bytes();
    };
    seeds.Put("client-small-b.bin", input(0, std::string(1, '\x02')));
    seeds.Put("server-small-a.bin", input(1, std::string(1, '\x03')));
    seeds.Put("client-b-is-n.bin", input(0, modulus));
    seeds.Put("server-a-is-n.bin", input(1, modulus));
}

// File-transfer streams as a peer sends them: a login or a handshake and the
// messages of a transfer, behind the four bytes that choose how the target
// cuts and reads them.
void PeerWireStreams(Seeds& seeds) {
    seeds.Target("peer_wire_reader_fuzz");
    auto text = [](const ByteVector& bytes) {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    // Login first, 7-byte pieces, blocks of 64 bytes, 10 pieces.
    const std::string login_header("\x01\x06\x01\x0a", 4);
    PeerWire::Login login;
    login.path = "docs/report.txt";
    login.version.hash = ByteVector(std::string(20, 'h').data(), 20);
    ByteVector bits(2, 0);
    bits[0] = 0x05;
    const std::string block(64, 'b');
    const std::string messages =
        text(PeerWire::WriteExtensionHandshake(40000)) + text(PeerWire::WriteBitfield(bits, 10)) +
        text(PeerWire::WriteIndexMessage(PeerWire::kHave, 3)) +
        text(PeerWire::WriteRequestMessage(PeerWire::kRequest, 3, 0, 64)) +
        text(PeerWire::WritePieceHeader(3, 0, 64)) + block +
        text(PeerWire::WriteRequestMessage(PeerWire::kRejectRequest, 4, 0, 64)) +
        text(PeerWire::WriteIndexMessage(PeerWire::kBadPiece, 3)) +
        text(PeerWire::WriteFrame(PeerWire::kHaveAll, nullptr, 0));
    seeds.Put("login-v2.bin",
              login_header + text(PeerWire::WriteLogin(PeerWire::Ident::kV2, login)) + messages);
    PeerID peer;
    peer.bytes[0] = 0x20;
    seeds.Put("handshake-v1.bin", std::string("\x01\xff\x01\x0a", 4) +
                                      text(PeerWire::WriteHandshakeV1(login.version.hash, peer)) +
                                      messages);
    // Frames only, one byte at a time.
    std::vector<PeerID> peers(3, peer);
    BencodedDict entry;
    entry.SetText("main", "abc");
    const std::string metadata(100, 'm');
    seeds.Put(
        "extensions.bin",
        std::string("\x00\x00\x00\x0a", 4) + text(PeerWire::WritePeers(peers)) +
            text(PeerWire::WriteFileInfo(entry, 100)) +
            text(PeerWire::WriteMetadataMessage(2, PeerWire::kMetadataData, 0, 100,
                                                reinterpret_cast<const uint8_t*>(metadata.data()),
                                                metadata.size())) +
            text(PeerWire::WriteMetadataMessage(2, PeerWire::kMetadataRequest, 0, 0, nullptr, 0)));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <source tree>/fuzz/seeds\n", argv[0]);
        return 2;
    }
    DebugOptions::Create();
    DebugOptions::Get()->SetLogMask(0);
    // As a started program has them: the share links' server, for one.
    setting_access::ForEachSetting([](uint32_t id, SettingEntry&) { ApplySettingDefault(id); });
    const fuzz_scratch::Folder scratch;
    Seeds seeds(argv[1]);
    AccessLists(seeds);
    PeerForms(seeds);
    Archives(seeds, scratch);
    ShareLinks(seeds);
    ServerReplies(seeds);
    StateFiles(seeds, scratch);
    DatabaseRows(seeds, scratch);
    EncryptedRecords(seeds);
    GeneralReaders(seeds);
    UrlsAndProxyReplies(seeds);
    ConnectionOpenings(seeds);
    PeerWireStreams(seeds);
    printf("make_seeds: %zu seeds written to %s\n", seeds.Count(), argv[1]);
    return 0;
}
