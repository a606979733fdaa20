// Feeds arbitrary bodies, as successful replies, to every cloud request that
// reads XML: S3 listings of objects (all pages and one page), of parts and of
// unfinished uploads, the start and completion of an upload, copies of
// objects and parts; Google storage listings and copies; Azure blob listings
// and block lists; Azure Files listings and range lists. Whatever arrives, the reader ends with a
// response that is either read or failed with an error code and nothing gathered, asks for no more
// pages than the body names markers, and never throws. The input is one byte choosing the request,
// then the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/cloud/azure-files/requests/af_requests.h"
#include "sync/cloud/azure/requests/az_blob_requests.h"
#include "sync/cloud/gs/requests/gs_requests.h"
#include "sync/cloud/s3/requests/s3_multipart_requests.h"
#include "sync/cloud/s3/requests/s3_object_requests.h"

namespace {

fuzz_reach::Path g_read("reply read into the response");
fuzz_reach::Path g_failed("reply failed with an error code");

HttpClientResponse Reply(const std::string& body) {
    HttpClientResponse reply;
    reply.status = 200;
    reply.body = ByteVector(body.data(), body.size());
    return reply;
}

// Feeds the body page after page, as a service that answers every page
// alike would; a reader that asks for more pages than it could ever be given
// distinct markers for loops.
template <typename Request>
void Feed(Request& request, const std::string& body) {
    for (int page = 0;; ++page) {
        if (page > 3) __builtin_trap();
        HttpClientResponse reply = Reply(body);
        if (request.ParseResponse(reply)) break;
        if (reply.IsError()) __builtin_trap();
    }
    const CloudResponse& response = request.response;
    if (response.IsError()) {
        if (response.GetErrorCode() == 0) __builtin_trap();
        g_failed.Hit();
    } else {
        g_read.Hit();
    }
}

}  // namespace

int CloudXmlReplyFuzzOne(const uint8_t* data, size_t size) {
    fuzz_input::Reader input(data, size);
    const uint8_t choice = input.Byte();
    const std::string body = input.Rest();
    switch (choice % 16) {
        case 0: {
            S3ListObjectsRequest request("", -1, "/");
            Feed(request, body);
            if (request.response.IsError() && !request.response.entries.empty()) __builtin_trap();
            break;
        }
        case 1: {
            S3ListObjectsRequest request("p/", 1, "/");
            Feed(request, body);
            break;
        }
        case 2: {
            S3ListPartsRequest request("k", "U");
            Feed(request, body);
            if (request.response.IsError() && !request.response.parts.empty()) __builtin_trap();
            break;
        }
        case 3: {
            S3ListMultipartUploadsRequest request("");
            Feed(request, body);
            if (request.response.IsError() && !request.response.uploads.empty()) __builtin_trap();
            break;
        }
        case 4: {
            S3InitMultipartUploadRequest request("k");
            Feed(request, body);
            break;
        }
        case 5: {
            S3CompleteMultipartUploadRequest request("k", "U", {});
            Feed(request, body);
            break;
        }
        case 6: {
            S3CopyObjectRequest request("k", "s");
            Feed(request, body);
            break;
        }
        case 7: {
            S3UploadPartCopyRequest request("k", 1, "U", "s", 0, 10);
            Feed(request, body);
            break;
        }
        case 8: {
            GSListObjectsRequest request("", -1, "/");
            Feed(request, body);
            if (request.response.IsError() && !request.response.entries.empty()) __builtin_trap();
            break;
        }
        case 9: {
            GSListObjectsRequest request("p/", 1, "");
            Feed(request, body);
            break;
        }
        case 10: {
            GSCopyObjectRequest request("k", "s");
            Feed(request, body);
            break;
        }
        case 11: {
            AzListBlobsRequest request("", -1, "/", kAzIncludeUncommittedBlobs);
            Feed(request, body);
            if (request.response.IsError() && !request.response.entries.empty()) __builtin_trap();
            break;
        }
        case 12: {
            AzGetBlockListRequest request("b", kAzBlockListAll);
            Feed(request, body);
            break;
        }
        case 13: {
            AfListFilesRequest request("d", "", -1);
            Feed(request, body);
            if (request.response.IsError() && !request.response.entries.empty()) __builtin_trap();
            break;
        }
        case 14: {
            AfListRangesRequest request("f", 0, 0);
            Feed(request, body);
            break;
        }
        default: {
            AzListBlobsRequest request("p/", 1, "", 0);
            Feed(request, body);
            break;
        }
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return CloudXmlReplyFuzzOne(data, size);
}
#endif
