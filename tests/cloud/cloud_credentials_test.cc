/*
 * Checks the store that keeps the credentials of four cloud services and the identifiers of
 * unfinished uploads. Records go in through setters or by loading a bencoded dictionary, are
 * looked up by bucket or by account and container, and come out again through a save. The tests
 * cover replacement, the defaults returned for a missing record, the flag that reports changed
 * uploads, and how tolerant a load is of badly formed entries. Bencoded input is spelled out by
 * hand with small helpers, so the stored format itself is fixed here and not just the round trip.
 */
#include "sync/cloud/cloud_credentials.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/files/cloud_path.h"
#include "tests/fs/log_lines.h"

namespace {

// Writes a bencoded string, its length in bytes before the colon: "uploads" becomes 7:uploads.
std::string B(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
// returns one.
BencodedDict Parse(const std::string& text) {
    BencodedDict dict(ByteVector(text.data(), text.size()));
    EXPECT_TRUE(dict.IsDict()) << text;
    return dict;
}

// The secret is derived from the identifier, so a record mixed from two others would show.
// Endpoint and protocol keep their defaults.
S3Credentials S3Record(const std::string& bucket, const std::string& id) {
    S3Credentials record;
    record.access_id = id;
    record.access_secret = "secret-of-" + id;
    record.bucket = bucket;
    record.region = "eu-west-1";
    return record;
}

TEST(CloudCredentialsStoreTest, TheLastRecordOfABucketIsTheOneKept) {
    CloudCredentialsStore store;
    store.SetS3Credentials(S3Record("photos", "first"));
    S3Credentials second = S3Record("photos", "second");
    second.endpoint = "127.0.0.1:9000";
    second.protocol = "http";
    // The whole record is replaced, not merged: the endpoint and protocol set above have to arrive
    // along with the new identifier.
    store.SetS3Credentials(std::move(second));
    const S3Credentials found = store.GetS3Credentials("photos");
    EXPECT_EQ(found.access_id, "second");
    EXPECT_EQ(found.access_secret, "secret-of-second");
    EXPECT_EQ(found.bucket, "photos");
    EXPECT_EQ(found.region, "eu-west-1");
    EXPECT_EQ(found.endpoint, "127.0.0.1:9000");
    EXPECT_EQ(found.protocol, "http");
}

TEST(CloudCredentialsStoreTest, AMissingRecordComesWithTheDefaultsAndIsLogged) {
    StartTestLog();
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    // The core messages must be enabled before the lookups, which do the logging. The former mask
    // is put back before the expectations, so other tests are not affected.
    DebugOptions::Get()->SetLogMask(mask | LOG_CORE);
    CloudCredentialsStore store;
    const S3Credentials s3 = store.GetS3Credentials("nobody-s-bucket");
    const GSCredentials gs = store.GetGSCredentials("gs-bucket");
    const AzCredentials az = store.GetAzCredentials("acct", "cont");
    const AfCredentials af = store.GetAfCredentials("acct", "share");
    DebugOptions::Get()->SetLogMask(mask);
    // The bucket too is empty: the returned record does not repeat the name that was asked for, so
    // a caller cannot tell from the name which lookup failed.
    EXPECT_TRUE(s3.access_id.empty() && s3.access_secret.empty() && s3.bucket.empty() &&
                s3.region.empty());
    EXPECT_EQ(s3.endpoint, kDefaultS3Endpoint);
    EXPECT_EQ(s3.protocol, "https");
    EXPECT_EQ(gs.endpoint, kDefaultGSEndpoint);
    EXPECT_EQ(az.endpoint, kDefaultAzureBlobEndpointSuffix);
    EXPECT_EQ(af.endpoint, kDefaultAzureFilesEndpointSuffix);
    EXPECT_TRUE(LogHasLine("No credentials for S3 bucket \"nobody-s-bucket\""));
    EXPECT_TRUE(LogHasLine("No credentials for GS bucket \"gs-bucket\""));
    EXPECT_TRUE(
        LogHasLine("No credentials for Azure blob storage account \"acct\", container \"cont\""));
    // The message for files calls the share a container, as the record's member does.
    EXPECT_TRUE(
        LogHasLine("No credentials for Azure files storage account \"acct\", container \"share\""));
}

// The folders' probes learn a bucket's endpoint from its record in the
// store, looked up by the bucket of the folder's cloud path.
TEST(CloudCredentialsStoreTest, TheProbesLearnABucketsEndpointFromItsRecord) {
    auto store = std::make_shared<CloudCredentialsStore>();
    S3Credentials local = S3Record("photos", "id");
    local.endpoint = "127.0.0.1:9000";
    store->SetS3Credentials(std::move(local));
    const CloudS3Endpoints endpoints(store);
    // The bucket is the last part of the path, after the service and the account, so the account
    // plays no part in finding the record.
    EXPECT_EQ(endpoints.GetEndpointHost(CloudPath("cloud:/s3/account/photos")), "127.0.0.1:9000");
    // A bucket without a record gets the default host; without a store at all, as below, the host
    // is empty.
    EXPECT_EQ(endpoints.GetEndpointHost(CloudPath("cloud:/s3/account/other")),
              kDefaultS3EndpointHost);
    EXPECT_EQ(CloudS3Endpoints(nullptr).GetEndpointHost(CloudPath("cloud:/s3/account/photos")), "");
}

TEST(CloudCredentialsStoreTest, PendingUploadsAreRemovedByTheirIdentifier) {
    CloudCredentialsStore store;
    store.SetPendingUpload("cloud:/s3/a/b/one", "U1");
    // Two paths may hold the same identifier, and removing U1 clears both. A path holds one
    // identifier at a time, so U4 takes the place of U3.
    store.SetPendingUpload("cloud:/s3/a/b/two", "U1");
    store.SetPendingUpload("cloud:/s3/a/b/three", "U3");
    store.SetPendingUpload("cloud:/s3/a/b/three", "U4");
    EXPECT_EQ(store.GetPendingUpload("cloud:/s3/a/b/three"), "U4");
    store.RemovePendingUpload("nobody's");
    EXPECT_EQ(store.GetPendingUpload("cloud:/s3/a/b/one"), "U1");
    store.RemovePendingUpload("U1");
    EXPECT_EQ(store.GetPendingUpload("cloud:/s3/a/b/one"), "");
    EXPECT_EQ(store.GetPendingUpload("cloud:/s3/a/b/two"), "");
    EXPECT_EQ(store.GetPendingUpload("cloud:/s3/a/b/three"), "U4");
}

// The core saves its state soon after a pending upload changes, so that a
// kill cannot lose the record of an upload left in the store.
TEST(CloudCredentialsStoreTest, EveryChangeOfThePendingUploadsIsReportedOnce) {
    CloudCredentialsStore store;
    // Loads a dictionary whose uploads section maps one path to U0, which a later step removes.
    store.Load(Parse("d" + B("uploads") + "d" + B("cloud:/s3/a/b/old") + B("U0") + "ee"));
    EXPECT_FALSE(store.TakeUploadsChanged()) << "what was loaded is saved already";
    store.SetS3Credentials(S3Record("b", "id"));
    EXPECT_FALSE(store.TakeUploadsChanged());
    struct Step {
        const char* name;
        std::function<void()> change;
        bool changed;
    };
    // The steps build on one another and must keep their order: U1 is gone by the fourth because
    // the third replaced it with U2, and U0 comes from the load above. Setting the same value
    // again or removing an unknown identifier changes nothing and must not cause a save.
    const Step steps[] = {
        {"added", [&] { store.SetPendingUpload("cloud:/s3/a/b/one", "U1"); }, true},
        {"the same again", [&] { store.SetPendingUpload("cloud:/s3/a/b/one", "U1"); }, false},
        {"replaced", [&] { store.SetPendingUpload("cloud:/s3/a/b/one", "U2"); }, true},
        {"nothing to remove", [&] { store.RemovePendingUpload("U1"); }, false},
        {"removed", [&] { store.RemovePendingUpload("U0"); }, true},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(store.TakeUploadsChanged(), step.changed) << step.name;
        // Taking the flag clears it, so one change is reported a single time.
        EXPECT_FALSE(store.TakeUploadsChanged()) << step.name;
    }
}

TEST(CloudCredentialsStoreTest, AnEmptyStoreSavesFiveEmptySections) {
    CloudCredentialsStore store;
    BencodedDict saved;
    store.Save(saved);
    // Bencoding sorts the keys of a dictionary, which fixes the order of the sections. Each "de"
    // is an empty dictionary, and the last "e" closes the outer one. Empty sections are written,
    // not left out.
    EXPECT_EQ(saved.SerializeToString(), "d" + B("af_creds") + "de" + B("az_creds") + "de" +
                                             B("gs_creds") + "de" + B("s3_creds") + "de" +
                                             B("uploads") + "dee");
    CloudCredentialsStore loaded;
    loaded.Load(saved);
    BencodedDict again;
    loaded.Save(again);
    EXPECT_EQ(again.SerializeToString(), saved.SerializeToString());
}

TEST(CloudCredentialsStoreTest, ASaveLoadsBackRecordForRecord) {
    CloudCredentialsStore store;
    S3Credentials s3 = S3Record("photos", "AKID");
    s3.endpoint = "minio.example:9000";
    s3.protocol = "http";
    store.SetS3Credentials(s3);
    GSCredentials gs;
    gs.access_id = "GOOG1";
    gs.access_secret = "gsecret";
    gs.bucket = "gbucket";
    gs.project = "proj";
    store.SetGSCredentials(gs);
    AzCredentials az;
    az.account = "acct";
    az.container = "box";
    az.key = "a2V5";
    store.SetAzCredentials(az);
    AfCredentials af;
    af.account = "acct";
    af.container = "share";
    af.key = "c2hhcmU=";
    af.endpoint = "127.0.0.1:10004";
    store.SetAfCredentials(af);
    store.SetPendingUpload("cloud:/s3/x/photos/big", "upload-9");
    BencodedDict saved;
    store.Save(saved);

    CloudCredentialsStore loaded;
    // Goes through the serialized text instead of handing over the dictionary, so the parser is
    // part of the round trip.
    loaded.Load(Parse(saved.SerializeToString()));
    const S3Credentials s3_back = loaded.GetS3Credentials("photos");
    EXPECT_EQ(s3_back.access_id, "AKID");
    EXPECT_EQ(s3_back.access_secret, s3.access_secret);
    EXPECT_EQ(s3_back.region, "eu-west-1");
    EXPECT_EQ(s3_back.endpoint, "minio.example:9000");
    EXPECT_EQ(s3_back.protocol, "http");
    const GSCredentials gs_back = loaded.GetGSCredentials("gbucket");
    EXPECT_EQ(gs_back.project, "proj");
    // The endpoint was not set on this record; the default it started with is saved and loaded
    // like any other value.
    EXPECT_EQ(gs_back.endpoint, kDefaultGSEndpoint);
    EXPECT_EQ(loaded.GetAzCredentials("acct", "box").key, "a2V5");
    EXPECT_EQ(loaded.GetAfCredentials("acct", "share").endpoint, "127.0.0.1:10004");
    EXPECT_EQ(loaded.GetPendingUpload("cloud:/s3/x/photos/big"), "upload-9");
    BencodedDict again;
    loaded.Save(again);
    // Comparing the text of both saves also covers the members not checked one by one above.
    EXPECT_EQ(again.SerializeToString(), saved.SerializeToString());
}

TEST(CloudCredentialsStoreTest, StoredEntriesLoadByTheirOwnMembers) {
    // An endpoint left out stays empty (not the default); an Azure record is
    // filed under its own account and container, not the entry's key; entries
    // and sections of the wrong kind are skipped; records loaded before stay.
    CloudCredentialsStore store;
    store.SetS3Credentials(S3Record("kept", "K"));
    // Wrong kinds are placed at several depths: a list for the whole gs_creds section, an integer
    // for the entry y, a string for the record b2, an integer for a region and a list for the
    // upload p2. The good entries beside them must still load.
    store.Load(Parse("d" + B("az_creds") + "d" + B("x") + "d" + B("account") + B("a") +
                     B("container") + B("c") + B("key") + B("k") + "e" + B("y") + "i1e" + "e" +
                     B("gs_creds") + "le" + B("s3_creds") + "d" + B("b1") + "d" + B("access_id") +
                     B("id1") + B("region") + "i5e" + "e" + B("b2") + B("not a record") + "e" +
                     B("uploads") + "d" + B("p1") + B("u1") + B("p2") + "le" + "e" + "e"));
    const S3Credentials b1 = store.GetS3Credentials("b1");
    EXPECT_EQ(b1.access_id, "id1");
    // The stored entry has no bucket member, so the name comes from its key.
    EXPECT_EQ(b1.bucket, "b1");
    EXPECT_EQ(b1.endpoint, "");
    EXPECT_EQ(b1.protocol, "");
    // The region was stored as an integer and reads as empty, without costing the rest of the
    // record.
    EXPECT_EQ(b1.region, "");
    EXPECT_EQ(store.GetS3Credentials("b2").access_id, "");
    EXPECT_EQ(store.GetS3Credentials("kept").access_id, "K");
    EXPECT_EQ(store.GetAzCredentials("a", "c").key, "k");
    EXPECT_EQ(store.GetAzCredentials("x", "").key, "");
    EXPECT_EQ(store.GetPendingUpload("p1"), "u1");
    EXPECT_EQ(store.GetPendingUpload("p2"), "");
    BencodedDict saved;
    store.Save(saved);
    const BencodedDict* az = saved.GetDict("az_creds");
    ASSERT_NE(az, nullptr);
    // A save files the Azure record under account and container joined by a slash, so the old key
    // x does not survive a load and a save.
    EXPECT_NE(az->GetDict("a/c"), nullptr);
    EXPECT_EQ(az->GetDict("x"), nullptr);
}

}  // namespace
