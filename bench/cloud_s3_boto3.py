#!/usr/bin/env python3
"""The reference side of cloud_s3_bench: boto3 doing the same work against the
same s3rver. Usage: cloud_s3_boto3.py <endpoint> <bucket> <big file> <part
bytes> <width> <small count> <small bytes>. Prints four lines of seconds:
"big_put", "big_get", "small_put", "small_get"."""
import concurrent.futures
import os
import sys
import time

import boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config

endpoint, bucket, big, part, width, count, size = sys.argv[1:8]
part, width, count, size = int(part), int(width), int(count), int(size)
client = boto3.client(
    "s3", endpoint_url="http://" + endpoint, aws_access_key_id="S3RVER",
    aws_secret_access_key="S3RVER", region_name="us-east-1",
    config=Config(s3={"addressing_style": "path"}, max_pool_connections=width,
                  retries={"max_attempts": 1}))
transfer = TransferConfig(multipart_threshold=part, multipart_chunksize=part,
                          max_concurrency=width, use_threads=True)

start = time.monotonic()
client.upload_file(big, bucket, "boto3/big.bin", Config=transfer)
print("big_put %f" % (time.monotonic() - start))
start = time.monotonic()
client.download_file(bucket, "boto3/big.bin", big + ".boto3", Config=transfer)
print("big_get %f" % (time.monotonic() - start))
os.unlink(big + ".boto3")

data = bytes((i * 7) % 251 for i in range(size))
with concurrent.futures.ThreadPoolExecutor(width) as pool:
    start = time.monotonic()
    list(pool.map(lambda i: client.put_object(Bucket=bucket, Key="boto3/small/%04d" % i,
                                              Body=data), range(count)))
    print("small_put %f" % (time.monotonic() - start))
    start = time.monotonic()
    got = list(pool.map(lambda i: client.get_object(
        Bucket=bucket, Key="boto3/small/%04d" % i)["Body"].read(), range(count)))
    print("small_get %f" % (time.monotonic() - start))
    if any(len(g) != size for g in got):
        sys.exit("boto3 read short objects")
