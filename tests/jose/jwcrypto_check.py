#!/usr/bin/python3
"""Checks Latchkey's JOSE output with an independent implementation.

Reads {"cases": [{"jwk", "token", "pem"}]} on standard input. For each case
it verifies the token against the public JWK with jwcrypto, computes the
JWK's RFC 7638 thumbprint, and signs a JWT of its own with the private key
(PKCS#8 PEM) for the caller to verify. Writes {"results": [{"claims",
"header", "thumbprint", "token"}]} on standard output.
"""
import json
import sys

from jwcrypto import jwk, jws, jwt


def main():
    cases = json.load(sys.stdin)["cases"]
    results = []
    for case in cases:
        public = jwk.JWK(**case["jwk"])
        checked = jws.JWS()
        checked.deserialize(case["token"])
        checked.verify(public, alg=case["jwk"]["alg"])
        private = jwk.JWK.from_pem(case["pem"].encode())
        own = jwt.JWT(header={"alg": case["jwk"]["alg"], "kid": case["jwk"]["kid"]},
                      claims={"iss": "jwcrypto", "alg": case["jwk"]["alg"]})
        own.make_signed_token(private)
        results.append({
            "claims": json.loads(checked.payload),
            "header": checked.jose_header,
            "thumbprint": public.thumbprint(),
            "token": own.serialize(),
        })
    json.dump({"results": results}, sys.stdout)


if __name__ == "__main__":
    main()
