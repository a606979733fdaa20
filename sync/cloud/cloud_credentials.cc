/*
 * Files credentials and unfinished upload identifiers in five maps under one mutex, and converts
 * them to and from bencoded dictionaries. Setters derive the map key from the record itself,
 * either the bucket name or "account/container", and getters rebuild the same key from their
 * arguments. Load merges a saved dictionary into the maps, and Save writes them out under the same
 * field names, so the two must change together. Changes to pending uploads also raise a flag,
 * which TakeUploadsChanged hands out and clears.
 */
#include "sync/cloud/cloud_credentials.h"

#include <iterator>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_path.h"

// Literals make these constant-initialized, so a record built by another file's static initializer
// already finds its default endpoint.
const char* const kDefaultS3Endpoint = "s3.amazonaws.com";
const char* const kDefaultS3Domain = "amazonaws.com";
const char* const kDefaultGSEndpoint = "storage.googleapis.com";
const char* const kDefaultAzureBlobEndpointSuffix = "blob.core.windows.net";
const char* const kDefaultAzureFilesEndpointSuffix = "file.core.windows.net";

namespace {

constexpr uint32_t kMissingCredentialsCategory = LOG_CORE;

// Account "acct" with container "photos" gives "acct/photos", the form that
// PruneS3AndAzCredentials expects in az_keys; a change here alone would make pruning drop records
// meant to be kept.
std::string AzureKey(const std::string& account, const std::string& container) {
    return account + "/" + container;
}

// Empties the member, then takes the value's bytes when the key holds a
// string: a key that is absent leaves the member empty, not at its default.
void ReadMember(const BencodedDict& from, const char* key, std::string& member) {
    member.clear();
    uint64_t length = 0;
    // The reported length bounds the copy, so a value holding a zero byte is kept whole.
    if (const char* bytes = from.GetString(key, &length))
        member.assign(bytes, static_cast<size_t>(length));
}

void WriteMember(BencodedDict& to, const char* key, const std::string& member) {
    to.SetString(key, member.data(), member.size());
}

// The section belongs to the dictionary it was added to: callers fill it through the pointer and
// do not free it.
BencodedDict* AddSection(BencodedDict& to, const char* key) {
    return to.AddDict(key)->AsDict();
}

// Serves AzCredentials and AfCredentials, which share member names but no base type. Without a
// "proto" field the protocol ends as "", not "https".
template <typename Record>
void ReadAzure(const BencodedDict& value, Record& record) {
    ReadMember(value, "account", record.account);
    ReadMember(value, "container", record.container);
    ReadMember(value, "key", record.key);
    ReadMember(value, "endpoint", record.endpoint);
    ReadMember(value, "proto", record.protocol);
}

template <typename Record>
void WriteAzure(BencodedDict& section, const std::string& key, const Record& record) {
    BencodedDict* out = AddSection(section, key.c_str());
    WriteMember(*out, "account", record.account);
    WriteMember(*out, "container", record.container);
    WriteMember(*out, "key", record.key);
    WriteMember(*out, "endpoint", record.endpoint);
    WriteMember(*out, "proto", record.protocol);
}

}  // namespace

void CloudCredentialsStore::SetS3Credentials(const S3Credentials& credentials) {
    std::lock_guard<std::mutex> hold(mutex_);
    s3_[credentials.bucket] = credentials;
}

void CloudCredentialsStore::SetS3Credentials(S3Credentials&& credentials) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The name is copied out first, so the map key does not refer into the record whose strings
    // are about to be moved.
    const std::string key = credentials.bucket;
    s3_[key] = std::move(credentials);
}

void CloudCredentialsStore::SetGSCredentials(const GSCredentials& credentials) {
    std::lock_guard<std::mutex> hold(mutex_);
    gs_[credentials.bucket] = credentials;
}

void CloudCredentialsStore::SetGSCredentials(GSCredentials&& credentials) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string key = credentials.bucket;
    gs_[key] = std::move(credentials);
}

void CloudCredentialsStore::SetAzCredentials(const AzCredentials& credentials) {
    std::lock_guard<std::mutex> hold(mutex_);
    az_[AzureKey(credentials.account, credentials.container)] = credentials;
}

void CloudCredentialsStore::SetAzCredentials(AzCredentials&& credentials) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string key = AzureKey(credentials.account, credentials.container);
    az_[key] = std::move(credentials);
}

void CloudCredentialsStore::SetAfCredentials(const AfCredentials& credentials) {
    std::lock_guard<std::mutex> hold(mutex_);
    af_[AzureKey(credentials.account, credentials.container)] = credentials;
}

void CloudCredentialsStore::SetAfCredentials(AfCredentials&& credentials) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string key = AzureKey(credentials.account, credentials.container);
    af_[key] = std::move(credentials);
}

S3Credentials CloudCredentialsStore::GetS3Credentials(const std::string& bucket) const {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = s3_.find(bucket);
        // The returned copy is made before the guard is destroyed, so another thread's setter
        // cannot alter the record halfway through.
        if (found != s3_.end()) return found->second;
    }
    // The lock is already released here, so writing the log does not hold up other users of the
    // store.
    DebugLog(kMissingCredentialsCategory, "No credentials for S3 bucket \"%s\"", bucket.c_str());
    // The bucket member is empty here, not the name asked for, while the endpoint is the public
    // one.
    return S3Credentials();
}

GSCredentials CloudCredentialsStore::GetGSCredentials(const std::string& bucket) const {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = gs_.find(bucket);
        if (found != gs_.end()) return found->second;
    }
    DebugLog(kMissingCredentialsCategory, "No credentials for GS bucket \"%s\"", bucket.c_str());
    return GSCredentials();
}

AzCredentials CloudCredentialsStore::GetAzCredentials(const std::string& account,
                                                      const std::string& container) const {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = az_.find(AzureKey(account, container));
        if (found != az_.end()) return found->second;
    }
    DebugLog(kMissingCredentialsCategory,
             "No credentials for Azure blob storage account \"%s\", container \"%s\"",
             account.c_str(), container.c_str());
    return AzCredentials();
}

AfCredentials CloudCredentialsStore::GetAfCredentials(const std::string& account,
                                                      const std::string& share) const {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The share stands in the container's place: "acct" and "docs" find the record stored
        // under "acct/docs".
        auto found = af_.find(AzureKey(account, share));
        if (found != af_.end()) return found->second;
    }
    DebugLog(kMissingCredentialsCategory,
             "No credentials for Azure files storage account \"%s\", container \"%s\"",
             account.c_str(), share.c_str());
    return AfCredentials();
}

// An empty set removes every record of its kind. Google Storage and Azure Files records and the
// pending uploads are not touched.
void CloudCredentialsStore::PruneS3AndAzCredentials(const std::set<std::string>& s3_buckets,
                                                    const std::set<std::string>& az_keys) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Erasing from a map invalidates just the erased iterator, and erase returns its successor, so
    // the loop has no increment of its own. With buckets a, b and c stored and {b} kept, a and c
    // go and b is stepped over.
    for (auto it = s3_.begin(); it != s3_.end();)
        it = s3_buckets.count(it->first) != 0 ? std::next(it) : s3_.erase(it);
    for (auto it = az_.begin(); it != az_.end();)
        it = az_keys.count(it->first) != 0 ? std::next(it) : az_.erase(it);
}

std::string CloudCredentialsStore::GetPendingUpload(const std::string& path) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = uploads_.find(path);
    return found != uploads_.end() ? found->second : std::string();
}

void CloudCredentialsStore::SetPendingUpload(const std::string& path,
                                             const std::string& upload_id) {
    std::lock_guard<std::mutex> hold(mutex_);
    // A path not seen before gets an empty entry here, so its first real identifier counts as a
    // change in the comparison below.
    std::string& stored = uploads_[path];
    // Compared before the assignment, which would make both sides equal. Storing "u1" over "u1"
    // raises nothing, "u2" over "u1" does, and a change not yet collected stays flagged.
    uploads_changed_ = uploads_changed_ || stored != upload_id;
    stored = upload_id;
}

void CloudCredentialsStore::RemovePendingUpload(const std::string& upload_id) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The map is ordered by path, so finding an identifier takes a full scan. The flag rises only
    // if an entry really goes.
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        if (it->second == upload_id) {
            it = uploads_.erase(it);
            uploads_changed_ = true;
        } else {
            ++it;
        }
    }
}

// Reading and clearing under one hold means that a change made meanwhile shows up in this answer
// or the next. Call it before Save: in the opposite order, a change falling between the two would
// be cleared without having been written.
bool CloudCredentialsStore::TakeUploadsChanged() {
    std::lock_guard<std::mutex> hold(mutex_);
    const bool changed = uploads_changed_;
    uploads_changed_ = false;
    return changed;
}

// Writes to the maps directly, because the setters would lock the same non-recursive mutex again.
// The hold covers the whole merge, so no reader sees half of it.
void CloudCredentialsStore::Load(const BencodedDict& cloud) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (const BencodedDict* section = cloud.GetDict("s3_creds")) {
        for (const auto& [bucket, value] : *section) {
            const BencodedDict* fields = value.AsDict();
            // Skipped before the map is indexed, so a malformed entry creates no blank record.
            if (fields == nullptr) continue;
            // An existing record is updated in place, yet nothing old survives, since ReadMember
            // empties each member first. An entry without "endpoint" therefore ends with an empty
            // one, not the public default.
            S3Credentials& record = s3_[bucket];
            // Save writes no bucket field, so the name comes back from the entry's key.
            record.bucket = bucket;
            ReadMember(*fields, "access_id", record.access_id);
            ReadMember(*fields, "access_secret", record.access_secret);
            ReadMember(*fields, "region", record.region);
            ReadMember(*fields, "endpoint", record.endpoint);
            ReadMember(*fields, "proto", record.protocol);
        }
    }
    if (const BencodedDict* section = cloud.GetDict("az_creds")) {
        for (const auto& entry : *section) {
            const BencodedDict* fields = entry.second.AsDict();
            if (fields == nullptr) continue;
            // Read into a local record because its map key is known only once the fields are. If
            // two entries name the same account and container, the later one wins.
            AzCredentials record;
            ReadAzure(*fields, record);
            // The record's own members name it, not the entry's key.
            az_[AzureKey(record.account, record.container)] = std::move(record);
        }
    }
    if (const BencodedDict* section = cloud.GetDict("af_creds")) {
        for (const auto& entry : *section) {
            const BencodedDict* fields = entry.second.AsDict();
            if (fields == nullptr) continue;
            AfCredentials record;
            ReadAzure(*fields, record);
            // The strings leave the record during the assignment itself, after AzureKey has read
            // them to build the key.
            af_[AzureKey(record.account, record.container)] = std::move(record);
        }
    }
    if (const BencodedDict* section = cloud.GetDict("gs_creds")) {
        for (const auto& [bucket, value] : *section) {
            const BencodedDict* fields = value.AsDict();
            if (fields == nullptr) continue;
            GSCredentials& record = gs_[bucket];
            record.bucket = bucket;
            ReadMember(*fields, "access_id", record.access_id);
            ReadMember(*fields, "access_secret", record.access_secret);
            ReadMember(*fields, "project", record.project);
            ReadMember(*fields, "endpoint", record.endpoint);
            ReadMember(*fields, "proto", record.protocol);
        }
    }
    if (const BencodedDict* section = cloud.GetDict("uploads")) {
        for (const auto& [path, value] : *section) {
            if (!value.IsString()) continue;
            // Leaves uploads_changed_ alone: what was just read from the state is no reason to
            // save it again.
            uploads_[path] = value.GetText();
        }
    }
}

// One hold spans the five sections, so they describe the same moment. The change flag is not
// cleared here.
void CloudCredentialsStore::Save(BencodedDict& cloud) const {
    std::lock_guard<std::mutex> hold(mutex_);
    BencodedDict* s3 = AddSection(cloud, "s3_creds");
    for (const auto& [bucket, record] : s3_) {
        BencodedDict* out = AddSection(*s3, bucket.c_str());
        WriteMember(*out, "access_id", record.access_id);
        WriteMember(*out, "access_secret", record.access_secret);
        WriteMember(*out, "region", record.region);
        WriteMember(*out, "endpoint", record.endpoint);
        WriteMember(*out, "proto", record.protocol);
    }
    BencodedDict* gs = AddSection(cloud, "gs_creds");
    for (const auto& [bucket, record] : gs_) {
        BencodedDict* out = AddSection(*gs, bucket.c_str());
        WriteMember(*out, "access_id", record.access_id);
        WriteMember(*out, "access_secret", record.access_secret);
        WriteMember(*out, "project", record.project);
        WriteMember(*out, "endpoint", record.endpoint);
        WriteMember(*out, "proto", record.protocol);
    }
    BencodedDict* az = AddSection(cloud, "az_creds");
    // The key repeats the account and container, but both are written as fields too, since Load
    // restores them from there.
    for (const auto& [key, record] : az_) WriteAzure(*az, key, record);
    BencodedDict* af = AddSection(cloud, "af_creds");
    for (const auto& [key, record] : af_) WriteAzure(*af, key, record);
    BencodedDict* uploads = AddSection(cloud, "uploads");
    for (const auto& [path, upload_id] : uploads_)
        uploads->SetString(path.c_str(), upload_id.data(), upload_id.size());
}

// Without a store the answer is "". With one, a bucket that has no record gets "s3.amazonaws.com"
// from the default record, and the miss is logged; a record's own endpoint is returned as it
// stands, even when empty.
std::string CloudS3Endpoints::GetEndpointHost(const CloudPath& path) const {
    return store_ ? store_->GetS3Credentials(path.container).endpoint : std::string();
}
