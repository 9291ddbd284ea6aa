// Checks an ID token in the browser as a relying party must before it
// believes a word of it: the signature with Web Crypto against the key of
// the same kid in the provider's key set, then iss, aud (and azp), nonce and
// exp. Answers the claims, or throws an Error that says which check failed.

function decodePart(part) {
  const text = atob(part.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (part.length % 4)) % 4));
  return Uint8Array.from(text, (c) => c.charCodeAt(0));
}

function jsonPart(part) {
  return JSON.parse(new TextDecoder().decode(decodePart(part)));
}

// How Web Crypto names each algorithm the provider signs with, for the key
// and for the signature.
const ALGORITHMS = {
  RS256: { key: { name: 'RSASSA-PKCS1-v1_5', hash: 'SHA-256' }, verify: { name: 'RSASSA-PKCS1-v1_5' } },
  ES256: { key: { name: 'ECDSA', namedCurve: 'P-256' }, verify: { name: 'ECDSA', hash: 'SHA-256' } },
  EdDSA: { key: { name: 'Ed25519' }, verify: { name: 'Ed25519' } },
};

export async function checkIDToken(idToken, { issuer, jwksURI, clientId, nonce }) {
  const parts = typeof idToken === 'string' ? idToken.split('.') : [];
  if (parts.length !== 3) throw new Error('the ID token is not a signed token');
  const header = jsonPart(parts[0]);
  const claims = jsonPart(parts[1]);
  const algorithm = ALGORITHMS[header.alg];
  if (!algorithm) throw new Error(`the ID token is signed with ${header.alg}, which this demo does not take`);

  const res = await fetch(jwksURI, { cache: 'no-cache' });
  if (!res.ok) throw new Error(`the key set could not be read (status ${res.status})`);
  const jwk = ((await res.json()).keys ?? []).find((k) => k.kid === header.kid);
  if (!jwk) throw new Error(`no published key has the kid ${header.kid}`);
  if (jwk.alg !== header.alg) throw new Error(`the key ${header.kid} is for ${jwk.alg}, not ${header.alg}`);
  let key;
  try {
    key = await crypto.subtle.importKey('jwk', jwk, algorithm.key, false, ['verify']);
  } catch {
    throw new Error(`this browser cannot check ${header.alg} signatures`);
  }
  const signed = new TextEncoder().encode(`${parts[0]}.${parts[1]}`);
  if (!(await crypto.subtle.verify(algorithm.verify, key, decodePart(parts[2]), signed))) {
    throw new Error('the signature does not match the published key');
  }

  if (claims.iss !== issuer) throw new Error(`the token comes from ${claims.iss}, not ${issuer}`);
  const audience = Array.isArray(claims.aud) ? claims.aud : [claims.aud];
  if (!audience.includes(clientId)) throw new Error('the token is meant for another application');
  if (audience.length > 1 && claims.azp !== clientId) throw new Error('the token was issued to another application');
  if (claims.nonce !== nonce) throw new Error('the token does not answer this sign-in (its nonce differs)');
  if (typeof claims.exp !== 'number' || claims.exp * 1000 <= Date.now()) throw new Error('the token has expired');
  return { header, claims };
}
