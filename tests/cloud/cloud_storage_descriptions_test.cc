/*
 * Checks how a bencoded list of storage entries is turned into credentials records, and which
 * older records that list removes. A Description is a plain form of one entry; S3 and Azure fill
 * the usual ones, Add writes one into the list, and ParseCloudStorageDescription applies the whole
 * list to a store. HasS3 and HasAz then ask the store. A parse replaces the S3 and Blob records as
 * a set, so entries from two calls do not add up.
 */
#include "sync/cloud/cloud_storage_descriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sync/util/benc_entity.h"

namespace {

// A description: texts by key, plus an optional "useSSL" of some kind and an
// "endpoint" that is a number.
struct Description {
    // An ordered vector, so that a test can make an entry incomplete by dropping its last pair.
    std::vector<std::pair<std::string, std::string>> texts;
    // The kind of value matters, not just its sense: the text "true" ends up as http, the integer
    // 1 as https.
    enum { kNone, kIntZero, kIntOne, kBoolFalse, kText } use_ssl = kNone;
    bool numeric_endpoint = false;
};

void Add(BencodedList& list, const Description& description) {
    BencodedDict* entry = list.AppendDict();
    for (const auto& [key, value] : description.texts) entry->SetText(key, value);
    switch (description.use_ssl) {
        case Description::kIntZero:
            entry->SetInt("useSSL", 0);
            break;
        case Description::kIntOne:
            entry->SetInt("useSSL", 1);
            break;
        case Description::kBoolFalse:
            entry->SetBool("useSSL", false);
            break;
        case Description::kText:
            entry->SetText("useSSL", "true");
            break;
        case Description::kNone:
            break;
    }
    // Here "endpoint" has the wrong kind of value, which rejects the whole entry instead of
    // falling back to a default.
    if (description.numeric_endpoint) entry->SetInt("endpoint", 9000);
}

// Region has to stay last, because the tests remove it with pop_back to get an incomplete entry.
Description S3(const std::string& bucket, const std::string& id = "id") {
    return {{{"type", "s3"},
             {"accessID", id},
             {"accessSecret", "secret"},
             {"bucket", bucket},
             {"region", "eu-west-1"}}};
}

Description Azure(const std::string& type, const std::string& container,
                  const std::string& endpoint = "", const std::string& key = "a2V5") {
    Description d{{{"type", type}, {"account", "acct"}, {"key", key}, {"container", container}}};
    // An empty endpoint leaves the key out of the entry rather than storing an empty text.
    if (!endpoint.empty()) d.texts.emplace_back("endpoint", endpoint);
    return d;
}

// The store answers an unknown bucket with credentials whose access_id is empty, so a test entry
// needs a non-empty id to be seen.
bool HasS3(const CloudCredentialsStore& store, const std::string& bucket) {
    return !store.GetS3Credentials(bucket).access_id.empty();
}
// Looks under "acct", the account that Azure gives its entries.
bool HasAz(const CloudCredentialsStore& store, const std::string& container) {
    return !store.GetAzCredentials("acct", container).key.empty();
}

TEST(CloudStorageDescriptions, CompleteEntriesAreStoredWithTheirProtocols) {
    struct Case {
        const char* name;
        Description description;
        bool stored;
        const char* protocol;
    };
    Description no_region = S3("b");
    no_region.texts.pop_back();
    Description ssl_zero = S3("b");
    ssl_zero.use_ssl = Description::kIntZero;
    Description ssl_one = S3("b");
    ssl_one.use_ssl = Description::kIntOne;
    Description ssl_false = S3("b");
    ssl_false.use_ssl = Description::kBoolFalse;
    Description ssl_text = S3("b");
    ssl_text.use_ssl = Description::kText;
    Description number_endpoint = S3("b");
    number_endpoint.numeric_endpoint = true;
    // Without "useSSL" the protocol is https. Once the key is there, integer 1 keeps https, while
    // 0, false and a text give http.
    const Case cases[] = {
        {"complete", S3("b"), true, "https"},
        {"no region", no_region, false, ""},
        {"useSSL 0", ssl_zero, true, "http"},
        {"useSSL 1", ssl_one, true, "https"},
        {"useSSL false", ssl_false, true, "http"},
        {"useSSL text", ssl_text, true, "http"},
        {"endpoint a number", number_endpoint, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each row, so that a missing record was never stored, not stored by one
        // row and pruned by the next.
        CloudCredentialsStore store;
        BencodedList list;
        Add(list, c.description);
        ParseCloudStorageDescription(list, store);
        EXPECT_EQ(HasS3(store, "b"), c.stored);
        if (c.stored) {
            EXPECT_EQ(store.GetS3Credentials("b").protocol, c.protocol);
        }
    }
}

TEST(CloudStorageDescriptions, TheEmulatorsAccountOnLoopbackSpeaksPlainHttp) {
    struct Case {
        const char* endpoint;
        const char* key;
        const char* protocol;
    };
    const Case cases[] = {
        {"127.0.0.1:10000", kAzureEmulatorAccountKey, "http"},
        {"localhost:10000", kAzureEmulatorAccountKey, "https"},
        {"127.0.0.1:10000", "b3RoZXI=", "https"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + " " + c.key);
        CloudCredentialsStore store;
        BencodedList list;
        Description d{{{"type", "azure"},
                       {"account", "devstoreaccount1"},
                       {"key", c.key},
                       {"container", "c"},
                       {"endpoint", c.endpoint}}};
        Add(list, d);
        ParseCloudStorageDescription(list, store);
        const AzCredentials found = store.GetAzCredentials("devstoreaccount1", "c");
        EXPECT_EQ(found.protocol, c.protocol);
        EXPECT_EQ(found.endpoint, c.endpoint);
    }
}

// The list is the authority over S3 and Blob records: those it does not
// name go, each kind kept only by its own kind's entries; Google storage and
// Azure Files records stay.
TEST(CloudStorageDescriptions, RecordsTheListNoLongerNamesArePruned) {
    CloudCredentialsStore store;
    S3Credentials api_record;
    api_record.access_id = "from-api";
    api_record.access_secret = "s";
    api_record.bucket = "named-by-gs";
    api_record.region = "r";
    store.SetS3Credentials(api_record);
    api_record.bucket = "kept";
    store.SetS3Credentials(api_record);
    api_record.bucket = "incomplete-now";
    store.SetS3Credentials(api_record);
    AzCredentials blob;
    blob.account = "acct";
    blob.key = "a2V5";
    blob.container = "named-by-af";
    store.SetAzCredentials(blob);
    GSCredentials gs;
    gs.access_id = "g";
    gs.bucket = "old-gs";
    store.SetGSCredentials(gs);

    BencodedList list;
    // An item of the wrong type is skipped and does not end the parse, as the later entries must
    // still be stored.
    list.AppendText("not a dictionary");
    Add(list, {{{"accessID", "no type"}}});
    Add(list, {{{"type", "S3"}, {"bucket", "kept"}}});  // the type is exact
    Add(list, S3("kept", "first"));
    Add(list, S3("kept", "second"));  // the later one wins
    // Lacking its region, this entry neither stores a record nor protects the one already there.
    Description incomplete = S3("incomplete-now");
    incomplete.texts.pop_back();
    Add(list, incomplete);
    // Shares its bucket name with an S3 record, which must go all the same while a Google storage
    // record of that name is added.
    Add(list, {{{"type", "gs"},
                {"accessID", "g"},
                {"accessSecret", "s"},
                {"bucket", "named-by-gs"},
                {"project", "p"}}});
    Add(list, Azure("af", "named-by-af"));
    Add(list, Azure("azure", "blob-kept"));
    ParseCloudStorageDescription(list, store);

    EXPECT_TRUE(HasS3(store, "kept"));
    EXPECT_EQ(store.GetS3Credentials("kept").access_id, "second");
    EXPECT_FALSE(HasS3(store, "incomplete-now"));
    EXPECT_FALSE(HasS3(store, "named-by-gs")) << "kept by a Google storage entry's name";
    EXPECT_FALSE(HasAz(store, "named-by-af")) << "kept by an Azure Files entry's name";
    EXPECT_TRUE(HasAz(store, "blob-kept"));
    EXPECT_EQ(store.GetGSCredentials("named-by-gs").project, "p");
    EXPECT_EQ(store.GetGSCredentials("old-gs").access_id, "g");
    EXPECT_EQ(store.GetAfCredentials("acct", "named-by-af").key, "a2V5");

    // An empty list removes every S3 and Blob record.
    ParseCloudStorageDescription(BencodedList(), store);
    EXPECT_FALSE(HasS3(store, "kept"));
    EXPECT_FALSE(HasAz(store, "blob-kept"));
    EXPECT_EQ(store.GetGSCredentials("named-by-gs").project, "p");
}

}  // namespace
