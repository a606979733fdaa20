// The command-style cloud credentials command: the account a cloud folder's
// location names is reached with what this command stored. The values are
// kept, not tried: a wrong key shows when a folder of the account opens.
#include <string>
#include <vector>

#include "sync/api/desktop/sync_api.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/logging/pnlog.h"

namespace {

// Far above any account name, key, bucket or host name a service gives out.
constexpr size_t kMaxValueBytes = 4096;

// A value a request line or a signature could carry as it is.
bool IsStorableValue(const std::string& value) {
    if (value.size() > kMaxValueBytes) return false;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// The endpoint and protocol replace the defaults when present, even empty.
template <class Record>
void ReadPlace(const BencodedDict& params, Record& record) {
    if (SyncApi::Has(params, "endpoint")) record.endpoint = SyncApi::Text(params, "endpoint");
    if (SyncApi::Has(params, "proto")) record.protocol = SyncApi::Text(params, "proto");
}

// S3 and Google records: keys, bucket, and the region or the project.
template <class Record>
Record ReadBucketRecord(const BencodedDict& params, std::string Record::*where,
                        const char* where_name) {
    Record record;
    record.access_id = SyncApi::Text(params, "key");
    record.access_secret = SyncApi::Text(params, "secret");
    record.bucket = SyncApi::Text(params, "bucket");
    record.*where = SyncApi::Text(params, where_name);
    ReadPlace(params, record);
    return record;
}

// Azure records: the account, its key and the container or file share.
template <class Record>
Record ReadContainerRecord(const BencodedDict& params) {
    Record record;
    record.account = SyncApi::Text(params, "account");
    record.key = SyncApi::Text(params, "key");
    record.container = SyncApi::Text(params, "container");
    ReadPlace(params, record);
    return record;
}

}  // namespace

int SyncApi::SetCloudCredentials(BencodedDict* params, std::string& out) {
    if (!Has(*params, "provider")) return kMissingParameter;
    const std::string provider = Text(*params, "provider");
    const bool s3 = provider == "s3";
    const bool gs = provider == "gs";
    const bool azure = provider == "azure";
    const bool files = provider == "af";
    if (!s3 && !gs && !azure && !files) return kInvalidParameter;

    // Every value is checked before anything is stored, so that a refused
    // request leaves the store as it was.
    static const std::vector<const char*> kS3 = {"key", "secret", "bucket", "region"};
    static const std::vector<const char*> kGS = {"key", "secret", "bucket", "project"};
    static const std::vector<const char*> kAzure = {"account", "key", "container"};
    for (const char* name : s3 ? kS3 : gs ? kGS : kAzure)
        if (Text(*params, name).empty()) return kMissingParameter;
    for (const char* name : {"key", "secret", "bucket", "region", "project", "account", "container",
                             "endpoint", "proto"}) {
        if (!IsStorableValue(Text(*params, name))) {
            LogMessage(LOG_API,
                       "APIv1: set_cloud_credentials refused: \"%s\" is not a usable value\n",
                       name);
            return kInvalidParameter;
        }
    }
    CloudCredentialsStore* store = core_->GetCloudCredentials();
    if (store == nullptr) return kNotApplicable;

    if (s3 || gs) {
        const std::string bucket = Text(*params, "bucket");
        if (s3) {
            store->SetS3Credentials(
                ReadBucketRecord<S3Credentials>(*params, &S3Credentials::region, "region"));
        } else {
            store->SetGSCredentials(
                ReadBucketRecord<GSCredentials>(*params, &GSCredentials::project, "project"));
        }
        LogMessage(LOG_API, "APIv1: stored the credentials of %s bucket \"%s\"\n", provider.c_str(),
                   bucket.c_str());
    } else {
        if (azure) {
            store->SetAzCredentials(ReadContainerRecord<AzCredentials>(*params));
        } else {
            store->SetAfCredentials(ReadContainerRecord<AfCredentials>(*params));
        }
        LogMessage(LOG_API, "APIv1: stored the credentials of %s container \"%s/%s\"\n",
                   provider.c_str(), Text(*params, "account").c_str(),
                   Text(*params, "container").c_str());
    }
    // The store is part of the core's state: the next save keeps it.
    core_->folders().RequestSave();
    out = ErrorReply(0);
    return kOk;
}
