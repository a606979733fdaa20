#!/usr/bin/env python3
"""A small Azure Files server, written from the file service's wire format for
the Azure Files requests' tests, in the path style of a private endpoint:
/<account>/<share>/<path>, the path's "/" percent-encoded or not. Usage:
af_fake_server.py <record file>. It listens on a free loopback port, prints
the port on a line of its own, appends one line "<METHOD> <path and query>"
per request to the record file, and keeps directories and files in memory:
create (files at their full size), properties read and changed, ranged read,
range writes, range lists, directory listings with prefixes and markers,
copy and delete (a non-empty directory or a read-only item is refused with
409). Every request must carry "x-ms-version: 2019-07-07" and a good Shared
Key signature of the account "vudiacct" with the key below, or it is
answered 403. Shares by name:

  pages          listings two entries to a page
  malformed-xml  listings answered with a body that is not well-formed XML
  repeat-marker  listings always answered with the same next marker
  props-403      directory properties of "forbidden" names answered 403
"""
import base64
import hashlib
import hmac
import http.server
import re
import socketserver
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate

RECORD = sys.argv[1]
LOCK = threading.Lock()
ACCOUNT = "vudiacct"
KEY = base64.b64decode("dnVkaS1henVyZS1maWxlcy10ZXN0LWtleS0wMTIzNDU2Nzg5")
VERSION = "2019-07-07"
SHARES = {}  # share -> {path: item}; "" is the root directory
NEXT_ID = [100]
STANDARD = ["Content-Encoding", "Content-Language", "Content-Length", "Content-MD5",
            "Content-Type", "Date", "If-Modified-Since", "If-Match", "If-None-Match",
            "If-Unmodified-Since", "Range"]
ATTRIBUTES = ["ReadOnly", "Hidden", "System", "None", "Directory", "Archive", "Temporary",
              "Offline", "NotContentIndexed", "NoScrubData"]


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S.0000000Z", time.gmtime(seconds))


def parse_time(text, default):
    if text in ("now", None):
        return int(time.time())
    if text == "preserve":
        return default
    return int(time.mktime(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone)


def new_item(kind, size=0, parent=None):
    NEXT_ID[0] += 1
    now = int(time.time())
    return {"kind": kind, "data": bytearray(size), "ranges": [], "id": NEXT_ID[0],
            "parent": parent, "lwt": now, "ctime": now, "mtime": now,
            "attrs": "Directory" if kind == "dir" else "Archive"}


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

    def error(self, status, code):
        return self.reply(status, ("<Error><Code>%s</Code></Error>" % code).encode())

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        with LOCK:
            with open(RECORD, "a") as record:
                record.write("%s %s\n" % (self.command, self.path))
        if self.headers.get("x-ms-version") != VERSION or not self.signature_holds(url, body):
            return self.error(403, "AuthenticationFailed")
        pieces = url.path.split("/", 3)
        if len(pieces) < 3 or pieces[1] != ACCOUNT:
            return self.error(404, "ResourceNotFound")
        share = pieces[2]
        path = urllib.parse.unquote(pieces[3]) if len(pieces) > 3 else ""
        path = path.strip("/")
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query,
                                                           keep_blank_values=True).items()}
        with LOCK:
            items = SHARES.setdefault(share, {"": new_item("dir")})
            return self.serve(share, items, path, query, body)

    def signature_holds(self, url, body):
        """The Shared Key string as the service's documentation describes it."""
        found = re.match(r"SharedKey %s:(.+)$" % ACCOUNT, self.headers.get("Authorization", ""))
        if not found:
            return False
        lines = [self.command]
        for name in STANDARD:
            value = self.headers.get(name, "")
            if name == "Content-Length" and value == "0":
                value = ""
            lines.append(value)
        canonical = sorted((k.lower(), " ".join(v.split())) for k, v in self.headers.items()
                           if k.lower().startswith("x-ms-"))
        text = "\n".join(lines) + "\n"
        text += "".join("%s:%s\n" % pair for pair in canonical)
        text += "/" + ACCOUNT + url.path
        params = {}
        for name, value in urllib.parse.parse_qsl(url.query, keep_blank_values=True):
            params.setdefault(name.lower(), []).append(value)
        for name in sorted(params):
            text += "\n%s:%s" % (name, ",".join(sorted(params[name])))
        expected = base64.b64encode(hmac.new(KEY, text.encode(), hashlib.sha256).digest())
        return hmac.compare_digest(expected.decode(), found.group(1))

    def headers_of(self, item):
        headers = {"ETag": '"0x%X"' % (hash(bytes(item["data"])) & 0xFFFFFFFF),
                   "Last-Modified": formatdate(item["mtime"], usegmt=True),
                   "x-ms-file-id": str(item["id"]),
                   "x-ms-file-parent-id": str(item["parent"] or 0),
                   "x-ms-file-attributes": item["attrs"],
                   "x-ms-file-last-write-time": iso(item["lwt"]),
                   "x-ms-file-creation-time": iso(item["ctime"])}
        return headers

    def serve(self, share, items, path, query, body):
        method = self.command
        item = items.get(path)
        parent = items.get(path.rsplit("/", 1)[0] if "/" in path else "")
        is_dir = query.get("restype") == "directory"
        if method == "GET" and query.get("comp") == "list":
            return self.list(share, items, path, query)
        if method == "PUT" and query.get("comp") == "range":
            if item is None or item["kind"] != "file":
                return self.error(404, "ResourceNotFound")
            wanted = re.match(r"bytes=(\d+)-(\d+)$", self.headers.get("Range", ""))
            if not wanted or self.headers.get("x-ms-write") != "update":
                return self.error(400, "InvalidHeaderValue")
            first, last = int(wanted.group(1)), int(wanted.group(2))
            if last >= len(item["data"]) or last - first + 1 != len(body):
                return self.error(416, "InvalidRange")
            item["data"][first:last + 1] = body
            item["ranges"].append((first, last))
            item["mtime"] = int(time.time())
            return self.reply(201)
        if method == "PUT" and query.get("comp") == "properties":
            if item is None or (item["kind"] == "dir") != is_dir:
                return self.error(404, "ResourceNotFound")
            size = self.headers.get("x-ms-content-length")
            if size is not None:
                del item["data"][int(size):]
                item["data"].extend(bytearray(int(size) - len(item["data"])))
            item["lwt"] = parse_time(self.headers.get("x-ms-file-last-write-time"), item["lwt"])
            item["ctime"] = parse_time(self.headers.get("x-ms-file-creation-time"), item["ctime"])
            attrs = self.headers.get("x-ms-file-attributes", "preserve")
            if attrs != "preserve":
                names = [piece.strip() for piece in attrs.split("|")]
                if any(name not in ATTRIBUTES for name in names):
                    return self.error(400, "InvalidHeaderValue")
                item["attrs"] = " | ".join(names)
            return self.reply(200)
        if method == "PUT" and self.headers.get("x-ms-copy-source"):
            source = urllib.parse.urlsplit(self.headers["x-ms-copy-source"]).path.split("/", 3)
            if len(source) < 4 or source[1] != ACCOUNT or source[2] != share:
                return self.error(400, "InvalidHeaderValue")
            original = items.get(urllib.parse.unquote(source[3]))
            if original is None or original["kind"] != "file" or parent is None:
                return self.error(404, "ResourceNotFound")
            copy = new_item("file", 0, parent["id"])
            copy["data"] = bytearray(original["data"])
            items[path] = copy
            headers = self.headers_of(copy)
            headers["x-ms-copy-status"] = "success"
            return self.reply(202, headers=headers)
        if method == "PUT":
            if parent is None or parent["kind"] != "dir":
                return self.error(404, "ParentNotFound")
            if item is not None:
                return self.error(409, "ResourceAlreadyExists")
            if is_dir:
                created = new_item("dir", 0, parent["id"])
            elif self.headers.get("x-ms-type") == "file":
                created = new_item("file", int(self.headers.get("x-ms-content-length", "-1")),
                                   parent["id"])
            else:
                return self.error(400, "MissingRequiredHeader")
            created["lwt"] = parse_time(self.headers.get("x-ms-file-last-write-time"), 0)
            created["ctime"] = parse_time(self.headers.get("x-ms-file-creation-time"), 0)
            items[path] = created
            return self.reply(201, headers=self.headers_of(created))
        if item is None or (item["kind"] == "dir") != is_dir:
            return self.error(404, "ResourceNotFound")
        if method == "HEAD" and share == "props-403" and path.endswith("forbidden"):
            return self.error(403, "AuthorizationFailure")
        if method == "DELETE":
            if "ReadOnly" in item["attrs"]:
                return self.error(409, "ReadOnlyAttribute")
            if is_dir and any(p.startswith(path + "/") for p in items if p):
                return self.error(409, "DirectoryNotEmpty")
            del items[path]
            return self.reply(202)
        if method == "GET" and query.get("comp") == "rangelist":
            out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Ranges>"
            for first, last in sorted(item["ranges"]):
                out += "<Range><Start>%d</Start><End>%d</End></Range>" % (first, last)
            return self.reply(200, (out + "</Ranges>").encode())
        if method in ("GET", "HEAD"):
            data = bytes(item["data"])
            wanted = re.match(r"bytes=(\d+)-(\d+)$", self.headers.get("Range", ""))
            if wanted and method == "GET":
                data = data[int(wanted.group(1)):int(wanted.group(2)) + 1]
                return self.reply(206, data, self.headers_of(item), "application/octet-stream")
            return self.reply(200, data if not is_dir else b"", self.headers_of(item),
                              "application/octet-stream")
        return self.error(405, "UnsupportedHttpVerb")

    def list(self, share, items, path, query):
        if path not in items or items[path]["kind"] != "dir":
            return self.error(404, "ResourceNotFound")
        if share == "malformed-xml":
            return self.reply(200, b"<EnumerationResults><Entries><File>")
        if share == "repeat-marker":
            return self.reply(200, b"<EnumerationResults><Entries><File><Name>a</Name>"
                                   b"</File></Entries><NextMarker>m1</NextMarker>"
                                   b"</EnumerationResults>")
        prefix = query.get("prefix", "")
        marker = query.get("marker", "")
        page = int(query.get("maxresults", "5000"))
        if share == "pages":
            page = min(page, 2)
        base = path + "/" if path else ""
        names = sorted(p[len(base):] for p in items
                       if p and p.startswith(base) and "/" not in p[len(base):])
        names = [n for n in names if n.startswith(prefix) and n > marker]
        shown, rest = names[:page], names[page:]
        out = ("<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults "
               "ServiceEndpoint=\"http://x/\" ShareName=\"%s\" DirectoryPath=\"%s\"><Entries>"
               % (share, esc(path)))
        for name in shown:
            item = items[base + name]
            if item["kind"] == "dir":
                out += "<Directory><Name>%s</Name><Properties /></Directory>" % esc(name)
            else:
                out += ("<File><Name>%s</Name><Properties><Content-Length>%d</Content-Length>"
                        "</Properties></File>" % (esc(name), len(item["data"])))
        out += "</Entries><NextMarker>%s</NextMarker></EnumerationResults>" % (
            esc(shown[-1]) if rest else "")
        return self.reply(200, out.encode())

    do_GET = do_PUT = do_DELETE = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
