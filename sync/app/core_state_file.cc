/*
 * Loads the core's saved state at start and writes it back while the program runs. Read() examines
 * the file and, if need be, its ".old", then leaves its verdict in flags and the chosen state in
 * pending_. The later calls depend on those flags: the peer id is chosen by them, and a save is
 * refused, skipped or preceded by clearing the file out of the way. Periodic saves compare SHA-1
 * digests of the serialised state, so an unchanged one is not written again. Load progress
 * counters and the keeper of the device's own peer id complete the start-up.
 */
#include "sync/app/core_state_file.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sync/core/desktop/stat.h"
#include "sync/keys/own_peer_id.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_core_link.h"
#include "sync/util/files/damaged_copy.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/platform/system_info.h"
#include "sync/util/string/string_parse.h"
#include "sync/util/string/string_util.h"
#include "sync/util/sync_serializer.h"

// Written into each saved state. On loading, a different text records an upgrade time, and one
// that parses as higher stops the start as a downgrade.
const char kStateVersion[] = "3.1.2";

namespace {

// What ParsePackedVersion answers for a text that is no version.
constexpr uint32_t kUnreadableVersion = 0xFFFFFFFF;

// Content check of the loader: the whole buffer is one bencoded dictionary.
bool ParseStateDictionary(const uint8_t* data, size_t len, void* context) {
    auto* target = static_cast<BencEntity*>(context);
    // The parse must end exactly at the last byte, so a dictionary with trailing bytes is refused
    // too. What was parsed by then is freed, leaving no half-read state in the target.
    if (BencEntity::Parse(data, target, data + len) == data + len && target->IsDict()) return true;
    target->FreeMembers();
    return false;
}

// Takes the length from the entry, so zero bytes inside a value survive. An absent key and an
// empty value both give an empty string.
std::string DictBytes(const BencodedDict& dict, const char* key) {
    uint64_t len = 0;
    const char* bytes = dict.GetString(key, &len);
    return bytes ? std::string(bytes, static_cast<size_t>(len)) : std::string();
}

void AppendKey(SyncSerializer& out, const char* key) {
    out.AppendString(key);
}

void AppendBytesValue(SyncSerializer& out, const std::string& value) {
    out.AppendBytes({value.data(), value.size()});
}

void KeepAside(const std::string& path) {
    std::string copy;
    if (KeepDamagedCopy(path, &copy)) {
        LogAlways("Damaged state file %s kept as %s", path.c_str(), copy.c_str());
    } else {
        // Taken before logging, which may change errno.
        int error = errno;
        LogAlways("Damaged state file %s could not be copied aside (%s); it stays in place",
                  path.c_str(), strerror(error));
    }
}

// Why a loaded state cannot be used, or empty when it can. An empty
// dictionary holds nothing to lose and simply starts empty.
std::string UnusableReason(const BencodedDict& state) {
    // An empty dictionary gives no reason here although it holds nothing to load, which is why
    // Usable() tests Empty() separately.
    if (state.GetCount() == 0 || CoreStateFile::IsSupportedVersion(state)) return std::string();
    CoreStateHeader header = CoreStateFile::ReadHeader(state);
    if (!header.has_version) return "it has no version";
    return "its version \"" + header.version + "\" cannot be read by this version";
}

// One stored copy of the state (the file or its ".old") as read, before
// anything is decided.
struct StoredState {
    // A copy that was not looked at also answers Missing(); StoredStates::old_read tells the two
    // cases apart.
    int result = GUARDED_LOAD_MISSING;
    std::unique_ptr<BencodedDict> state = std::make_unique<BencodedDict>();

    bool Missing() const { return result == GUARDED_LOAD_MISSING; }
    bool Read() const { return result == GUARDED_LOAD_OK; }
    bool Empty() const { return Read() && state->GetCount() == 0; }
    bool Newer() const { return Read() && CoreStateFile::IsNewerVersion(*state); }
    // Something this version can load in place of a lost file.
    bool Usable() const { return Read() && !Empty() && !Newer() && UnusableReason(*state).empty(); }
};

// with_new is true for the main file; the ".old" and the copies kept aside go through the direct
// loader.
StoredState LoadStoredState(const std::string& path, bool with_new, Env& env) {
    StoredState stored;
    auto load = with_new ? LoadGuardedFile : LoadGuardedFileDirect;
    stored.result = load(path.c_str(), ParseStateDictionary, stored.state.get(), env);
    return stored;
}

// The file and, when the file cannot be used as it is, its ".old".
struct StoredStates {
    StoredState current;
    StoredState old;
    bool old_read = false;

    // The state of a newer version that would be loaded, or null.
    const StoredState* Downgrade() const {
        if (current.Newer()) return &current;
        if (old_read && old.Newer()) return &old;
        return nullptr;
    }
};

StoredStates ExamineStoredStates(const std::string& path, Env& env) {
    StoredStates states;
    states.current = LoadStoredState(path, true, env);
    // An empty or missing main file is not usable either, so the ".old" is examined for it too. A
    // newer main file ends the search, since the start is refused whatever the ".old" holds.
    if (!states.current.Usable() && !states.current.Newer()) {
        states.old = LoadStoredState(path + ".old", false, env);
        states.old_read = true;
    }
    return states;
}

std::string DowngradeMessage(const std::string& path, const BencodedDict& state) {
    return "Can't start: " + path + " was written by version " +
           CoreStateFile::ReadHeader(state).version + ", newer than this version " + kStateVersion +
           "; it is left as it is, so that nothing the newer version stored is lost";
}

}  // namespace

// The path may be empty: Read() and Write() then put the default one in the storage folder in its
// place.
CoreStateFile::CoreStateFile(std::string path, ErrorReporter reporter, Env& env)
    : path_(std::move(path)), reporter_(std::move(reporter)), env_(env) {}

// True means the file was used as it stands or there was nothing to lose; false means no path, a
// newer version's state, or damage. After damage pending_ can still hold the state of the ".old",
// so false alone does not mean an empty start. The flags are reset first, so a second call does
// not inherit the verdict of the first.
bool CoreStateFile::Read() {
    if (path_.empty()) path_ = MakeStoragePath(kSyncStateFileName);
    pending_.reset();
    damaged_ = false;
    recovered_from_old_ = false;
    first_start_ = false;
    downgrade_message_.clear();
    in_the_way_ = InTheWay::kNothing;
    if (path_.empty()) return false;

    StoredStates states = ExamineStoredStates(path_, env_);
    if (const StoredState* newer = states.Downgrade()) {
        // Loading it would drop what the newer version stored, and a copy
        // aside or a save would already change what that version finds.
        downgrade_message_ =
            DowngradeMessage(newer == &states.current ? path_ : path_ + ".old", *newer->state);
        LogAlways("%s", downgrade_message_.c_str());
        return false;
    }
    StoredState& current = states.current;
    const bool lost = current.Missing() || current.Empty();
    // If the ".old" was not read, the main file is usable, as a newer one has returned above.
    // Otherwise nothing is lost when the main file is missing or empty and no ".old" exists. With
    // neither file there, first_start_ is set and pending_ stays null; with an empty dictionary,
    // pending_ holds that dictionary and first_start_ stays false.
    if (!states.old_read || (lost && states.old.Missing())) {
        first_start_ = current.Missing();
        if (current.Read()) pending_ = std::move(current.state);
        ReportResult(true);
        LogKeptCopies();
        return true;
    }

    // Starting empty here would let the next saves rotate the file and then
    // the last good ".old" out of existence.
    damaged_ = true;
    // in_the_way_ stays at kNothing here: there is no file that a save could rotate over the
    // ".old".
    if (current.Missing()) {
        LogAlways("sync.dat is missing while sync.dat.old is there");
    } else if (current.Empty()) {
        LogAlways("sync.dat holds an empty state while sync.dat.old is there");
        in_the_way_ = InTheWay::kEmpty;
    } else {
        // A state that was read but reached this point always has a reason, as it is neither
        // empty, newer nor usable. An empty reason therefore means that the load itself failed,
        // and its result code is logged.
        std::string unusable = current.Read() ? UnusableReason(*current.state) : std::string();
        if (unusable.empty()) {
            LogAlways("sync.dat is damaged or unreadable (%d)", current.result);
        } else {
            LogAlways("sync.dat is not loaded: %s", unusable.c_str());
        }
        KeepAside(path_);
        // Set even if the copy aside failed; ClearDamagedFile() tries the copy again before the
        // first write and removes the file only once that succeeds.
        in_the_way_ = InTheWay::kDamaged;
    }
    std::string old_path = path_ + ".old";
    if (states.old.Usable()) {
        LogAlways("Loading the previous state from %s", old_path.c_str());
        // Moved, not copied: the examined state is given up to pending_, and recovered_from_old_
        // lets later saves write at once instead of guarding the damaged file.
        pending_ = std::move(states.old.state);
        recovered_from_old_ = true;
    } else if (!states.old.Missing()) {
        // An ".old" that exists but cannot be loaded is copied too, because a later save may
        // replace it.
        KeepAside(old_path);
    }
    ReportResult(false);
    LogKeptCopies();
    return false;
}

// Gives the message Read() would store for a downgrade, or an empty string, without a
// CoreStateFile whose flags would change.
std::string CoreStateFile::FindDowngrade(const std::string& path) {
    StoredStates states = ExamineStoredStates(path, Env::Default());
    const StoredState* newer = states.Downgrade();
    if (newer == nullptr) return std::string();
    return DowngradeMessage(newer == &states.current ? path : path + ".old", *newer->state);
}

// Runs on each Read() that gets past the downgrade check, so a copy from an earlier run is named
// again until someone removes it. For "/data/sync.dat" it lists "/data" and takes names that start
// with "sync.dat." and end with the damaged-copy suffix, which covers copies of "sync.dat.old" as
// well.
void CoreStateFile::LogKeptCopies() const {
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash);
    const std::string prefix = path_.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    std::vector<std::string> names;
    if (ListDirectory(&names, folder, true) != 0) return;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name.compare(0, prefix.size(), prefix) != 0 ||
            !StrEndsWith(name.c_str(), kDamagedCopySuffix))
            continue;
        const std::string copy = folder + "/" + name;
        StoredState kept = LoadStoredState(copy, false, env_);
        std::string what = "a damaged state";
        std::string folders = "the folders it holds";
        if (kept.Read()) {
            CoreStateHeader header = ReadHeader(*kept.state);
            what = header.has_version ? "a state of version \"" + header.version + "\""
                                      : "a state without a version";
            const BencodedList* list = kept.state->GetList("folders");
            folders = "its " + std::to_string(list ? list->GetCount() : 0) + " folders";
        }
        LogAlways(
            "%s, %s, is kept aside: %s were not loaded; remove it once they are no longer "
            "needed",
            copy.c_str(), what.c_str(), folders.c_str());
    }
}

CoreStateHeader CoreStateFile::ReadHeader(const BencodedDict& state) {
    CoreStateHeader header;
    const BencEntity* version = state.Find("version");
    // A version stored as anything but a string counts as none, which makes the state unsupported.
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
    return packed >= static_cast<int32_t>(kOldestStateVersion);
}

bool CoreStateFile::IsNewerVersion(const BencodedDict& state) {
    CoreStateHeader header = ReadHeader(state);
    if (!header.has_version) return false;
    const uint32_t packed = ParsePackedVersion(header.version);
    // This comparison is unsigned, unlike the one in IsSupportedVersion(), so the unreadable value
    // has to be ruled out first: as the largest uint32_t it would make a garbled version look
    // newer and block the start instead of being handled as damage.
    return packed != kUnreadableVersion && packed > ParsePackedVersion(kStateVersion);
}

// True when the state is to be loaded, with the peer id already chosen. On false no id has been
// chosen, and ChoosePeerIdForEmptyStart() is there for that case.
bool CoreStateFile::PrepareLoad(const BencodedDict& state, OwnPeerIdKeeper& peer_id) const {
    CoreStateHeader header = ReadHeader(state);
    if (state.GetCount() > 0) {
        LogAlways("Loading sync.dat version %s, current version %s", header.version.c_str(),
                  kStateVersion);
    }
    // A state without a version, as on a first start, also counts as an upgrade.
    if (!header.has_version || header.version != kStateVersion) {
        SetStateUpgradeTime(static_cast<int64_t>(time(nullptr)));
    }
    if (!IsSupportedVersion(state)) {
        // A first start has no file to complain about.
        if (first_start_) {
            LogMessage(LOG_CORE, "No sync.dat yet: starting with a new state");
        } else {
            LogMessage(LOG_CORE, "Unsupported or empty sync.dat file");
        }
        return false;
    }
    peer_id.ChooseForState(state);
    return true;
}

namespace {

std::atomic<int64_t> g_state_upgrade_time{0};

}  // namespace

int64_t GetStateUpgradeTime() {
    return g_state_upgrade_time.load();
}
void SetStateUpgradeTime(int64_t unix_seconds) {
    g_state_upgrade_time.store(unix_seconds);
}

// Damage to the state file does not cost the device its identity: the separately stored id is used
// again. An empty start without damage gets a new id, which replaces the stored one.
PeerID CoreStateFile::ChoosePeerIdForEmptyStart(OwnPeerIdKeeper& peer_id) const {
    return damaged_ ? peer_id.LoadOrGenerate() : peer_id.GenerateNew();
}

// SaveState() appends the record unchanged after the provider's own folders, so a folder that
// could not be loaded stays in the file.
void CoreStateFile::KeepUnloadedFolder(const BencEntity& record) {
    unloaded_folders_.push_back(record);
}

void CoreStateFile::KeepUnloadedTransferJob(const BencEntity& record) {
    unloaded_jobs_.push_back(record);
}

// Writes the members of a dictionary that the caller has opened. A false return can leave a list
// open in `out`, so the output must be thrown away.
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

// Leaves the dictionary open on purpose. The digest is taken at this point, and Write() then adds
// the statistics and the closing token, so changed statistics alone do not cause a periodic save.
bool CoreStateFile::Serialize(SyncSerializer& out, CoreStateProvider& provider) const {
    out.AppendToken(SyncSerializer::DictBegin);
    return SaveState(out, provider) && out.Failed() == 0;
}

bool CoreStateFile::ClearDamagedFile() {
    if (in_the_way_ == InTheWay::kNothing) return true;
    // A save moves the file it replaces to ".old": a damaged or empty one
    // would push the last good copy out. A damaged one is safe to remove once
    // its copy is aside; an empty one holds nothing.
    if (in_the_way_ == InTheWay::kDamaged && !KeepDamagedCopy(path_)) return false;
    // A file already gone is as good as a removed one. On failure errno is left for Write() to
    // report.
    if (env_.Unlink(path_.c_str()) == 0 || errno == ENOENT) {
        in_the_way_ = InTheWay::kNothing;
        return true;
    }
    return false;
}

bool CoreStateFile::RefusesWrite() const {
    if (!IsDowngrade()) return false;
    LogAlways("Not saving %s: it holds the state of a newer version", path_.c_str());
    return true;
}

// `out` must come from a successful Serialize(), with its dictionary still open, and cannot be
// used for a second write since it is closed here.
bool CoreStateFile::Write(SyncSerializer& out, CoreStateProvider& provider) {
    if (path_.empty()) path_ = MakeStoragePath(kSyncStateFileName);
    provider.SaveStatistics(out);
    out.AppendToken(SyncSerializer::DictEnd);
    if (!path_.empty() && !ClearDamagedFile()) {
        last_write_error_ = errno;
        LogAlways("Not saving %s: the damaged file could not be kept aside (%s)", path_.c_str(),
                  strerror(last_write_error_));
        ReportResult(false);
        return false;
    }
    bool ok = !path_.empty() && out.SaveToFile(path_.c_str(), env_);
    last_write_error_ = 0;
    if (!ok) {
        // Without a path SaveToFile() was not called and errno would be stale, so ENOENT stands in
        // for it.
        last_write_error_ = path_.empty() ? ENOENT : errno;
        LogAlways("Can't save the state file %s: %s", path_.c_str(), strerror(last_write_error_));
    }
    ReportResult(ok);
    return ok;
}

// True while the state still equals the empty one that followed unrecovered damage. The first call
// records its digest as that empty state and so answers true; it has to come before anything is
// added to the state. Once something has changed, the digests differ and the write may go ahead.
bool CoreStateFile::KeepsDamagedFile(const ByteVector& digest) {
    if (!damaged_ || recovered_from_old_) return false;
    // The first state serialised after an empty start is the empty state.
    if (empty_start_digest_.empty()) empty_start_digest_ = digest;
    return digest == empty_start_digest_;
}

// Writes without comparing against last_digest_, so an unchanged state is written too. True can
// also mean that an empty state was held back from a damaged file.
bool CoreStateFile::SaveNow(CoreStateProvider& provider) {
    if (RefusesWrite()) return false;
    SyncSerializer out;
    if (!Serialize(out, provider)) return false;
    ByteVector digest(20);
    out.GetSha1(digest.data());
    if (KeepsDamagedFile(digest)) {
        LogAlways("sync.dat is damaged: an empty state is not written over it");
        return true;
    }
    bool ok = Write(out, provider);
    if (ok) last_digest_ = digest;
    return ok;
}

bool CoreStateFile::SaveIfDue(CoreStateProvider& provider, int64_t now_seconds) {
    // Quietly: the tick comes once a second.
    if (IsDowngrade()) return false;
    // With an interval of 600 and the last save at 1000, the first tick that is due comes at 1600.
    const bool due = now_seconds - last_save_time_ >= provider.GetSaveInterval();
    // The first tick normally just takes a digest to compare later states with. A requested save
    // skips this; last_digest_ is then still empty and matches no 20-byte digest, so the state
    // counts as changed.
    if (last_digest_.empty() && !save_requested_) {
        SyncSerializer first;
        if (!Serialize(first, provider)) return false;
        last_digest_.resize(20);
        first.GetSha1(last_digest_.data());
        // Called for its side effect: after damage it records the empty state's digest before the
        // user can change anything.
        KeepsDamagedFile(last_digest_);
        // The state the file was loaded into has nothing to write yet; a
        // second serialisation now could only find the same digest.
        if (due) last_save_time_ = now_seconds;
        return true;
    }
    if (!due) return true;
    // Moved on before the attempt, so a failing disk is tried once per interval and not on each
    // tick.
    last_save_time_ = now_seconds;
    save_requested_ = false;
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
    if (reporter_)
        reporter_(kSyncStateFileName, ok);
    else
        GetSettingsCoreLink().UpdateSettingsFileError(kSyncStateFileName, ok);
}

// Must come before the first RecordLoaded(), whose rate is measured from the start time set here.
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
    // fetch_add returns the old value, so adding `entries` gives the total including this call
    // even if another thread adds at the same moment.
    int64_t done = loaded_entries_.fetch_add(entries) + entries;
    // A folder loaded within the first microsecond must not divide by zero.
    int64_t elapsed = now_us - start_us_.load();
    if (elapsed < 1) elapsed = 1;
    // Entries per second: 500 entries after 250000 microseconds give 2000. The product is formed
    // in double because it could overflow int64_t.
    rate_ =
        static_cast<int64_t>(static_cast<double>(done) * 1000000.0 / static_cast<double>(elapsed));
}

void OwnPeerIdKeeper::Use(const PeerID& id, const char* message) {
    own_.Set(id);
    LogKeyedMessage(message, "%H", id.bytes);
}

PeerID OwnPeerIdKeeper::GenerateNew() {
    PeerID id = PeerID::Generate();
    // No random bytes, no new id: an all-zero one stored here would be kept
    // by every later start.
    if (!id.IsSet()) return id;
    // Stored before it is used, so the next start finds the same id. If generation failed, the
    // unset id is returned and both the stored and the current id stay as they were.
    stored_.Set(id.bytes, PeerID::kSize);
    Use(id, "My new PeerID");
    return id;
}

PeerID OwnPeerIdKeeper::LoadOrGenerate() {
    auto stored = stored_.Get();
    PeerID id;
    // A stored value that does not convert to a peer id is treated like none and replaced by a new
    // one.
    if (stored && PeerID::FromBytes(stored->data(), stored->size(), &id)) {
        Use(id, "My PeerID");
        return id;
    }
    return GenerateNew();
}

// A state last saved on another volume gets a new id, so a copied storage folder does not run
// under the id of the device it came from. Without a recorded volume there is nothing to compare,
// and the stored id is kept.
PeerID OwnPeerIdKeeper::ChooseForState(const BencodedDict& state) {
    std::string stored = DictBytes(state, "volume_id");
    if (!stored.empty()) {
        std::string current = GetSystemVolumeUUID();
        if (current != stored) {
            LogMessage(
                LOG_CORE,
                "Volume change detected: old value: \"%s\" new value: \"%s\". Generate new PeerID",
                stored.c_str(), current.c_str());
            return GenerateNew();
        }
    }
    return LoadOrGenerate();
}
