/*
 * Loads the core's saved state, falls back to the ".old" copy when the file is damaged, and writes
 * the state back when it has changed. Read leaves a usable dictionary in pending_, and PrepareLoad
 * then checks its version and settles the peer ID. A save serialises the state, hashes it and goes
 * on to Write if the digest calls for it. The damage flags set by Read steer what follows: whether
 * an empty state may be written, whether the bad file must first be moved out of the way, and
 * which peer ID an empty start gets.
 */
#include "sync/core/core_state_file.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "sync/core/desktop/stat.h"
#include "sync/core/global_settings.h"
#include "sync/core/settings_core_link.h"
#include "sync/core/storage_paths.h"
#include "sync/fs/util/damaged_copy.h"
#include "sync/fs/util/file_guard.h"
#include "sync/logging/pnlog.h"
#include "sync/mac/system_info.h"
#include "sync/util/string/string_parse.h"
#include "sync/util/sync_serializer.h"

// Written into each saved state and compared as exact text by PrepareLoad, so changing it makes
// the next load of an older file count as an upgrade. It must itself pass IsSupportedVersion, or
// saved files would be refused.
const char kStateVersion[] = "3.1.2";

namespace {

// Content check of the loader: the whole buffer is one bencoded dictionary.
bool ParseStateDictionary(const uint8_t* data, size_t len, void* context) {
    auto* target = static_cast<BencEntity*>(context);
    // Parsing must end exactly at the end of the buffer: "de" passes, "dei1e" fails because the
    // dictionary ends after two bytes, and "i1e" fails because it is no dictionary.
    if (BencEntity::Parse(data, target, data + len) == data + len && target->IsDict()) return true;
    target->FreeMembers();
    return false;
}

// The explicit length keeps zero bytes inside a value. A missing key and an empty value both give
// an empty string, which is why ReadHeader tests the version separately.
std::string DictBytes(const BencodedDict& dict, const char* key) {
    uint64_t len = 0;
    const char* bytes = dict.GetString(key, &len);
    return bytes ? std::string(bytes, static_cast<size_t>(len)) : std::string();
}

void AppendKey(SyncSerializer& out, const char* key) { out.AppendString(key); }

void AppendBytesValue(SyncSerializer& out, const std::string& value) {
    out.AppendBytes({value.data(), value.size()});
}

void KeepAside(const std::string& path) {
    std::string copy;
    if (KeepDamagedCopy(path, &copy)) {
        LogAlways("Damaged state file %s kept as %s", path.c_str(), copy.c_str());
    } else {
        // Saved first, because the logging calls may change errno.
        int error = errno;
        LogAlways("Damaged state file %s could not be copied aside (%s); it stays in place",
                  path.c_str(), strerror(error));
    }
}

// Why a loaded state cannot be used, or empty when it can. An empty
// dictionary holds nothing to lose and simply starts empty.
std::string UnusableReason(const BencodedDict& state) {
    if (state.GetCount() == 0 || CoreStateFile::IsSupportedVersion(state)) return std::string();
    CoreStateHeader header = CoreStateFile::ReadHeader(state);
    if (!header.has_version) return "it has no version";
    return "its version \"" + header.version + "\" cannot be read by this version";
}

// Guards g_own_peer_id, whose bytes must not be read half-written; GetOwnPeerId hands out a copy
// made under it.
std::mutex g_peer_id_mutex;
PeerID g_own_peer_id;

void SetOwnPeerId(const PeerID& id, const char* message) {
    {
        std::lock_guard<std::mutex> hold(g_peer_id_mutex);
        g_own_peer_id = id;
    }
    LogKeyedMessage(message, "%H", id.bytes);
}

}  // namespace

CoreStateFile::CoreStateFile(std::string path, ErrorReporter reporter)
    : path_(std::move(path)), reporter_(std::move(reporter)) {}

// A missing file is a normal first start and returns true with nothing pending. False does not
// mean there is no state: after a recovery from ".old", pending_ is filled and the result is still
// false, so that the damage is reported.
bool CoreStateFile::Read() {
    if (path_.empty()) path_ = MakeStoragePath(kSyncStateFileName);
    pending_.reset();
    damaged_ = false;
    recovered_from_old_ = false;
    damaged_file_in_place_ = false;
    if (path_.empty()) return false;

    auto state = std::make_unique<BencodedDict>();
    int result = LoadGuardedFile(path_.c_str(), ParseStateDictionary, state.get());
    std::string unusable = result == GUARDED_LOAD_OK ? UnusableReason(*state) : std::string();
    if (result == GUARDED_LOAD_MISSING || (result == GUARDED_LOAD_OK && unusable.empty())) {
        if (result == GUARDED_LOAD_OK) pending_ = std::move(state);
        ReportResult(true);
        return true;
    }

    // Starting empty here would let the next saves rotate the file and then
    // the last good ".old" out of existence.
    damaged_ = true;
    // damaged_ stays set until the next Read, while this flag is cleared once ClearDamagedFile has
    // removed the file.
    damaged_file_in_place_ = true;
    if (unusable.empty()) {
        LogAlways("sync.dat is damaged or unreadable (%d)", result);
    } else {
        LogAlways("sync.dat is not loaded: %s", unusable.c_str());
    }
    KeepAside(path_);
    std::string old_path = path_ + ".old";
    auto old_state = std::make_unique<BencodedDict>();
    int old_result = LoadGuardedFileDirect(old_path.c_str(), ParseStateDictionary, old_state.get());
    // The old copy must pass the same version test. One that loads but is unsupported takes the
    // other branch and is copied aside too.
    if (old_result == GUARDED_LOAD_OK && UnusableReason(*old_state).empty()) {
        LogAlways("Loading the previous state from %s", old_path.c_str());
        pending_ = std::move(old_state);
        recovered_from_old_ = true;
    } else if (old_result != GUARDED_LOAD_MISSING) {
        KeepAside(old_path);
    }
    ReportResult(false);
    return false;
}

CoreStateHeader CoreStateFile::ReadHeader(const BencodedDict& state) {
    CoreStateHeader header;
    const BencEntity* version = state.Find("version");
    // A version of another type counts as missing; the numeric fields fall back to 0.
    header.has_version = version && version->IsString();
    if (header.has_version) header.version = DictBytes(state, "version");
    header.volume_id = DictBytes(state, "volume_id");
    header.device = DictBytes(state, "device");
    header.next_event_id = state.GetInt64("next_event_id", 0);
    header.paused = state.GetInt64("paused", 0) != 0;
    header.total_entries = state.GetInt64("total_entries", 0);
    return header;
}

bool CoreStateFile::IsSupportedVersion(const BencodedDict& state) {
    CoreStateHeader header = ReadHeader(state);
    if (!header.has_version) return false;
    // Signed on purpose: an unparsable text (all bits set) counts as too old.
    int32_t packed = static_cast<int32_t>(ParsePackedVersion(header.version));
    // All bits set reads as -1 when signed and falls below the minimum; unsigned, it would be
    // 4294967295 and pass.
    return packed >= static_cast<int32_t>(kOldestStateVersion);
}

bool CoreStateFile::PrepareLoad(const BencodedDict& state) {
    CoreStateHeader header = ReadHeader(state);
    if (state.GetCount() > 0) {
        LogAlways("Loading sync.dat version %s, current version %s", header.version.c_str(),
                  kStateVersion);
    }
    // Any differing text counts, so a file from a newer version is reported as well. This runs
    // before the support check, and a refused file therefore still records the upgrade time.
    if (!header.has_version || header.version != kStateVersion) {
        Stat::SendUpgradeEvent(header.has_version ? header.version.c_str() : nullptr);
        SetStateUpgradeTime(static_cast<int64_t>(time(nullptr)));
    }
    // An empty dictionary has no version and ends here too. No peer ID has been chosen at this
    // point; ChoosePeerIdForEmptyStart serves such a start.
    if (!IsSupportedVersion(state)) {
        LogMessage(LOG_CORE, "Unsupported or empty sync.dat file");
        return false;
    }
    ChoosePeerIdForState(state);
    return true;
}

namespace {

std::atomic<int64_t> g_state_upgrade_time{0};

}  // namespace

int64_t GetStateUpgradeTime() { return g_state_upgrade_time.load(); }
void SetStateUpgradeTime(int64_t unix_seconds) { g_state_upgrade_time.store(unix_seconds); }

PeerID CoreStateFile::ChoosePeerIdForEmptyStart() const {
    // A start that is empty because of damage keeps the peer ID held in the settings; any other
    // empty start gets a new one.
    return damaged_ ? LoadOrGeneratePeerId() : GenerateNewPeerId();
}

void CoreStateFile::KeepUnloadedFolder(const BencEntity& record) {
    // SaveState writes these records after the live folders, so a folder that could not be loaded
    // is not lost from the file at the next save.
    unloaded_folders_.push_back(record);
}

void CoreStateFile::KeepUnloadedTransferJob(const BencEntity& record) {
    unloaded_jobs_.push_back(record);
}

bool CoreStateFile::SaveState(SyncSerializer& out, CoreStateProvider& provider) const {
    AppendKey(out, "version");
    out.AppendString(kStateVersion);
    AppendKey(out, "volume_id");
    AppendBytesValue(out, GetSystemVolumeUUID());
    AppendKey(out, "device");
    AppendBytesValue(out, provider.GetDeviceName());
    AppendKey(out, "next_event_id");
    out.AppendInt64(provider.GetNextEventId());
    AppendKey(out, "paused");
    out.AppendInt(provider.IsUserPaused() ? 1 : 0);

    AppendKey(out, "folders");
    out.AppendToken(SyncSerializer::ListBegin);
    if (!provider.SerializeFolders(out)) return false;
    for (const BencEntity& record : unloaded_folders_) out.AppendEntity(record);
    out.AppendToken(SyncSerializer::ListEnd);

    AppendKey(out, "transfer_jobs");
    out.AppendToken(SyncSerializer::ListBegin);
    if (!provider.SerializeTransferJobs(out)) return false;
    for (const BencEntity& record : unloaded_jobs_) out.AppendEntity(record);
    out.AppendToken(SyncSerializer::ListEnd);

    AppendKey(out, "total_entries");
    out.AppendInt64(provider.GetTotalEntries());
    return provider.SaveSections(out);
}

bool CoreStateFile::Serialize(SyncSerializer& out, CoreStateProvider& provider) const {
    // Leaves the dictionary open: Write adds the statistics and the closing token. Callers hash
    // the buffer in between, so a change in the statistics alone does not cause a write. After
    // false the buffer is incomplete and must be dropped.
    out.AppendToken(SyncSerializer::DictBegin);
    return SaveState(out, provider) && out.Failed() == 0;
}

bool CoreStateFile::ClearDamagedFile() {
    if (!damaged_file_in_place_) return true;
    // A save moves the file it replaces to ".old": the damaged one would push
    // the last good copy out. Its copy aside makes it safe to remove.
    if (KeepDamagedCopy(path_) && (unlink(path_.c_str()) == 0 || errno == ENOENT)) {
        // Reached with the copy made and the file gone; ENOENT means it had already disappeared.
        damaged_file_in_place_ = false;
        return true;
    }
    return false;
}

bool CoreStateFile::Write(SyncSerializer& out, CoreStateProvider& provider) {
    if (path_.empty()) path_ = MakeStoragePath(kSyncStateFileName);
    provider.SaveStatistics(out);
    out.AppendToken(SyncSerializer::DictEnd);
    if (!path_.empty() && !ClearDamagedFile()) {
        // errno still comes from the failed copy or unlink, so no other call may come between.
        last_write_error_ = errno;
        LogAlways("Not saving %s: the damaged file could not be kept aside (%s)", path_.c_str(),
                  strerror(last_write_error_));
        ReportResult(false);
        return false;
    }
    bool ok = !path_.empty() && out.SaveToFile(path_.c_str());
    last_write_error_ = 0;
    if (!ok) {
        // Without a path no file call was made, so errno would say nothing about this failure.
        last_write_error_ = path_.empty() ? ENOENT : errno;
        LogAlways("Can't save the state file %s: %s", path_.c_str(), strerror(last_write_error_));
    }
    ReportResult(ok);
    return ok;
}

bool CoreStateFile::KeepsDamagedFile(const ByteVector& digest) {
    // After a recovery from ".old" there is real state to save, so nothing is held back. After an
    // empty start with digest A, a save that gives A is withheld, while one with digest B, after a
    // folder was added for instance, goes through.
    if (!damaged_ || recovered_from_old_) return false;
    // The first state serialised after an empty start is the empty state.
    if (empty_start_digest_.empty()) empty_start_digest_ = digest;
    return digest == empty_start_digest_;
}

bool CoreStateFile::SaveNow(CoreStateProvider& provider) {
    SyncSerializer out;
    if (!Serialize(out, provider)) return false;
    ByteVector digest(20);
    out.GetSha1(digest.data());
    if (KeepsDamagedFile(digest)) {
        LogAlways("sync.dat is damaged: an empty state is not written over it");
        // Holding the state back is no failure, so the caller gets true.
        return true;
    }
    bool ok = Write(out, provider);
    // Recorded after success alone, so that SaveIfDue does not take a failed write for a saved
    // state.
    if (ok) last_digest_ = digest;
    return ok;
}

bool CoreStateFile::SaveIfDue(CoreStateProvider& provider, int64_t now_seconds) {
    const bool due = now_seconds - last_save_time_ >= g_settings.config_save_interval.load();
    if (last_digest_.empty()) {
        SyncSerializer first;
        if (!Serialize(first, provider)) return false;
        last_digest_.resize(20);
        first.GetSha1(last_digest_.data());
        // Called for its side effect: after damage it remembers this digest as the empty state.
        KeepsDamagedFile(last_digest_);
        // The state the file was loaded into has nothing to write yet; a
        // second serialisation now could only find the same digest.
        if (due) last_save_time_ = now_seconds;
        return true;
    }
    if (!due) return true;
    // Set before the attempt, so a failed save is tried again after a full interval and not at the
    // next call.
    last_save_time_ = now_seconds;
    SyncSerializer out;
    if (!Serialize(out, provider)) return false;
    ByteVector digest(20);
    out.GetSha1(digest.data());
    if (digest == last_digest_ || KeepsDamagedFile(digest)) return true;
    bool ok = Write(out, provider);
    if (ok) last_digest_ = digest;
    return ok;
}

void CoreStateFile::ReportResult(bool ok) const {
    // After damage the error stays raised for the whole run, even once a
    // good state has been written: the user lost whatever the damage took.
    if (ok && damaged_) return;
    if (reporter_) reporter_(kSyncStateFileName, ok);
    else GetSettingsCoreLink().UpdateSettingsFileError(kSyncStateFileName, ok);
}

void CoreStateLoadProgress::Begin(int64_t records, int64_t total_entries, int64_t now_us) {
    expected_ = records;
    loaded_ = 0;
    total_entries_ = total_entries;
    loaded_entries_ = 0;
    start_us_ = now_us;
    rate_ = 0;
}

void CoreStateLoadProgress::RecordLoaded(int64_t entries, int64_t now_us) {
    loaded_.fetch_add(1);
    // fetch_add returns the old value, so adding entries gives the total including this call.
    int64_t done = loaded_entries_.fetch_add(entries) + entries;
    // A folder loaded within the first microsecond must not divide by zero.
    int64_t elapsed = now_us - start_us_.load();
    if (elapsed < 1) elapsed = 1;
    // 500 entries after 2000000 microseconds give 250 per second. Multiplying as double avoids
    // overflow of the 64-bit integer.
    rate_ = static_cast<int64_t>(static_cast<double>(done) * 1000000.0 / static_cast<double>(elapsed));
}

PeerID GetOwnPeerId() {
    std::lock_guard<std::mutex> hold(g_peer_id_mutex);
    return g_own_peer_id;
}

PeerID GenerateNewPeerId() {
    PeerID id = PeerID::Generate();
    // No random bytes, no new id: an all-zero one stored here would be kept
    // by every later start.
    if (!id.IsSet()) return id;
    g_settings.peer_id.Set(id.bytes, PeerID::kSize);
    SetOwnPeerId(id, "My new PeerID");
    return id;
}

PeerID LoadOrGeneratePeerId() {
    auto stored = g_settings.peer_id.Get();
    PeerID id;
    // Missing bytes, or bytes that FromBytes refuses, lead to a new ID, which replaces them in the
    // settings.
    if (stored && PeerID::FromBytes(stored->data(), stored->size(), &id)) {
        SetOwnPeerId(id, "My PeerID");
        return id;
    }
    return GenerateNewPeerId();
}

PeerID ChoosePeerIdForState(const BencodedDict& state) {
    std::string stored = DictBytes(state, "volume_id");
    // A state file copied to another disk still names the old volume, so the copy gets its own
    // peer ID instead of sharing one. Without a stored volume there is nothing to compare, and the
    // existing ID is kept.
    if (!stored.empty()) {
        std::string current = GetSystemVolumeUUID();
        if (current != stored) {
            LogMessage(LOG_CORE,
                       "Volume change detected: old value: \"%s\" new value: \"%s\". Generate new PeerID",
                       stored.c_str(), current.c_str());
            return GenerateNewPeerId();
        }
    }
    return LoadOrGeneratePeerId();
}
