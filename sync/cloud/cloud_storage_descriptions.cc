/*
 * Turns a policy's list of storage entries into credential records, one entry at a time. The
 * entry's type picks a reader, which fills a record over the record type's own defaults, and a
 * record with an empty required field is passed over. Accepted S3 buckets and Azure Blob
 * containers are also collected in two sets. The closing prune call needs both sets finished, so
 * it runs once, after the loop.
 */
#include "sync/cloud/cloud_storage_descriptions.h"

#include <cstring>
#include <set>
#include <string>

const char* const kAzureEmulatorAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

namespace {

// Keys compare as the C strings the policy's texts are.
std::string Text(const BencodedDict& from, const char* key) {
    // A null text becomes an empty string, which the completeness checks later turn down, so the
    // readers need no error path of their own.
    const char* text = from.GetString(key);
    return text ? std::string(text) : std::string();
}

// A present "endpoint" replaces the default, with nothing when it is no text.
template <typename Record>
void ReadEndpoint(const BencodedDict& from, Record& record) {
    if (from.Find("endpoint") == nullptr) return;
    record.endpoint = Text(from, "endpoint");
}

// An absent useSSL leaves the record's default protocol. A present one decides: integer 1 gives
// https, integer 0 gives http, and a value that is neither integer nor boolean gives http because
// secure starts as false.
template <typename Record>
void ReadProtocol(const BencodedDict& from, Record& record) {
    const BencEntity* use_ssl = from.Find("useSSL");
    if (use_ssl == nullptr) return;
    bool secure = false;
    if (use_ssl->IsInt()) secure = use_ssl->GetInt64() != 0;
    if (use_ssl->GetType() == BENC_BOOL) secure = use_ssl->GetBool();
    record.protocol = secure ? "https" : "http";
}

template <typename Record>
Record ReadKeyed(const BencodedDict& from) {
    Record record;
    record.access_id = Text(from, "accessID");
    record.access_secret = Text(from, "accessSecret");
    record.bucket = Text(from, "bucket");
    ReadEndpoint(from, record);
    ReadProtocol(from, record);
    return record;
}

template <typename Record>
Record ReadAzure(const BencodedDict& from) {
    Record record;
    record.account = Text(from, "account");
    record.key = Text(from, "key");
    record.container = Text(from, "container");
    ReadEndpoint(from, record);
    if (record.account == "devstoreaccount1" && record.key == kAzureEmulatorAccountKey &&
        record.endpoint.rfind("127.0.0.1", 0) == 0) {
        record.protocol = "http";
    }
    return record;
}

template <typename Record>
bool AzureComplete(const Record& record) {
    return !record.account.empty() && !record.key.empty() && !record.container.empty() &&
           !record.endpoint.empty() && !record.protocol.empty();
}

}  // namespace

void ParseCloudStorageDescription(const BencodedList& storages, CloudCredentialsStore& store) {
    // One kept set per kind: an S3 bucket survives because the list names it
    // as an S3 bucket, never because a Google storage entry has its name.
    std::set<std::string> s3_kept;
    std::set<std::string> az_kept;
    for (size_t i = 0; i < storages.GetCount(); ++i) {
        const BencEntity* item = storages.GetAt(i);
        if (item == nullptr || !item->IsDict()) continue;
        const BencodedDict& entry = *item->AsDict();
        const char* type_text = entry.GetString("type");
        if (type_text == nullptr) continue;
        const std::string type = type_text;
        if (type == "s3") {
            S3Credentials record = ReadKeyed<S3Credentials>(entry);
            record.region = Text(entry, "region");
            // An incomplete entry leaves before the insert, so it does not count as naming its
            // bucket when the prune runs.
            if (record.access_id.empty() || record.access_secret.empty() || record.bucket.empty() ||
                record.region.empty() || record.endpoint.empty() || record.protocol.empty())
                continue;
            s3_kept.insert(record.bucket);
            store.SetS3Credentials(record);
        } else if (type == "gs") {
            GSCredentials record = ReadKeyed<GSCredentials>(entry);
            record.project = Text(entry, "project");
            if (record.access_id.empty() || record.access_secret.empty() || record.bucket.empty() ||
                record.project.empty() || record.endpoint.empty() || record.protocol.empty())
                continue;
            store.SetGSCredentials(record);
        } else if (type == "azure") {
            AzCredentials record = ReadAzure<AzCredentials>(entry);
            if (!AzureComplete(record)) continue;
            // The account is part of the key because two accounts may each have a container c:
            // they are kept as a/c and b/c.
            az_kept.insert(record.account + "/" + record.container);
            store.SetAzCredentials(record);
        } else if (type == "af") {
            AfCredentials record = ReadAzure<AfCredentials>(entry);
            if (!AzureComplete(record)) continue;
            store.SetAfCredentials(record);
        }
    }
    store.PruneS3AndAzCredentials(s3_kept, az_kept);
}
