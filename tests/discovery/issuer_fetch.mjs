// The scripts name the service by its public issuer address, while the test
// serves it on a loopback port: requests to the issuer's origin go to the
// server instead. Node 18 needs Web Crypto set up for the libraries first.
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto) globalThis.crypto = webcrypto;
if (!globalThis.CryptoKey) globalThis.CryptoKey = webcrypto.CryptoKey;

// A fetch that sends requests for issuer's origin to server, and the mapping
// itself for addresses handed to a plain fetch.
export function issuerFetch(issuer, server) {
  const toServer = (url) => {
    const target = new URL(url);
    if (target.origin === issuer.origin) {
      target.protocol = server.protocol;
      target.host = server.host;
    }
    return target;
  };
  return { fetcher: (url, init) => fetch(toServer(url), init), toServer };
}
