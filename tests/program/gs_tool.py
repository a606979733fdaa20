#!/usr/bin/env python3
"""Reads an object of the Google storage test server (gs_fake_server.py)
through its XML interface, signed with Signature Version 4 as the
interoperable form asks, for the cloud folder tests: written from the wire
format, not from the system's own requests.

  gs_tool.py <port> <bucket> <key> <out> [DELETE]

Prints the HTTP status and writes the object's bytes (or the reply's body)
to <out>; with DELETE, deletes the object instead of reading it.
"""
import hashlib
import hmac
import http.client
import sys
import time
import urllib.parse

ACCESS_ID, SECRET, PROJECT, REGION = "GOOGFAKE", "GSFAKESECRET", "vudi-project", "nowhere-1"


def main():
    port, bucket, key, out = sys.argv[1:5]
    method = sys.argv[5] if len(sys.argv) > 5 else "GET"
    host = f"{bucket}.localhost:{port}"
    path = "/" + urllib.parse.quote(key, safe="/-_.~")
    stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    day = stamp[:8]
    payload = hashlib.sha256(b"").hexdigest()
    headers = {"host": host, "x-goog-content-sha256": payload, "x-goog-date": stamp,
               "x-goog-project-id": PROJECT}
    names = sorted(headers)
    signed = ";".join(names)
    canonical = "\n".join([method, path, "", "".join(f"{n}:{headers[n]}\n" for n in names),
                           signed, payload])
    scope = f"{day}/{REGION}/s3/aws4_request"
    to_sign = f"AWS4-HMAC-SHA256\n{stamp}\n{scope}\n" + hashlib.sha256(canonical.encode()).hexdigest()
    secret = ("AWS4" + SECRET).encode()
    for part in (day, REGION, "s3", "aws4_request"):
        secret = hmac.new(secret, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(secret, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = (f"AWS4-HMAC-SHA256 Credential={ACCESS_ID}/{scope}, "
                                f"SignedHeaders={signed}, Signature={signature}")
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    connection.request(method, path, headers=headers)
    response = connection.getresponse()
    body = response.read()
    with open(out, "wb") as target:
        target.write(body if response.status == 200 else b"")
    print(response.status)


if __name__ == "__main__":
    main()
