#!/usr/bin/env python3
"""A small Google storage server of the XML interface in its interoperable
form, written from the wire format for the Google storage requests' tests:
the bucket is the first label of the host name ("<bucket>.localhost:<port>").
Usage: gs_fake_server.py <record file>. It listens on a free loopback port
(both address families where it can), prints the port on a line of its own,
appends one line "<METHOD> <bucket> <path and query>" per request to the
record file, and keeps objects in memory: put, get (with a range), head of
objects and buckets, copy, compose, delete, listing with prefixes, delimiter
and markers. Every request must carry a good Signature Version 4 of the key
pair GOOGFAKE/GSFAKESECRET for the region "nowhere-1" with the "x-goog-"
date, project ("vudi-project") and payload-hash headers, or the "x-amz-" ones
for a copy; else it is answered 403. Buckets by name:

  pages-*         listings two entries to a page
  malformed-xml   listings answered with a body that is not well-formed XML
  empty-marker    listings truncated with an empty next marker
  repeat-marker   listings always truncated with the same next marker
  missing-*       a bucket that does not exist (404)
  cut-short       every reply announces 1000 bytes, sends 10 and closes
"""
import hashlib
import hmac
import http.server
import re
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate

RECORD = sys.argv[1]
LOCK = threading.Lock()
BUCKETS = {}  # bucket -> {key: (data, content type, seconds)}
ACCESS_ID = "GOOGFAKE"
SECRET = "GSFAKESECRET"
PROJECT = "vudi-project"
REGION = "nowhere-1"
NS = 'xmlns="http://doc.s3.amazonaws.com/2006-03-01"'


def esc(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(seconds))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=None, content_type="application/xml"):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if body:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        host = self.headers.get("Host", "")
        bucket = host.split(".", 1)[0] if "." in host else ""
        with LOCK:
            with open(RECORD, "a") as record:
                record.write("%s %s %s\n" % (self.command, bucket, self.path))
        if not self.signature_holds(url, body, host):
            return self.reply(403, b"<Error><Code>SignatureDoesNotMatch</Code></Error>")
        if bucket == "cut-short":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"<ListBucke")
            self.close_connection = True
            return None
        if bucket.startswith("missing-"):
            return self.reply(404, b"<Error><Code>NoSuchBucket</Code></Error>")
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        key = urllib.parse.unquote(url.path[1:])
        with LOCK:
            objects = BUCKETS.setdefault(bucket, {})
            return self.serve(bucket, objects, key, query, body)

    def serve(self, bucket, objects, key, query, body):
        method = self.command
        if key == "" and method == "HEAD":
            return self.reply(200, headers={"Server": "gs-fake"})
        if key == "" and method == "GET":
            return self.list(bucket, objects, query)
        if method == "PUT" and "compose" in query:
            names = re.findall(r"<Component>\s*<Name>([^<]*)</Name>\s*</Component>",
                               body.decode())
            names = [n.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"')
                     .replace("&apos;", "'").replace("&amp;", "&") for n in names]
            if not names or len(names) > 32 or any(n not in objects for n in names):
                return self.reply(400, b"<Error><Code>InvalidArgument</Code></Error>")
            data = b"".join(objects[n][0] for n in names)
            objects[key] = (data, "application/octet-stream", int(time.time()))
            return self.reply(200, headers={"ETag": '"%s"' % hashlib.md5(data).hexdigest(),
                                            "x-goog-component-count": str(len(names))})
        if method == "PUT" and self.headers.get("x-amz-copy-source") is not None:
            source = self.headers["x-amz-copy-source"]
            prefix = "/" + bucket + "/"
            if not source.startswith(prefix):
                return self.reply(400, b"<Error><Code>InvalidArgument</Code></Error>")
            name = urllib.parse.unquote(source[len(prefix):])
            if name not in objects:
                return self.reply(404, b"<Error><Code>NoSuchKey</Code></Error>")
            data, kind, _ = objects[name]
            now = int(time.time())
            objects[key] = (data, kind, now)
            return self.reply(200, ("<CopyObjectResult><LastModified>%s</LastModified>"
                                    "<ETag>&quot;%s&quot;</ETag></CopyObjectResult>"
                                    % (iso(now), hashlib.md5(data).hexdigest())).encode())
        if method == "PUT":
            kind = self.headers.get("Content-Type", "application/octet-stream")
            objects[key] = (body, kind, int(time.time()))
            return self.reply(200, headers={"ETag": '"%s"' % hashlib.md5(body).hexdigest()})
        if key not in objects:
            return self.reply(404, b"<Error><Code>NoSuchKey</Code></Error>")
        data, kind, seconds = objects[key]
        if method == "DELETE":
            del objects[key]
            return self.reply(204)
        if method in ("GET", "HEAD"):
            headers = {"ETag": '"%s"' % hashlib.md5(data).hexdigest(),
                       "Last-Modified": formatdate(seconds, usegmt=True)}
            wanted = re.match(r"bytes=(\d+)-(\d+)$", self.headers.get("Range", ""))
            if wanted and method == "GET":
                first, last = int(wanted.group(1)), int(wanted.group(2))
                return self.reply(206, data[first:last + 1], headers, kind)
            return self.reply(200, data, headers, kind)
        return self.reply(405, b"<Error><Code>MethodNotAllowed</Code></Error>")

    def list(self, bucket, objects, query):
        if bucket == "malformed-xml":
            return self.reply(200, b"<ListBucketResult><IsTruncated>false</IsTr")
        if bucket in ("empty-marker", "repeat-marker"):
            marker = "" if bucket == "empty-marker" else "m1"
            return self.reply(200, ("<ListBucketResult %s><IsTruncated>true</IsTruncated>"
                                    "<NextMarker>%s</NextMarker><Contents><Key>a</Key>"
                                    "<ETag>&quot;x&quot;</ETag><Size>1</Size></Contents>"
                                    "</ListBucketResult>" % (NS, marker)).encode())
        prefix = query.get("prefix", [""])[0]
        delimiter = query.get("delimiter", [""])[0]
        marker = query.get("marker", [""])[0]
        page = int(query.get("max-keys", ["1000"])[0])
        if bucket.startswith("pages-"):
            page = min(page, 2)
        items = []
        for name in sorted(objects):
            if not name.startswith(prefix):
                continue
            rest = name[len(prefix):]
            if delimiter and delimiter in rest:
                common = prefix + rest[:rest.index(delimiter) + len(delimiter)]
                if not items or items[-1] != ("prefix", common):
                    items.append(("prefix", common))
            else:
                items.append(("key", name))
        items = [item for item in items if item[1] > marker]
        shown, rest = items[:page], items[page:]
        out = "<ListBucketResult %s><Name>%s</Name><Prefix>%s</Prefix>" % (NS, bucket, esc(prefix))
        out += "<IsTruncated>%s</IsTruncated>" % ("true" if rest else "false")
        if rest:
            out += "<NextMarker>%s</NextMarker>" % esc(shown[-1][1])
        for kind, name in shown:
            if kind == "key":
                data, _, seconds = objects[name]
                out += ("<Contents><Key>%s</Key><LastModified>%s</LastModified>"
                        "<ETag>&quot;%s&quot;</ETag><Size>%d</Size></Contents>"
                        % (esc(name), iso(seconds), hashlib.md5(data).hexdigest(), len(data)))
        for kind, name in shown:
            if kind == "prefix":
                out += "<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % esc(name)
        return self.reply(200, (out + "</ListBucketResult>").encode())

    def signature_holds(self, url, body, host):
        """Checks the signature as the protocol's documentation describes it,
        with the secret, project and region of this server."""
        found = re.match(r"AWS4-HMAC-SHA256 Credential=%s/(\d{8})/%s/s3/aws4_request, ?"
                         r"SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$" % (ACCESS_ID, REGION),
                         self.headers.get("Authorization", ""))
        if not found:
            return False
        date, signed, signature = found.groups()
        names = signed.split(";")
        copy = self.headers.get("x-amz-copy-source") is not None
        prefix = "x-amz-" if copy else "x-goog-"
        needed = ["host", prefix + "date", prefix + "content-sha256"]
        if not copy:
            needed.append("x-goog-project-id")
            if self.headers.get("x-goog-project-id") != PROJECT:
                return False
        if any(name not in names for name in needed) or names != sorted(names):
            return False
        if urllib.parse.quote(urllib.parse.unquote(url.path), safe="/-_.~") != url.path:
            return False
        payload = self.headers.get(prefix + "content-sha256", "")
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
            self.headers.get(prefix + "date", ""), date, REGION,
            hashlib.sha256(canonical.encode()).hexdigest())
        key = ("AWS4" + SECRET).encode()
        for part in (date, REGION, "s3", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        return hmac.compare_digest(expected, signature)

    do_GET = do_PUT = do_DELETE = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class V6Server(Server):
    address_family = socket.AF_INET6


def main():
    server = Server(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    # Names under "localhost" may resolve to either loopback address.
    try:
        v6 = V6Server(("::1", port), Handler)
        threading.Thread(target=v6.serve_forever, daemon=True).start()
    except OSError:
        pass
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
