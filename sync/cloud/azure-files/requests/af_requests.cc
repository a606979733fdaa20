/*
 * Turns operations on an Azure file share into HTTP requests, and the replies into typed fields.
 * The constructors set the query parameters, headers and byte range; MakeHttpRequest picks the
 * verb and body and hands them to Sign. ParseResponse then fills response from the raw reply and
 * reads further headers only if the reply is no error. Failure is carried by response, not by the
 * returned bool. Only the all-pages listing asks to be sent again: ReadPage returns false after
 * setting the marker of the next page.
 */
#include "sync/cloud/azure-files/requests/af_requests.h"

#include <utility>

#include "sync/cloud/util/cloud_reply.h"
#include "sync/cloud/util/cloud_values.h"
#include "sync/cloud/util/cloud_xml.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/sync_file_info.h"

using cloud_values::HttpTime;
using cloud_values::IsoTime;
using cloud_values::TrimmedETag;
using cloud_values::UnsignedNumber;

namespace {

constexpr const char* kFilesStore = "Azure Files";

// Ties one attribute bit to its name on the wire. Parsing and formatting share the table, so a
// name added for one serves the other too.
struct AttributeName {
    uint32_t bit;
    const char* name;
};
// In the order a properties change writes them; "Directory" is only read.
const AttributeName kAttributeNames[] = {
    {kAfReadOnly, "ReadOnly"},       {kAfHidden, "Hidden"},
    {kAfSystem, "System"},           {kAfNone, "None"},
    {kAfArchive, "Archive"},         {kAfTemporary, "Temporary"},
    {kAfOffline, "Offline"},         {kAfNotContentIndexed, "NotContentIndexed"},
    {kAfNoScrubData, "NoScrubData"}, {kAfDirectory, "Directory"},
};
// Counts the rows before "Directory", which FormatAfAttributes adds from the entry type and not
// from the bits. A new row that is to be written must stand before "Directory" and raise this
// count.
constexpr size_t kWrittenNames = 9;

// For the x-ms-file times, which come as ISO text; Last-Modified has the HTTP date form and goes
// through HttpTime.
int64_t FileTime(const HttpClientResponse& raw, const char* name) {
    return IsoTime(raw.GetHeader(name), false);
}

// The parse result is dropped, so a caller cannot tell an unreadable number from a read one. Where
// that matters, as for ranges, UnsignedNumber is called directly.
uint64_t Number(const std::string& text) {
    uint64_t value = 0;
    UnsignedNumber(text, &value);
    return value;
}

// Strips spaces only, not tabs. " ReadOnly " has first 1 and last 8, so 8 characters are kept.
// Text of spaces alone returns early, because substr would throw on npos.
std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

// Splits at each bar and ORs the bits of the names found: "ReadOnly | Archive" gives 0x1 | 0x20 =
// 0x21. Names match by exact case. Empty text gives 0, while "None" gives its own bit, 0x80.
uint32_t ParseAfAttributes(const std::string& text) {
    uint32_t bits = 0;
    size_t start = 0;
    while (true) {
        const size_t bar = text.find('|', start);
        const std::string piece =
            Trimmed(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        for (const AttributeName& entry : kAttributeNames) {
            if (piece == entry.name) bits |= entry.bit;
        }
        // Tested after the piece is matched, so that the last name, which has no bar behind it,
        // still counts.
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return bits;
}

// Each name is written with " | " behind it and the last separator is cut at the end. For a file,
// 0x21 gives "ReadOnly | Archive" and 0 gives "None"; a directory with 0 gives "Directory". The
// directory bit itself is not looked at: on a file it alone still gives "None".
std::string FormatAfAttributes(uint32_t attributes, int32_t entry_type) {
    std::string text;
    for (size_t i = 0; i < kWrittenNames; ++i) {
        if ((attributes & kAttributeNames[i].bit) != 0)
            text += std::string(kAttributeNames[i].name) + " | ";
    }
    if (entry_type == kEntryFolder) {
        text += "Directory | ";
    } else if (text.empty()) {
        text = "None | ";
    }
    // At least one name with its separator is in the text by now, thanks to the "None" branch, so
    // the size cannot fall below zero.
    text.resize(text.size() - 3);
    return text;
}

// ---- AfCopyFileRequest --------------------------------------------------------------

AfCopyFileRequest::AfCopyFileRequest(std::string path, std::string source_path)
    : AfRequest(std::move(path)), source_path_(std::move(source_path)) {}

// The source URL depends on the credentials, so this header is set here and not in the
// constructor. It must be set before Sign builds the request.
HttpRequest AfCopyFileRequest::MakeHttpRequest(const AfCredentials& credentials) {
    SetHeader("x-ms-copy-source", MakeUrl(source_path_, credentials));
    return Sign(HTTP_PUT, ByteVector(), credentials);
}

bool AfCopyFileRequest::ParseResponse(HttpClientResponse& raw) {
    response = AfCopyFileResponse(raw);
    if (response.IsError()) return true;
    // A copy still pending (or failed) is no copy yet.
    if (raw.GetHeader("x-ms-copy-status") != "success") {
        // Turns a reply that is no HTTP error into a failed one. The etag and time are not read,
        // so they keep their defaults.
        cloud_reply::RefuseReply(response, kFilesStore, "the copy is not done");
        return true;
    }
    response.etag = TrimmedETag(raw.GetHeader("ETag"));
    response.last_modified = HttpTime(raw.GetHeader("Last-Modified"));
    return true;
}

// ---- AfCreateFileRequest ------------------------------------------------------------

AfCreateFileRequest::AfCreateFileRequest(std::string path, int32_t entry_type, uint64_t size,
                                         int64_t last_write_time, int64_t creation_time)
    : AfRequest(std::move(path)) {
    // Both kinds are created with PUT, and restype is what makes it a directory. A directory has
    // no size, so the size argument is ignored for it.
    if (entry_type == kEntryFolder) {
        AddParam("restype", "directory");
    } else {
        SetSizeHeader("x-ms-content-length", size);
        SetHeader("x-ms-type", "file");
    }
    SetTimeHeader("x-ms-file-last-write-time", last_write_time);
    SetTimeHeader("x-ms-file-creation-time", creation_time);
    SetHeader("x-ms-file-permission", "inherit");
    // Every new entry starts without attributes; others are set afterwards with
    // AfSetFilePropertiesRequest.
    SetHeader("x-ms-file-attributes", "None");
}

HttpRequest AfCreateFileRequest::MakeHttpRequest(const AfCredentials& credentials) {
    return Sign(HTTP_PUT, ByteVector(), credentials);
}

bool AfCreateFileRequest::ParseResponse(HttpClientResponse& raw) {
    response = AfCreateFileResponse(raw);
    if (response.IsError()) return true;
    // These are the times the service reports, not the ones asked for, so a caller that passed -1
    // learns the time given. After an error both stay -1.
    response.last_write_time = FileTime(raw, "x-ms-file-last-write-time");
    response.creation_time = FileTime(raw, "x-ms-file-creation-time");
    return true;
}

// ---- AfDeleteFileRequest ------------------------------------------------------------

AfDeleteFileRequest::AfDeleteFileRequest(std::string path, int32_t entry_type)
    : AfRequest(std::move(path)) {
    // The service takes a path without restype for a file, so the caller has to know which kind it
    // deletes.
    if (entry_type == kEntryFolder) AddParam("restype", "directory");
}

HttpRequest AfDeleteFileRequest::MakeHttpRequest(const AfCredentials& credentials) {
    return Sign(HTTP_DELETE, ByteVector(), credentials);
}

bool AfDeleteFileRequest::ParseResponse(HttpClientResponse& raw) {
    response = AfDeleteFileResponse(raw);
    return true;
}

// ---- AfGetFilePropertiesRequest -----------------------------------------------------

AfGetFilePropertiesRequest::AfGetFilePropertiesRequest(std::string path, int32_t entry_type)
    : AfRequest(std::move(path)) {
    if (entry_type == kEntryFolder) AddParam("restype", "directory");
}

HttpRequest AfGetFilePropertiesRequest::MakeHttpRequest(const AfCredentials& credentials) {
    return Sign(HTTP_HEAD, ByteVector(), credentials);
}

bool AfGetFilePropertiesRequest::ParseResponse(HttpClientResponse& raw) {
    response = AfGetFilePropertiesResponse(raw);
    // A HEAD reply has no body, so its Content-Length describes the file. It is taken before the
    // error check: after a failure this is the length the failed reply stated, not the file's
    // size.
    response.size = raw.content_length;
    if (response.IsError()) return true;
    response.last_write_time = FileTime(raw, "x-ms-file-last-write-time");
    response.creation_time = FileTime(raw, "x-ms-file-creation-time");
    response.file_id = Number(raw.GetHeader("x-ms-file-id"));
    response.parent_id = Number(raw.GetHeader("x-ms-file-parent-id"));
    response.attributes = ParseAfAttributes(raw.GetHeader("x-ms-file-attributes"));
    response.etag = TrimmedETag(raw.GetHeader("ETag"));
    return true;
}

// ---- AfGetFileRequest ---------------------------------------------------------------

AfGetFileRequest::AfGetFileRequest(std::string path, uint64_t offset, uint64_t length)
    : AfRequest(std::move(path)) {
    // The range goes into the base class's fields, not into a header set here. The fields are
    // filled through int64_t, so offset and length must not exceed INT64_MAX.
    range_offset_ = static_cast<int64_t>(offset);
    range_length_ = static_cast<int64_t>(length);
}

HttpRequest AfGetFileRequest::MakeHttpRequest(const AfCredentials& credentials) {
    return Sign(HTTP_GET, ByteVector(), credentials);
}

bool AfGetFileRequest::ParseResponse(HttpClientResponse& raw) {
    response = AfGetFileResponse(raw);
    // The response is built first, while raw still has its body; after this move raw.body must not
    // be used. On an error, data holds the body of the error reply, so check IsError before using
    // it.
    response.data = std::move(raw.body);
    if (response.IsError()) return true;
    response.last_write_time = FileTime(raw, "x-ms-file-last-write-time");
    response.creation_time = FileTime(raw, "x-ms-file-creation-time");
    return true;
}

// ---- AfListFilesRequest -------------------------------------------------------------

AfListFilesRequest::AfListFilesRequest(std::string path, const std::string& prefix,
                                       int32_t max_results)
    : AfRequest(std::move(path)), max_results_(max_results) {
    HARD_ASSERT(max_results == -1 || (max_results >= 1 && max_results <= 5000));
    // 5000 and -1 both leave maxresults out and get the service's own page size. They part in
    // ReadPage, where 5000 stops after one page and -1 goes on.
    if (max_results >= 1 && max_results <= 4999)
        AddParam("maxresults", std::to_string(max_results));
    if (!prefix.empty()) AddParam("prefix", prefix);
    AddParam("restype", "directory");
    AddParam("comp", "list");
}

HttpRequest AfListFilesRequest::MakeHttpRequest(const AfCredentials& credentials) {
    return Sign(HTTP_GET, ByteVector(), credentials);
}

// Makes the request ready to list from the beginning again. All three steps belong together: an
// old marker would start in the middle, old entries would appear twice, and old used markers would
// make the first pages look like a loop.
void AfListFilesRequest::Reset() {
    response = AfListFilesResponse();
    RemoveParam("marker");
    markers_used_.clear();
}

bool AfListFilesRequest::ParseResponse(HttpClientResponse& raw) {
    // No fresh response is assigned here, unlike in the other requests, because ReadPage appends
    // the entries of each page to those before.
    return cloud_reply::ParseListingPage(raw, response, kFilesStore, [&] { return ReadPage(raw); });
}

// Adds one page to response. True means the listing is finished, false that the marker parameter
// is set for another page.
bool AfListFilesRequest::ReadPage(HttpClientResponse& raw) {
    CloudXmlDocument document(raw.GetBody());
    const CloudXmlNode& root = document.Root("EnumerationResults");
    const std::string next = CloudXmlDocument::Text(CloudXmlDocument::Required(root, "NextMarker"));
    if (const CloudXmlNode* entries = CloudXmlDocument::Child(root, "Entries")) {
        for (const CloudXmlNode* item = entries->first_node(); item != nullptr;
             item = item->next_sibling()) {
            // Text and comments between the elements are nodes too, and are skipped.
            if (item->type() != rapidxml::node_element) continue;
            AfListFilesEntry entry;
            // rapidxml names need not end in a zero byte, so the string is built with its length.
            // Any element not called "Directory" counts as a file.
            entry.entry_type = std::string(item->name(), item->name_size()) == "Directory"
                                   ? kEntryFolder
                                   : kEntryFile;
            entry.name = CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "Name"));
            // Without properties or a length the size stays 0.
            if (const CloudXmlNode* properties = CloudXmlDocument::Child(*item, "Properties")) {
                if (const CloudXmlNode* length =
                        CloudXmlDocument::Child(*properties, "Content-Length"))
                    entry.size = Number(CloudXmlDocument::Text(*length));
            }
            response.entries.push_back(std::move(entry));
        }
    }
    // Kept for callers that read one page, who can tell from it that more entries follow. For them
    // the next line ends the request even when the marker is not empty.
    response.next_marker = next;
    if (next.empty() || max_results_ != -1) return true;
    // A marker used before would ask for pages already read, for ever.
    if (!markers_used_.insert(next).second) {
        // With markers a, b, a the third insert fails. The entries read so far are dropped, so
        // that a partial listing cannot pass for a whole one.
        response = AfListFilesResponse();
        cloud_reply::EndLoopingListing(response, kFilesStore, "listing's next-page marker repeats");
        return true;
    }
    AddParam("marker", next);
    return false;
}

// ---- AfListRangesRequest ------------------------------------------------------------

AfListRangesRequest::AfListRangesRequest(std::string path, uint64_t offset, uint64_t length)
    : AfRequest(std::move(path)) {
    range_offset_ = static_cast<int64_t>(offset);
    range_length_ = static_cast<int64_t>(length);
    AddParam("comp", "rangelist");
}

HttpRequest AfListRangesRequest::MakeHttpRequest(const AfCredentials& credentials) {
    return Sign(HTTP_GET, ByteVector(), credentials);
}

bool AfListRangesRequest::ParseResponse(HttpClientResponse& raw) {
    cloud_reply::ParseXmlReply(raw, response, kFilesStore, [&] {
        CloudXmlDocument document(raw.GetBody());
        const CloudXmlNode& root = document.Root("Ranges");
        for (const CloudXmlNode* item = CloudXmlDocument::Child(root, "Range"); item != nullptr;
             item = CloudXmlDocument::Next(*item)) {
            uint64_t start = 0;
            uint64_t end = 0;
            // Both ends are inclusive: 0 to 511 is 512 bytes. An end before the start would wrap
            // the length, and 0 to UINT64_MAX would give length 0, so both are refused. One bad
            // range fails the whole reply, since leaving it out would show written bytes as
            // unwritten.
            if (!UnsignedNumber(CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "Start")),
                                &start) ||
                !UnsignedNumber(CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "End")),
                                &end) ||
                end < start || end == UINT64_MAX) {
                throw CloudXmlError("a range that is not one");
            }
            response.ranges.push_back(AfFileRange{start, end - start + 1});
        }
    });
    return true;
}

// ---- AfPutRangeRequest --------------------------------------------------------------

AfPutRangeRequest::AfPutRangeRequest(std::string path, uint64_t offset, ByteVector data)
    : AfRequest(std::move(path)), data_(std::move(data)) {
    range_offset_ = static_cast<int64_t>(offset);
    // Taken from data_, as the parameter has already been moved from.
    range_length_ = static_cast<int64_t>(data_.size());
    AddParam("comp", "range");
    SetHeader("x-ms-write", "update");
}

HttpRequest AfPutRangeRequest::MakeHttpRequest(const AfCredentials& credentials) {
    // data_ is passed without a move, so that calling this again for another try builds the same
    // body.
    return Sign(HTTP_PUT, data_, credentials);
}

bool AfPutRangeRequest::ParseResponse(HttpClientResponse& raw) {
    response = AfPutRangeResponse(raw);
    return true;
}

// ---- AfSetFilePropertiesRequest -----------------------------------------------------

AfSetFilePropertiesRequest::AfSetFilePropertiesRequest(std::string path, int32_t entry_type,
                                                       uint64_t size, int64_t last_write_time,
                                                       int64_t creation_time, uint32_t attributes)
    : AfRequest(std::move(path)) {
    AddParam("comp", "properties");
    if (entry_type == kEntryFolder) AddParam("restype", "directory");
    // Leaving the header out is what keeps the size. Zero is a real size here, not a sign to keep
    // it.
    if (entry_type != kEntryFolder && size != kKeepSize) SetSizeHeader("x-ms-content-length", size);
    // Here -1 means keep the time, whereas SetTimeHeader takes -1 as "now", as creation uses it.
    // The test must therefore come first, or a change of attributes alone would also move the
    // times.
    auto set_time = [this](const char* name, int64_t seconds) {
        if (seconds == -1) {
            SetHeader(name, "preserve");
        } else {
            SetTimeHeader(name, seconds);
        }
    };
    set_time("x-ms-file-last-write-time", last_write_time);
    set_time("x-ms-file-creation-time", creation_time);
    SetHeader("x-ms-file-permission", "preserve");
    // kKeepAttributes has all bits set, so it is tested before formatting; otherwise every name
    // would be written. A value of 0 is no "keep": it clears the attributes by sending "None", or
    // "Directory" for a directory.
    SetHeader("x-ms-file-attributes", attributes == kKeepAttributes
                                          ? std::string("preserve")
                                          : FormatAfAttributes(attributes, entry_type));
}

HttpRequest AfSetFilePropertiesRequest::MakeHttpRequest(const AfCredentials& credentials) {
    return Sign(HTTP_PUT, ByteVector(), credentials);
}

bool AfSetFilePropertiesRequest::ParseResponse(HttpClientResponse& raw) {
    response = AfSetFilePropertiesResponse(raw);
    return true;
}
