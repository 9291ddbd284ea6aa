#!/usr/bin/env python3
"""Registers a user through the seeded trusted client and runs the
authorization-code flow once; prints the access token on standard output."""
import base64
import hashlib
import json
import os
import secrets
import sys
import urllib.error
import urllib.parse
import urllib.request

base = sys.argv[1]
client_id = os.environ["CLIENT_ID"]
client_secret = os.environ["CLIENT_SECRET"]
redirect_uri = os.environ["CLIENT_REDIRECT_URIS"].split(",")[0]
email = "bench-%s@example.test" % secrets.token_hex(6)
password = "bench-password-1"


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


opener = urllib.request.build_opener(NoRedirect)


def call(method, path, body=None, headers=None):
    req = urllib.request.Request(base + path, data=body, method=method, headers=headers or {})
    try:
        with opener.open(req) as res:
            return res.status, dict(res.headers), res.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


basic = base64.b64encode(("%s:%s" % (client_id, client_secret)).encode()).decode()
status, _, body = call("POST", "/api/v1/auth/register", json.dumps({
    "email": email, "password": password, "first_name": "Bench", "second_name": "User", "sex": "FEMALE",
}).encode(), {"Authorization": "Basic " + basic, "Content-Type": "application/json"})
if status != 201:
    sys.exit("register: %s %s" % (status, body))

verifier = secrets.token_urlsafe(32)
challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
query = urllib.parse.urlencode({"client_id": client_id, "redirect_uri": redirect_uri, "code_challenge": challenge,
                                "code_challenge_method": "S256", "scope": "profile:read"})
status, headers, body = call("GET", "/oauth/authorize?" + query)
if status != 302:
    sys.exit("authorize: %s %s" % (status, body))
session = urllib.parse.parse_qs(urllib.parse.urlparse(headers["Location"]).query)["session"][0]
status, _, body = call("POST", "/oauth/session/login", json.dumps(
    {"session": session, "email": email, "password": password}).encode(), {"Content-Type": "application/json"})
if status != 200:
    sys.exit("login: %s %s" % (status, body))
code = urllib.parse.parse_qs(urllib.parse.urlparse(json.loads(body)["redirect_url"]).query)["code"][0]
status, _, body = call("POST", "/oauth/token", urllib.parse.urlencode({
    "grant_type": "authorization_code", "code": code, "redirect_uri": redirect_uri, "code_verifier": verifier,
    "client_id": client_id, "client_secret": client_secret}).encode(),
    {"Content-Type": "application/x-www-form-urlencoded"})
if status != 200:
    sys.exit("token: %s %s" % (status, body))
print(json.loads(body)["access_token"])
