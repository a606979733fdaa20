#!/usr/bin/env python3
"""Reaches an Azure blob service (azurite) or file share service (the Azure
Files test server) as their documentation describes, signed with the
account's shared key, for the cloud folder tests: written from the wire
format, not from the system's own requests.

  azure_blob_tool.py <endpoint> <account> <key> create <container>
  azure_blob_tool.py <endpoint> <account> <key> get <container> <blob> <out>
  azure_blob_tool.py <endpoint> <account> <key> get-file <share> <path> <out>
  azure_blob_tool.py <endpoint> <account> <key> delete <container> <blob> <out>
  azure_blob_tool.py <endpoint> <account> <key> delete-file <share> <path> <out>

Prints the HTTP status; "get" and "get-file" write the item's bytes to <out>,
"delete" and "delete-file" the reply's body.
"""
import base64
import hashlib
import hmac
import http.client
import sys
import urllib.parse
from email.utils import formatdate


def request(endpoint, account, key, method, path, query, version="2019-12-12"):
    headers = {"x-ms-date": formatdate(usegmt=True), "x-ms-version": version}
    canonical_headers = "".join(f"{name}:{headers[name]}\n" for name in sorted(headers))
    resource = f"/{account}{path}" + "".join(
        f"\n{name}:{value}" for name, value in sorted(query.items()))
    # A zero length is signed as an empty field.
    to_sign = "\n".join([method, "", "", "", "", "", "", "", "", "", "", ""]) + "\n"
    to_sign += canonical_headers + resource
    digest = hmac.new(base64.b64decode(key), to_sign.encode(), hashlib.sha256).digest()
    headers["Authorization"] = f"SharedKey {account}:{base64.b64encode(digest).decode()}"
    if method == "PUT":
        headers["Content-Length"] = "0"
    url = urllib.parse.quote(path) + ("?" + urllib.parse.urlencode(query) if query else "")
    connection = http.client.HTTPConnection(endpoint, timeout=60)
    connection.request(method, url, headers=headers)
    response = connection.getresponse()
    return response.status, response.read()


def main():
    endpoint, account, key, action = sys.argv[1:5]
    if action == "create":
        status, _ = request(endpoint, account, key, "PUT", f"/{account}/{sys.argv[5]}",
                            {"restype": "container"})
    else:
        container, blob, out = sys.argv[5:8]
        version = "2019-07-07" if action.endswith("-file") else "2019-12-12"
        method = "DELETE" if action.startswith("delete") else "GET"
        status, body = request(endpoint, account, key, method, f"/{account}/{container}/{blob}",
                               {}, version)
        with open(out, "wb") as target:
            target.write(body if status == 200 else b"")
    print(status)


if __name__ == "__main__":
    main()
