// The requests on whole objects and on the bucket that S3 and Google storage
// speak alike, and the reader of a copy's reply: copy on the server, delete, ranged read, bucket
// probe, object metadata and whole-object upload. `Base` is the store's request base (it names its
// credentials and builds the signed request), `Response` the store's reply.
//
// Threads: a request belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sync/cloud/util/aws_v4_request.h"
#include "sync/cloud/util/cloud_reply.h"
#include "sync/cloud/util/cloud_values.h"
#include "sync/cloud/util/cloud_xml.h"
#include "sync/core/http/http_client.h"
#include "sync/util/byte_vector.h"

// The replies both stores give alike. The object metadata reply is each
// store's own: a fresh one reads the size apart.
class AwsV4CopyObjectResponse : public AwsV4Response {
public:
    using AwsV4Response::AwsV4Response;
    std::string etag;
    int64_t modification_time = -1;
};

class AwsV4DeleteObjectResponse : public AwsV4Response {
public:
    using AwsV4Response::AwsV4Response;
};

class AwsV4GetObjectResponse : public AwsV4Response {
public:
    using AwsV4Response::AwsV4Response;
    ByteVector data;
};

class AwsV4HeadBucketResponse : public AwsV4Response {
public:
    using AwsV4Response::AwsV4Response;
    std::string server;
};

class AwsV4PutObjectResponse : public AwsV4Response {
public:
    using AwsV4Response::AwsV4Response;
    std::string etag;
};

// Reads a server-side copy's "CopyObjectResult" reply: its ETag and time,
// each where the reply has it; a body that is not that document throws
// CloudXmlError.
inline void ReadCopyObjectResult(const HttpClientResponse& raw, std::string* etag,
                                 int64_t* modification_time) {
    CloudXmlDocument document(raw.GetBody());
    const CloudXmlNode& root = document.Root("CopyObjectResult");
    if (const CloudXmlNode* tag = CloudXmlDocument::Child(root, "ETag"))
        *etag = cloud_values::TrimmedETag(CloudXmlDocument::Text(*tag));
    if (const CloudXmlNode* modified = CloudXmlDocument::Child(root, "LastModified"))
        *modification_time = cloud_values::IsoTime(CloudXmlDocument::Text(*modified), true);
}

// Copies the source object of the same bucket to the request's object.
template <typename Base, typename Response>
class AwsV4CopyObjectRequest : public Base {
public:
    AwsV4CopyObjectRequest(std::string destination, std::string source)
        : Base(std::move(destination)), source_(std::move(source)) {}
    HttpRequest MakeHttpRequest(const typename Base::Credentials& credentials) override {
        this->SetCopySource(credentials, source_);
        return this->BuildHttpRequest(HTTP_PUT, ByteVector(), credentials);
    }
    bool ParseResponse(HttpClientResponse& raw) override {
        cloud_reply::ParseXmlReply(raw, response, Base::kStoreName, [&] {
            ReadCopyObjectResult(raw, &response.etag, &response.modification_time);
        });
        return true;
    }
    Response response;

private:
    std::string source_;
};

template <typename Base, typename Response>
class AwsV4DeleteObjectRequest : public Base {
public:
    explicit AwsV4DeleteObjectRequest(std::string key) : Base(std::move(key)) {}
    HttpRequest MakeHttpRequest(const typename Base::Credentials& credentials) override {
        return this->BuildHttpRequest(HTTP_DELETE, ByteVector(), credentials);
    }
    bool ParseResponse(HttpClientResponse& raw) override {
        response = Response(raw);
        return true;
    }
    Response response;
};

// Length 0: the whole object.
template <typename Base, typename Response>
class AwsV4GetObjectRequest : public Base {
public:
    AwsV4GetObjectRequest(std::string key, uint64_t offset, uint64_t length)
        : Base(std::move(key)) {
        this->range_offset_ = offset;
        this->range_length_ = length;
    }
    HttpRequest MakeHttpRequest(const typename Base::Credentials& credentials) override {
        return this->BuildHttpRequest(HTTP_GET, ByteVector(), credentials);
    }
    bool ParseResponse(HttpClientResponse& raw) override {
        response = Response(raw);
        response.data = std::move(raw.body);
        return true;
    }
    Response response;
};

template <typename Base, typename Response>
class AwsV4HeadBucketRequest : public Base {
public:
    explicit AwsV4HeadBucketRequest(std::string key = std::string()) : Base(std::move(key)) {}
    HttpRequest MakeHttpRequest(const typename Base::Credentials& credentials) override {
        return this->BuildHttpRequest(HTTP_HEAD, ByteVector(), credentials);
    }
    bool ParseResponse(HttpClientResponse& raw) override {
        response = Response(raw);
        response.server = raw.GetHeader("Server");
        return true;
    }
    Response response;
};

// The size is the declared length, -1 when the reply had none; a time that
// cannot be read is reported as unknown (-1), not taken for a broken service.
template <typename Base, typename Response>
class AwsV4HeadObjectRequest : public Base {
public:
    explicit AwsV4HeadObjectRequest(std::string key) : Base(std::move(key)) {}
    HttpRequest MakeHttpRequest(const typename Base::Credentials& credentials) override {
        return this->BuildHttpRequest(HTTP_HEAD, ByteVector(), credentials);
    }
    bool ParseResponse(HttpClientResponse& raw) override {
        response = Response(raw);
        response.size = raw.content_length;
        response.etag = cloud_values::TrimmedETag(raw.GetHeader("ETag"));
        response.content_type = raw.GetHeader("Content-Type");
        response.modification_time = cloud_values::HttpTime(raw.GetHeader("Last-Modified"));
        return true;
    }
    Response response;
};

template <typename Base, typename Response>
class AwsV4PutObjectRequest : public Base {
public:
    AwsV4PutObjectRequest(std::string key, ByteVector data)
        : Base(std::move(key)), data_(std::move(data)) {}
    HttpRequest MakeHttpRequest(const typename Base::Credentials& credentials) override {
        return this->BuildHttpRequest(HTTP_PUT, data_, credentials);
    }
    bool ParseResponse(HttpClientResponse& raw) override {
        response = Response(raw);
        response.etag = cloud_values::TrimmedETag(raw.GetHeader("ETag"));
        return true;
    }
    Response response;

private:
    ByteVector data_;
};
