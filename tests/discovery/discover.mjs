// Discovers the authorization server of an issuer with oauth4webapi, the way
// a client application would, and prints what it understood as one JSON
// line; exits non-zero when the library refuses the document.
//
//   node discover.mjs ISSUER SERVER
//
// The library's requests to the issuer's origin go to SERVER instead (the
// test server's loopback address), so the issuer can be the public https
// address a deployment would configure.
import { webcrypto } from 'node:crypto';

// Older Node releases have Web Crypto only as a module, not as a global.
if (!globalThis.crypto) globalThis.crypto = webcrypto;
if (!globalThis.CryptoKey) globalThis.CryptoKey = webcrypto.CryptoKey;

const oauth = await import('oauth4webapi');

const issuer = new URL(process.argv[2]);
const server = new URL(process.argv[3]);
const response = await oauth.discoveryRequest(issuer, {
  algorithm: 'oauth2',
  [oauth.customFetch]: (url, options) => {
    const target = new URL(url);
    if (target.origin === issuer.origin) {
      target.protocol = server.protocol;
      target.host = server.host;
    }
    return fetch(target, options);
  },
});
const as = await oauth.processDiscoveryResponse(issuer, response);
console.log(JSON.stringify({
  issuer: as.issuer,
  authorization_endpoint: as.authorization_endpoint,
  token_endpoint: as.token_endpoint,
  revocation_endpoint: as.revocation_endpoint,
  introspection_endpoint: as.introspection_endpoint,
  code_challenge_methods_supported: as.code_challenge_methods_supported,
  cache_control: response.headers.get('cache-control'),
}));
