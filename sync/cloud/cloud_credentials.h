// The credentials of every bucket, Azure container and Azure file share the
// device may reach, and the identifiers of multipart uploads that file
// handles started and have not finished, so that a run after a restart can
// resume or abandon them. The core owns one store (in its run context),
// loads it from and saves it into the "cloud" entry of its state; the local
// API and management policies fill it; every cloud object reads the record of
// its own location from it.
//
// The secrets are kept as plain texts, in memory and in the state file, whose
// form the service's key pairs dictate: that file and the storage folder are
// the owner's alone. No secret is ever written to the log.
//
// Threads: any thread; one plain (not recursive) mutex guards the maps, held
// only while a map is touched. Look-ups return copies.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "sync/fs/s3_endpoints.h"
#include "sync/util/benc_entity.h"

// The services' public endpoints, which records without an endpoint of their
// own use.
extern const char* const kDefaultS3Endpoint;
extern const char* const kDefaultS3Domain;
extern const char* const kDefaultGSEndpoint;
extern const char* const kDefaultAzureBlobEndpointSuffix;
extern const char* const kDefaultAzureFilesEndpointSuffix;

struct S3Credentials {
    std::string access_id;
    std::string access_secret;
    std::string bucket;
    std::string region;
    std::string endpoint = kDefaultS3Endpoint;
    std::string protocol = "https";
};

struct GSCredentials {
    std::string access_id;
    std::string access_secret;
    std::string bucket;
    std::string project;
    std::string endpoint = kDefaultGSEndpoint;
    std::string protocol = "https";
};

// The key is the storage account's shared key in its Base64 text.
struct AzCredentials {
    std::string account;
    std::string key;
    std::string container;
    std::string endpoint = kDefaultAzureBlobEndpointSuffix;
    std::string protocol = "https";
};

// The container is the file share.
struct AfCredentials {
    std::string account;
    std::string key;
    std::string container;
    std::string endpoint = kDefaultAzureFilesEndpointSuffix;
    std::string protocol = "https";
};

class CloudCredentialsStore {
public:
    CloudCredentialsStore() = default;
    CloudCredentialsStore(const CloudCredentialsStore&) = delete;
    CloudCredentialsStore& operator=(const CloudCredentialsStore&) = delete;

    // Replace the record of the same bucket, or account and container.
    void SetS3Credentials(const S3Credentials& credentials);
    void SetS3Credentials(S3Credentials&& credentials);
    void SetGSCredentials(const GSCredentials& credentials);
    void SetGSCredentials(GSCredentials&& credentials);
    void SetAzCredentials(const AzCredentials& credentials);
    void SetAzCredentials(AzCredentials&& credentials);
    void SetAfCredentials(const AfCredentials& credentials);
    void SetAfCredentials(AfCredentials&& credentials);

    // The stored record, or (logged, category 0x8000) a new one with the
    // defaults: requests signed with it are refused by the service.
    S3Credentials GetS3Credentials(const std::string& bucket) const;
    GSCredentials GetGSCredentials(const std::string& bucket) const;
    AzCredentials GetAzCredentials(const std::string& account, const std::string& container) const;
    AfCredentials GetAfCredentials(const std::string& account, const std::string& share) const;

    // Removes, under one hold of the lock, every S3 record whose bucket and
    // every Azure Blob record whose "account/container" is not kept.
    void PruneS3AndAzCredentials(const std::set<std::string>& s3_buckets,
                                 const std::set<std::string>& az_keys);

    // The upload identifier kept for the full cloud path; "" when none.
    std::string GetPendingUpload(const std::string& path) const;
    void SetPendingUpload(const std::string& path, const std::string& upload_id);
    // Every entry holding the identifier goes, whatever its path.
    void RemovePendingUpload(const std::string& upload_id);
    // Whether a pending upload was added, replaced or removed since the last
    // call. A record that waits for the next periodic save of the state is
    // lost to a crash or a kill: the upload would then be left unfinished in
    // the store, paid for and never resumed nor abandoned. The core saves
    // its state soon after a change instead.
    bool TakeUploadsChanged();

    // Reads the "cloud" entry of the state: records read replace those of the
    // same key, others stay; malformed sections and entries are skipped.
    void Load(const BencodedDict& cloud);
    // Fills an empty dictionary with the five sections, in key order.
    void Save(BencodedDict& cloud) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, S3Credentials> s3_;
    std::map<std::string, GSCredentials> gs_;
    std::map<std::string, AzCredentials> az_;
    std::map<std::string, AfCredentials> af_;
    std::map<std::string, std::string> uploads_;
    bool uploads_changed_ = false;
};

// The buckets' endpoints as the folders' probes ask them: the endpoint of the
// bucket's record, the public one for a bucket without a record.
class CloudS3Endpoints final : public S3EndpointLookup {
public:
    explicit CloudS3Endpoints(std::shared_ptr<const CloudCredentialsStore> store)
        : store_(std::move(store)) {}
    std::string GetEndpointHost(const CloudPath& path) const override;

private:
    std::shared_ptr<const CloudCredentialsStore> store_;
};
