"""Reference SigV4 signer for the tests: reads a JSON list of requests on standard input and
prints one JSON list of the Authorization headers botocore computes for them."""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(r):
    creds = Credentials(r["access_key"], r["secret_key"], r.get("token") or None)
    body = r.get("body")
    req = AWSRequest(method=r["method"], url=r["url"], data=body.encode() if body else None,
                     headers=r.get("headers", {}))
    cls = S3SigV4Auth if r["service"] == "s3" else SigV4Auth
    auth = cls(creds, r["service"], r["region"])
    when = datetime.datetime.fromtimestamp(r["time"], datetime.timezone.utc).replace(tzinfo=None)
    with mock.patch("botocore.auth.get_current_datetime", return_value=when):
        auth.add_auth(req)
    return req.headers["Authorization"]


print(json.dumps([sign(r) for r in json.load(sys.stdin)]))
