#!/usr/bin/env python3
"""A proxy between the program and a real S3 store (s3rver) that makes the
store misbehave on demand, for the tests of folders in a bucket whose store
fails. Written from the S3 wire format (path style: /<bucket>/<key>), not
from the system's own requests. Requests are passed on byte for byte, the
Host header and the signature included, so that the store checks them as
its own.

  s3_fault_proxy.py <store port> <mode file> <record file>

It listens on a free loopback port and prints it on a line of its own. The
mode file holds one word, read again for every request (a missing or empty
file is "healthy"):

  healthy       every request goes to the store
  part-500      every part of a multipart upload is answered 500
                InternalError, as a store in trouble answers
  lose-upload   an upload that already took two parts is forgotten: that
                part and every later request naming the upload (in any mode,
                the store has lost it) is answered 404 NoSuchUpload
  list-partial  listings show an upload still in progress: the key listing
                of a folder at the bucket's top names "half-done.bin" (which the store cannot
                serve, answered 404 like a key that is not there) and the
                listing of unfinished uploads names an upload of it

  stall-parts   parts numbered above 2 wait, unanswered, while this mode
                lasts, then go on as the next mode says: the program can be
                stopped or killed in the middle of an upload whose first two
                parts the store holds

s3rver offers no listing of unfinished uploads, no listing of an upload's
parts and no abandoning of an upload: the proxy answers these itself, the
first with no upload but the one of "list-partial", the parts from those the
store took, and an abandoned upload is forgotten as a lost one.
  quota         every PUT (object, part or copy) is answered 403
                QuotaExceeded, the answer of a Ceph object gateway whose
                bucket or user quota is reached
  full          every PUT is answered 507 XMinioStorageFull, the answer of a
                MinIO server whose drives are full
  stall         every request waits, unanswered, while this mode lasts, then
                goes on as the next mode says; a line "HELD <method> <path>"
                of the record notes each request held
  busy          every request is answered 503 SlowDown, as a store that
                sheds its load answers
  refuse        every request is answered 403 SignatureDoesNotMatch, as a
                store given a wrong secret answers (s3rver signs nothing
                off itself)
  bad-list-xml  every listing of keys is answered 200 with a document cut
                short inside an element; a line "BADLIST <path>" of the
                record notes each
  cut-list      every listing of keys is the store's, but only its first
                half is sent under the whole one's Content-Length, and the
                connection is closed; a line "CUTLIST <path>" notes each
  huge-list     the listing of keys of a folder at the bucket's top names a
                million generated keys, 1,000 a page (fewer when max-keys
                asks), each page made when it is asked for; a listing begun
                in this mode gets its later pages from it in any mode; a
                line "HUGELIST <page number>" notes each page
  short-get     every read of an object is the store's answer, its headers
                included, with only the first half of its body, under a
                Content-Length of that half: a whole answer that lies about
                the object; a line "SHORTGET <path>" notes each
  cut-get       every read of an object announces the store's whole length
                but sends only the first half of the body, then the
                connection is closed; a line "CUTGET <path>" notes each
  long-get      every read of an object sends the store's body and 1,000
                bytes more, under a Content-Length that counts them; a line
                "LONGGET <path>" notes each

Each request is a line "<METHOD> <path and query> <status>" of the record
file; a line "LOST <upload id>" notes each upload the proxy made the store
forget, a line "LISTED <key>" each listing that named the key of an upload
still in progress, "STARTED <upload id>", "COMPLETED <upload id>" and
"ABORTED <upload id>" each upload begun, completed and abandoned.
"""
import http.client
import http.server
import sys
import re
import threading
import time
import urllib.parse

STORE_PORT = int(sys.argv[1])
MODE_FILE = sys.argv[2]
RECORD = sys.argv[3]

LOCK = threading.Lock()
PARTS_TAKEN = {}  # upload id -> parts the store took
PARTS = {}  # upload id -> {part number: (size, ETag)} of the parts the store took
LOST = set()  # uploads the store no longer has: lost, abandoned or completed
STARTED = set()

# The extra key of "list-partial", relative to the listed prefix.
HALF_DONE = "half-done.bin"
HALF_DONE_SIZE = 7 * 1024 * 1024
# The modes whose object reads lie about their length, and their record marks.
LYING_READS = {"short-get": "SHORTGET", "cut-get": "CUTGET", "long-get": "LONGGET"}
# The pages of "huge-list": a million keys.
HUGE_LIST_PAGES = 1000
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "te",
              "trailer", "upgrade"}


def mode():
    try:
        with open(MODE_FILE) as f:
            return f.read().strip() or "healthy"
    except OSError:
        return "healthy"


def record(line):
    with LOCK:
        with open(RECORD, "a") as f:
            f.write(line + "\n")


def error_body(code, message):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s'
            '</Message><RequestId>fault-proxy</RequestId></Error>' % (code, message)).encode()


def insert_before(body, closing, element):
    at = body.rfind(closing)
    if at < 0:
        return body
    return body[:at] + element + body[at:]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=None):
        self.send_response(status)
        for name, value in headers or []:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        record("%s %s %d" % (self.command, self.path, status))

    def fail(self, status, code, message):
        self.reply(status, error_body(code, message), [("Content-Type", "application/xml")])

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        upload = query.get("uploadId", [None])[0]
        current = mode()

        if current == "stall":
            record("HELD %s %s" % (self.command, self.path))
            while mode() == "stall":
                time.sleep(0.1)
            current = mode()
        if current == "busy":
            return self.fail(503, "SlowDown", "Please reduce your request rate.")
        if current == "refuse":
            return self.fail(403, "SignatureDoesNotMatch",
                             "The request signature we calculated does not match the "
                             "signature you provided. Check your key and signing method.")
        if upload is not None:
            with LOCK:
                lost = upload in LOST
            if lost:
                return self.fail(404, "NoSuchUpload",
                                 "The specified upload does not exist. The upload ID may be "
                                 "invalid, or the upload may have been aborted or completed.")
        is_part = self.command == "PUT" and upload is not None and "partNumber" in query
        if current == "part-500" and is_part:
            return self.fail(500, "InternalError",
                             "We encountered an internal error. Please try again.")
        if current == "lose-upload" and is_part:
            with LOCK:
                if PARTS_TAKEN.get(upload, 0) >= 2:
                    LOST.add(upload)
                    lost = True
                else:
                    lost = False
            if lost:
                record("LOST " + upload)
                return self.fail(404, "NoSuchUpload",
                                 "The specified upload does not exist. The upload ID may be "
                                 "invalid, or the upload may have been aborted or completed.")
        if current == "stall-parts" and is_part and int(query["partNumber"][0]) > 2:
            while mode() == "stall-parts":
                time.sleep(0.1)
            current = mode()
        if upload is not None and self.command == "GET" and "partNumber" not in query:
            return self.list_parts(url, upload)
        if upload is not None and self.command == "DELETE":
            with LOCK:
                LOST.add(upload)
            record("ABORTED " + upload)
            return self.reply(204, b"")
        if current == "quota" and self.command == "PUT":
            return self.fail(403, "QuotaExceeded", "")
        if current == "full" and self.command == "PUT":
            return self.fail(507, "XMinioStorageFull",
                             "Storage backend has reached its minimum free drive threshold. "
                             "Please delete a few objects to proceed.")

        if self.command == "GET" and "uploads" in query:
            return self.list_uploads(query, current == "list-partial")
        is_listing = (self.command == "GET" and upload is None and
                      "/" not in url.path.strip("/"))
        if current == "bad-list-xml" and is_listing:
            record("BADLIST " + self.path)
            return self.reply(200, b'<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult>'
                              b"<Name>vudi-cloud</Name><IsTruncated>false</IsTr",
                              [("Content-Type", "application/xml")])
        # A listing begun in "huge-list" ends in it, whatever the mode is by
        # its later pages.
        if is_listing and self.top_folder_listing(query) and (
                current == "huge-list" or self.huge_list_marker(query).startswith("page-")):
            return self.huge_list_page(query)
        status, headers, answer = self.forward(body)
        if is_part and status == 200:
            etag = dict((n.lower(), v) for n, v in headers).get("etag", "")
            with LOCK:
                PARTS_TAKEN[upload] = PARTS_TAKEN.get(upload, 0) + 1
                PARTS.setdefault(upload, {})[int(query["partNumber"][0])] = (len(body), etag)
        if self.command == "POST" and status == 200:
            if "uploads" in query:
                started = re.search(rb"<UploadId>([^<]+)</UploadId>", answer)
                if started:
                    with LOCK:
                        STARTED.add(started.group(1).decode())
                    record("STARTED " + started.group(1).decode())
            elif upload is not None:
                with LOCK:
                    LOST.add(upload)
                record("COMPLETED " + upload)
        if current == "list-partial" and self.command == "GET" and status == 200:
            answer = self.list_partial(url, query, answer)
        if current == "cut-list" and is_listing and status == 200:
            record("CUTLIST " + self.path)
            self.send_response(status)
            for name, value in headers:
                if name.lower() != "content-length":
                    self.send_header(name, value)
            self.send_header("Content-Length", str(len(answer)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(answer[:len(answer) // 2])
            self.wfile.flush()
            self.close_connection = True
            return None
        is_object_read = (self.command == "GET" and upload is None and
                          "/" in url.path.strip("/") and status in (200, 206))
        if current in LYING_READS and is_object_read:
            return self.lying_read(current, status, headers, answer)
        if self.command == "HEAD":
            # The store's own length of the object, no body.
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            record("%s %s %d" % (self.command, self.path, status))
            return None
        headers = [(n, v) for n, v in headers if n.lower() != "content-length"]
        return self.reply(status, answer, headers)

    def lying_read(self, current, status, headers, answer):
        record("%s %s" % (LYING_READS[current], self.path))
        sent = answer[:len(answer) // 2] if current != "long-get" else answer + b"~" * 1000
        declared = len(answer) if current == "cut-get" else len(sent)
        self.send_response(status)
        for name, value in headers:
            if name.lower() != "content-length":
                self.send_header(name, value)
        self.send_header("Content-Length", str(declared))
        if current == "cut-get":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(sent)
        self.wfile.flush()
        record("%s %s %d" % (self.command, self.path, status))
        return None

    @staticmethod
    def top_folder_listing(query):
        prefix = query.get("prefix", [""])[0]
        return prefix.count("/") == 1 and prefix.endswith("/")

    @staticmethod
    def huge_list_marker(query):
        # Version 2 pages on by a continuation token, version 1 by a marker;
        # either way it carries the number of the next page.
        version2 = query.get("list-type", [""])[0] == "2"
        return query.get("continuation-token" if version2 else "marker", [""])[0]

    def huge_list_page(self, query):
        version2 = query.get("list-type", [""])[0] == "2"
        marker = self.huge_list_marker(query)
        count = min(1000, int(query.get("max-keys", ["1000"])[0]))
        page = int(marker.rsplit("-", 1)[1]) if marker.startswith("page-") else 0
        prefix = query.get("prefix", [""])[0]
        record("HUGELIST %d" % page)
        last = HUGE_LIST_PAGES - 1
        keys = "".join(
            "<Contents><Key>%sk%07d</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified>"
            "<ETag>&quot;%032x&quot;</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass>"
            "</Contents>" % (prefix, page * 1000 + n, page * 1000 + n) for n in range(count))
        next_page = ""
        if page < last:
            element = "NextContinuationToken" if version2 else "NextMarker"
            next_page = "<%s>page-%d</%s>" % (element, page + 1, element)
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult '
                'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>%s</Name>'
                '<Prefix>%s</Prefix><IsTruncated>%s</IsTruncated>%s%s</ListBucketResult>'
                % (urllib.parse.urlsplit(self.path).path.strip("/"), prefix,
                   "true" if page < last else "false", next_page, keys))
        self.reply(200, body.encode(), [("Content-Type", "application/xml")])

    def list_uploads(self, query, half_done):
        prefix = query.get("prefix", [""])[0]
        bucket = urllib.parse.urlsplit(self.path).path.strip("/")
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<ListMultipartUploadsResult '
                'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Bucket>%s</Bucket>'
                '<Prefix>%s</Prefix><IsTruncated>false</IsTruncated>' % (bucket, prefix))
        if half_done:
            body += ("<Upload><Key>%s</Key><UploadId>half-done-upload</UploadId>"
                     "<Initiated>2026-01-02T03:04:05.000Z</Initiated></Upload>"
                     % (prefix + HALF_DONE))
        body += "</ListMultipartUploadsResult>"
        self.reply(200, body.encode(), [("Content-Type", "application/xml")])

    def list_parts(self, url, upload):
        with LOCK:
            known = upload in STARTED
            parts = sorted(PARTS.get(upload, {}).items())
        if not known:
            return self.fail(404, "NoSuchUpload", "The specified upload does not exist.")
        key = "/".join(url.path.strip("/").split("/")[1:])
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<ListPartsResult '
                'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Key>%s</Key>'
                '<UploadId>%s</UploadId><IsTruncated>false</IsTruncated>' % (key, upload))
        for number, (size, etag) in parts:
            body += ("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag><Size>%d</Size></Part>"
                     % (number, etag.replace('"', "&quot;"), size))
        body += "</ListPartsResult>"
        self.reply(200, body.encode(), [("Content-Type", "application/xml")])

    def list_partial(self, url, query, answer):
        parts = url.path.strip("/").split("/")
        prefix = query.get("prefix", [""])[0]
        key = prefix + HALF_DONE
        # Only the listings of a folder at the bucket's top ("shared/"),
        # never of the folders inside it.
        if len(parts) != 1 or prefix.count("/") != 1 or not prefix.endswith("/"):
            return answer
        record("LISTED " + key)
        return insert_before(
            answer, b"</ListBucketResult>",
            ("<Contents><Key>%s</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified>"
             "<ETag>&quot;0123456789abcdef0123456789abcdef-2&quot;</ETag><Size>%d</Size>"
             "<StorageClass>STANDARD</StorageClass></Contents>" % (key, HALF_DONE_SIZE)).encode())

    def forward(self, body):
        connection = http.client.HTTPConnection("127.0.0.1", STORE_PORT, timeout=120)
        try:
            connection.putrequest(self.command, self.path, skip_host=True,
                                  skip_accept_encoding=True)
            for name, value in self.headers.items():
                if name.lower() in HOP_BY_HOP or name.lower() == "content-length":
                    continue
                connection.putheader(name, value)
            if body or self.command in ("PUT", "POST"):
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body if body else None)
            response = connection.getresponse()
            answer = response.read()
            headers = [(n, v) for n, v in response.getheaders() if n.lower() not in HOP_BY_HOP]
            return response.status, headers, answer
        finally:
            connection.close()

    def do_GET(self):
        self.handle_one()

    do_PUT = do_POST = do_DELETE = do_HEAD = do_GET


if __name__ == "__main__":
    PROXY = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(PROXY.server_address[1], flush=True)
    PROXY.serve_forever()
