#include "sync/cloud/util/aws_v4.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/core/http/http_client.h"

namespace {

// The example key pair of the protocol's public documentation, and the
// SHA-256 of an empty payload.
const char kAccessId[] = "AKIAIOSFODNN7EXAMPLE";
const char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char kAwsV4EmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kTime[] = "20130524T000000Z";
const char kDate[] = "20130524";

struct Signed {
    std::string canonical;
    std::string string_to_sign;
    std::string signature;
    std::string signed_headers;
};

Signed Sign(const HttpRequest& request, const std::string& payload_hash,
            const std::string& secret = kSecret) {
    Signed out;
    out.canonical = AwsV4CanonicalRequest(request, payload_hash, &out.signed_headers);
    out.string_to_sign = AwsV4StringToSign(kTime, kDate, out.canonical, "us-east-1");
    out.signature = AwsV4SigningKey(secret, out.string_to_sign, kDate, "us-east-1");
    return out;
}

HttpRequest ExampleRequest(int32_t method, const std::string& url, const std::string& hash) {
    HttpRequest request(method, url);
    request.SetHeader("x-amz-content-sha256", hash);
    request.SetHeader("x-amz-date", kTime);
    return request;
}

// The published example "GET Object": the first ten bytes of test.txt in
// examplebucket, with its canonical request, string to sign and signature as
// the documentation gives them.
TEST(AwsV4Test, ThePublishedGetObjectExampleSignsAlike) {
    HttpRequest request = ExampleRequest(
        HTTP_GET, "https://examplebucket.s3.amazonaws.com/test.txt", kAwsV4EmptyHash);
    request.SetHeader("Range", "bytes=0-9");
    const Signed result = Sign(request, kAwsV4EmptyHash);
    EXPECT_EQ(result.canonical,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(result.string_to_sign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(result.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(AwsV4AuthorizationHeader(kAccessId, kDate, result.signature, result.signed_headers,
                                       "us-east-1"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// The other published examples: "PUT Object" (a key with "$", a date header
// and a storage class; the payload "Welcome to Amazon S3."), "GET Bucket
// Lifecycle" (a parameter with an empty value) and "Get Bucket (List
// Objects)" (two parameters).
TEST(AwsV4Test, ThePublishedPutLifecycleAndListExamplesSignAlike) {
    const std::string welcome = "Welcome to Amazon S3.";
    const std::string welcome_hash = Sha256Hex(welcome.data(), welcome.size());
    EXPECT_EQ(welcome_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    HttpRequest put = ExampleRequest(
        HTTP_PUT, "https://examplebucket.s3.amazonaws.com/" + PercentEncode("test$file.text"),
        welcome_hash);
    put.SetHeader("Date", "Fri, 24 May 2013 00:00:00 GMT");
    put.SetHeader("x-amz-storage-class", "REDUCED_REDUNDANCY");
    const Signed put_signed = Sign(put, welcome_hash);
    EXPECT_EQ(put_signed.signed_headers,
              "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class");
    EXPECT_EQ(put_signed.signature,
              "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");

    HttpRequest lifecycle =
        ExampleRequest(HTTP_GET, "https://examplebucket.s3.amazonaws.com/", kAwsV4EmptyHash);
    lifecycle.url.AddParam("lifecycle", "", true);
    const Signed lifecycle_signed = Sign(lifecycle, kAwsV4EmptyHash);
    EXPECT_NE(lifecycle_signed.canonical.find("GET\n/\nlifecycle=\n"), std::string::npos);
    EXPECT_EQ(lifecycle_signed.signature,
              "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

    HttpRequest list =
        ExampleRequest(HTTP_GET, "https://examplebucket.s3.amazonaws.com/", kAwsV4EmptyHash);
    // Added in the other order: the canonical query sorts them.
    list.url.AddParam("prefix", "J", true);
    list.url.AddParam("max-keys", "2", true);
    const Signed list_signed = Sign(list, kAwsV4EmptyHash);
    EXPECT_NE(list_signed.canonical.find("GET\n/\nmax-keys=2&prefix=J\n"), std::string::npos);
    EXPECT_EQ(list_signed.signature,
              "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(AwsV4Test, KeysKeepTheirHierarchyAndEncodeEveryOtherByte) {
    const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"a b/c~d", "a%20b/c~d"},       {"\xC3\xA9", "%C3%A9"},
        {"x+y=z", "x%2By%3Dz"},         {"", ""},
        {"A-Z_a.z/0-9", "A-Z_a.z/0-9"}, {"%&?#\x01", "%25%26%3F%23%01"},
    };
    for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text), c.encoded) << c.text;
}

TEST(AwsV4Test, TheCanonicalFormOrdersNamesBytewiseAndKeepsValuesAsHeld) {
    HttpRequest request(HTTP_PUT, "http://127.0.0.1:9000/bucket/key");
    request.url.AddParam("uploadId", "U", true);
    request.url.AddParam("partNumber", "7", true);
    request.url.AddParam("Z", "1", true);
    request.url.AddParam("a", "2", true);
    request.SetHeader("X-Meta", "A B");
    request.SetHeader("Content-Length", "0");
    std::string names;
    const std::string canonical = AwsV4CanonicalRequest(request, kAwsV4EmptyHash, &names);
    EXPECT_EQ(canonical, std::string("PUT\n/bucket/key\nZ=1&a=2&partNumber=7&uploadId=U\n") +
                             "content-length:0\nhost:127.0.0.1:9000\nx-meta:A B\n\n" +
                             "content-length;host;x-meta\n" + kAwsV4EmptyHash);
    EXPECT_EQ(names, "content-length;host;x-meta");

    // No parameters: an empty third line.
    HttpRequest plain(HTTP_GET, "http://127.0.0.1:9000/bucket/");
    EXPECT_EQ(AwsV4CanonicalRequest(plain, kAwsV4EmptyHash, nullptr).find("GET\n/bucket/\n\nhost:"),
              0u);
}

TEST(AwsV4Test, TheSignatureFollowsEveryByteOfRequestAndSecret) {
    HttpRequest request = ExampleRequest(
        HTTP_GET, "https://examplebucket.s3.amazonaws.com/test.txt", kAwsV4EmptyHash);
    request.SetHeader("Range", "bytes=0-9");
    const std::string first = Sign(request, kAwsV4EmptyHash).signature;
    EXPECT_EQ(Sign(request, kAwsV4EmptyHash).signature, first);
    HttpRequest changed = request;
    changed.SetHeader("Range", "bytes=0-8");
    EXPECT_NE(Sign(changed, kAwsV4EmptyHash).signature, first);
    std::string other_secret = kSecret;
    other_secret.back() = 'X';
    EXPECT_NE(Sign(request, kAwsV4EmptyHash, other_secret).signature, first);
}

}  // namespace
