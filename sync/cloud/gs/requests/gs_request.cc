/*
 * Turns a request's key and the bucket credentials into the signing target, and switches copies to
 * the "x-amz-" header form.
 */
#include "sync/cloud/gs/requests/gs_request.h"

#include <string>
#include <utility>

#include "sync/cloud/util/aws_v4.h"

HttpRequest GSRequest::BuildHttpRequest(int32_t method, ByteVector body,
                                        const GSCredentials& credentials) {
    Target target;
    target.url = credentials.protocol + "://" + credentials.bucket + "." + credentials.endpoint +
                 "/" + PercentEncode(key_);
    target.region = kRegion;
    target.access_id = credentials.access_id;
    target.access_secret = credentials.access_secret;
    target.header_prefix = header_prefix_;
    // Compares the text, not the pointer. SetCopySource has to run before this builder, or a copy
    // would be signed with "x-goog-" headers and a project.
    if (std::string(header_prefix_) == "x-goog-") target.project = credentials.project;
    return SignFor(method, std::move(body), target);
}

void GSRequest::SetCopySource(const GSCredentials& credentials, const std::string& source) {
    header_prefix_ = "x-amz-";
    SetHeader("x-amz-copy-source", "/" + credentials.bucket + "/" + PercentEncode(source));
}
