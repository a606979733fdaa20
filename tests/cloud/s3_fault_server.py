#!/usr/bin/env python3
"""An S3-shaped server of the failures a real one rarely shows, written from
the wire format (path style: /<bucket>/<key>) for the cloud connection's and
the S3 requests' tests. Usage: s3_fault_server.py <record file>. It listens on
a free loopback port, prints the port on a line of its own, appends one line
"<METHOD> <path and query>" per request to the record file, and answers by the
bucket's name:

  status-<N>            every request answered N
  status-<N>-<k>        the first k requests answered N, then 200
  silent                the request is read, never answered
  malformed-xml         200 with a body that is not well-formed XML
  missing-element       200 with a listing that has no IsTruncated
  deep-xml              200 with elements nested 100000 deep
  empty-marker          a truncated listing page whose next marker is empty
  repeat-marker         every listing page truncated with the same marker
  cycle-marker          truncated pages whose markers go m1, m2, m1, ...
  pages                 a listing of three pages (markers p2, p3)
  pages-fail-once       the same, but the first ask for page 2 gets 500
  v2-only               truncated first-version pages name no next marker;
                        "list-type=2" listings page with continuation tokens
  parts-repeat          part listing pages truncated with the same marker
  mp                    a small store that keeps objects and multipart
                        uploads in memory: put, get, initiate, upload part
                        (also by copying a range of a stored object), head
                        and ranged get of stored objects, delete, list
                        parts and unfinished uploads two to a page,
                        complete and abort (which s3rver does not offer);
                        every request must carry a good Signature Version 4
                        of the key pair FAULT/FAULT, or it is answered 403
"""
import hashlib
import hmac
import re
import http.server
import os
import socketserver
import sys
import threading
import urllib.parse

RECORD = sys.argv[1]
LOCK = threading.Lock()
COUNTS = {}
OBJECTS = {}
UPLOADS = {}  # upload id -> {"key": key, "parts": {number: bytes}}
NEXT_UPLOAD = [0]

NS = 'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"'


def listing(keys, truncated, marker_element=None, marker=None):
    body = '<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult %s>' % NS
    body += "<Name>b</Name><IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false")
    if marker_element is not None:
        body += "<%s>%s</%s>" % (marker_element, marker, marker_element)
    for key in keys:
        body += ("<Contents><Key>%s</Key><LastModified>2020-01-02T03:04:05.678Z</LastModified>"
                 "<ETag>&quot;e-%s&quot;</ETag><Size>%d</Size></Contents>" % (key, key, len(key)))
    body += "</ListBucketResult>"
    return body.encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="application/xml"):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("ETag", '"fault-etag"')
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        bucket = url.path.lstrip("/").split("/", 1)[0]
        with LOCK:
            with open(RECORD, "a") as record:
                record.write("%s %s\n" % (self.command, self.path))
            COUNTS[bucket] = COUNTS.get(bucket, 0) + 1
            count = COUNTS[bucket]
        parts = bucket.split("-")
        if parts[0] == "status":
            status = int(parts[1])
            if len(parts) == 3 and count > int(parts[2]):
                return self.reply(200, b"")
            return self.reply(status, b"<Error><Code>Fault</Code></Error>")
        if bucket == "mp":
            if not self.signature_holds(url, body):
                return self.reply(403, b"<Error><Code>SignatureDoesNotMatch</Code></Error>")
            key = urllib.parse.unquote(url.path.lstrip("/").split("/", 1)[1]) \
                if "/" in url.path.lstrip("/") else ""
            with LOCK:
                return self.store(key, query, body)
        if bucket == "silent":
            threading.Event().wait(600)
            return None
        if bucket == "malformed-xml":
            return self.reply(200, b"<ListBucketResult><IsTruncated>false</IsTr")
        if bucket == "missing-element":
            return self.reply(200, b"<ListBucketResult><Contents><Key>a</Key></Contents>"
                                   b"</ListBucketResult>")
        if bucket == "deep-xml":
            return self.reply(200, b"<a>" * 100000 + b"</a>" * 100000)
        if bucket == "empty-marker":
            return self.reply(200, listing(["a"], True, "NextMarker", ""))
        if bucket == "repeat-marker":
            return self.reply(200, listing(["a"], True, "NextMarker", "m1"))
        if bucket == "cycle-marker":
            marker = query.get("marker", [""])[0]
            return self.reply(200, listing(["a"], True, "NextMarker",
                                           "m2" if marker == "m1" else "m1"))
        if bucket in ("pages", "pages-fail-once"):
            marker = query.get("marker", [""])[0]
            if marker == "p2" and bucket == "pages-fail-once" and not getattr(
                    self.server, "failed_once", False):
                self.server.failed_once = True
                return self.reply(500, b"<Error/>")
            if marker == "":
                return self.reply(200, listing(["k1", "k2"], True, "NextMarker", "p2"))
            if marker == "p2":
                return self.reply(200, listing(["k3"], True, "NextMarker", "p3"))
            return self.reply(200, listing(["k4"], False))
        if bucket == "v2-only":
            if query.get("list-type", [""])[0] != "2":
                return self.reply(200, listing(["a"], True))
            token = query.get("continuation-token", [""])[0]
            if token == "":
                return self.reply(200, listing(["a"], True, "NextContinuationToken", "t2"))
            return self.reply(200, listing(["b"], False))
        if bucket == "parts-repeat":
            body = ('<ListPartsResult %s><IsTruncated>true</IsTruncated>'
                    '<NextPartNumberMarker>1</NextPartNumberMarker><Part><PartNumber>1'
                    '</PartNumber><ETag>"x"</ETag><Size>5</Size></Part></ListPartsResult>' % NS)
            return self.reply(200, body.encode())
        return self.reply(404, b"<Error><Code>NoSuchBucket</Code></Error>")

    def signature_holds(self, url, body):
        """Checks the request's signature as the protocol's documentation
        describes it, with the secret "FAULT"."""
        found = re.match(r"AWS4-HMAC-SHA256 Credential=FAULT/(\d{8})/([^/]+)/s3/aws4_request, ?"
                         r"SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$",
                         self.headers.get("Authorization", ""))
        if not found:
            return False
        date, region, signed, signature = found.groups()
        names = signed.split(";")
        if "host" not in names or names != sorted(names):
            return False
        # The path must be sent encoded as the protocol encodes it.
        if urllib.parse.quote(urllib.parse.unquote(url.path), safe="/-_.~") != url.path:
            return False
        payload = self.headers.get("x-amz-content-sha256", "")
        if payload != hashlib.sha256(body).hexdigest():
            return False
        params = sorted(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        query = "&".join("%s=%s" % (urllib.parse.quote(k, safe="-_.~"),
                                    urllib.parse.quote(v, safe="-_.~")) for k, v in params)
        headers = ""
        for name in names:
            value = self.headers.get(name)
            if value is None:
                return False
            headers += "%s:%s\n" % (name, " ".join(value.split()))
        canonical = "\n".join([self.command, url.path, query, headers, signed, payload])
        to_sign = "AWS4-HMAC-SHA256\n%s\n%s/%s/s3/aws4_request\n%s" % (
            self.headers.get("x-amz-date", ""), date, region,
            hashlib.sha256(canonical.encode()).hexdigest())
        key = b"AWS4FAULT"
        for part in (date, region, "s3", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        return hmac.compare_digest(expected, signature)

    def store(self, key, query, body):
        method = self.command
        upload_id = query.get("uploadId", [None])[0]
        if method == "POST" and "uploads" in query:
            NEXT_UPLOAD[0] += 1
            upload = "u%d" % NEXT_UPLOAD[0]
            UPLOADS[upload] = {"key": key, "parts": {}}
            return self.reply(200, ("<InitiateMultipartUploadResult %s><Bucket>mp</Bucket>"
                                    "<Key>%s</Key><UploadId>%s</UploadId>"
                                    "</InitiateMultipartUploadResult>" % (NS, key, upload)).encode())
        if upload_id is not None and upload_id not in UPLOADS:
            return self.reply(404, b"<Error><Code>NoSuchUpload</Code></Error>")
        if method == "PUT" and upload_id is not None:
            number = int(query["partNumber"][0])
            source = self.headers.get("x-amz-copy-source")
            if source is not None:
                data = OBJECTS.get(urllib.parse.unquote(source.split("/", 1)[1]))
                if data is None:
                    return self.reply(404, b"<Error><Code>NoSuchKey</Code></Error>")
                first, last = re.match(r"bytes=(\d+)-(\d+)$",
                                       self.headers["x-amz-copy-source-range"]).groups()
                data = data[int(first):int(last) + 1]
                UPLOADS[upload_id]["parts"][number] = data
                etag = hashlib.md5(data).hexdigest()
                return self.reply(200, ("<CopyPartResult><LastModified>2020-01-01T00:00:00Z"
                                        "</LastModified><ETag>&quot;%s&quot;</ETag>"
                                        "</CopyPartResult>" % etag).encode())
            UPLOADS[upload_id]["parts"][number] = body
            self.send_response(200)
            self.send_header("ETag", '"%s"' % hashlib.md5(body).hexdigest())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if method == "GET" and upload_id is not None:
            marker = int(query.get("part-number-marker", ["0"])[0])
            numbers = sorted(n for n in UPLOADS[upload_id]["parts"] if n > marker)
            page, rest = numbers[:2], numbers[2:]
            out = "<ListPartsResult %s><IsTruncated>%s</IsTruncated>" % (
                NS, "true" if rest else "false")
            if rest:
                out += "<NextPartNumberMarker>%d</NextPartNumberMarker>" % page[-1]
            for number in page:
                data = UPLOADS[upload_id]["parts"][number]
                out += ("<Part><PartNumber>%d</PartNumber><ETag>&quot;%s&quot;</ETag>"
                        "<Size>%d</Size></Part>" % (number, hashlib.md5(data).hexdigest(),
                                                    len(data)))
            return self.reply(200, (out + "</ListPartsResult>").encode())
        if method == "GET" and "uploads" in query:
            prefix = query.get("prefix", [""])[0]
            after = (query.get("key-marker", [""])[0], query.get("upload-id-marker", [""])[0])
            found = sorted((u["key"], upload) for upload, u in UPLOADS.items()
                           if u["key"].startswith(prefix) and (u["key"], upload) > after)
            page, rest = found[:2], found[2:]
            out = "<ListMultipartUploadsResult %s><IsTruncated>%s</IsTruncated>" % (
                NS, "true" if rest else "false")
            if rest:
                out += ("<NextKeyMarker>%s</NextKeyMarker><NextUploadIdMarker>%s"
                        "</NextUploadIdMarker>" % page[-1])
            for upload_key, upload in page:
                out += ("<Upload><Key>%s</Key><UploadId>%s</UploadId>"
                        "<Initiated>2020-01-01T00:00:00.000Z</Initiated></Upload>"
                        % (upload_key, upload))
            return self.reply(200, (out + "</ListMultipartUploadsResult>").encode())
        if method == "DELETE" and upload_id is not None:
            del UPLOADS[upload_id]
            return self.reply(204)
        if method == "POST" and upload_id is not None:
            listed = re.findall(rb"<PartNumber>(\d+)</PartNumber>\s*<ETag>([^<]*)</ETag>", body)
            parts = UPLOADS[upload_id]["parts"]
            data = b""
            for number, etag in listed:
                part = parts.get(int(number))
                expected = '&quot;%s&quot;' % hashlib.md5(part).hexdigest() if part else None
                if part is None or etag.decode() not in (expected, expected.replace("&quot;", "")):
                    return self.reply(400, b"<Error><Code>InvalidPart</Code></Error>")
                data += part
            OBJECTS[key] = data
            del UPLOADS[upload_id]
            return self.reply(200, ("<CompleteMultipartUploadResult %s><Key>%s</Key>"
                                    "<ETag>&quot;%s-%d&quot;</ETag>"
                                    "</CompleteMultipartUploadResult>"
                                    % (NS, key, hashlib.md5(data).hexdigest(),
                                       len(listed))).encode())
        if method == "PUT":
            OBJECTS[key] = body
            return self.reply(200)
        if method == "DELETE":
            OBJECTS.pop(key, None)
            return self.reply(204)
        if method == "HEAD" and key in OBJECTS:
            self.send_response(200)
            self.send_header("Content-Length", str(len(OBJECTS[key])))
            self.send_header("ETag", '"%s"' % hashlib.md5(OBJECTS[key]).hexdigest())
            self.end_headers()
            return None
        if method == "GET" and key in OBJECTS:
            data = OBJECTS[key]
            asked = re.match(r"bytes=(\d+)-(\d+)$", self.headers.get("Range") or "")
            if asked:
                first, last = int(asked.group(1)), int(asked.group(2))
                if first >= len(data):
                    return self.reply(416, b"<Error><Code>InvalidRange</Code></Error>")
                return self.reply(206, data[first:last + 1], "application/octet-stream")
            return self.reply(200, data, "application/octet-stream")
        return self.reply(404, b"<Error><Code>NoSuchKey</Code></Error>")

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
