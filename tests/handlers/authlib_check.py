#!/usr/bin/python3
"""Validates an ID token the way an Authlib relying party does.

Reads {"jwks", "id_token", "issuer", "client_id", "nonce"} on standard
input, picks the key by the token's kid from the key set, verifies the
signature and validates iss, aud, exp and iat (and nonce when given). Writes
the claims as JSON on standard output; any failure is a non-zero exit.
"""
import json
import sys

from authlib.jose import JsonWebKey, jwt


def main():
    given = json.load(sys.stdin)
    keys = JsonWebKey.import_key_set(given["jwks"])
    options = {
        "iss": {"essential": True, "value": given["issuer"]},
        "aud": {"essential": True, "value": given["client_id"]},
        "exp": {"essential": True},
        "iat": {"essential": True},
        "sub": {"essential": True},
    }
    if given.get("nonce"):
        options["nonce"] = {"essential": True, "value": given["nonce"]}
    claims = jwt.decode(given["id_token"], keys, claims_options=options)
    claims.validate()
    json.dump(dict(claims), sys.stdout)


if __name__ == "__main__":
    main()
