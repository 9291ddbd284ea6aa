// A device without a browser, built on openid-client: discovery, the device
// authorization request, and polling until the user decided. Prints the user
// code as "user_code=…" as soon as it has one, then what it got as one JSON
// line; exits non-zero when the library refuses anything.
//
//   node device_client.mjs ISSUER SERVER CLIENT_ID SCOPE
//
// Requests to the issuer's origin go to SERVER instead.
import { issuerFetch } from './issuer_fetch.mjs';

const client = await import('openid-client');

const [issuerText, serverText, clientId, scope] = process.argv.slice(2);
const issuer = new URL(issuerText);
const server = new URL(serverText);
const { fetcher } = issuerFetch(issuer, server);

const config = await client.discovery(issuer, clientId, undefined, client.None(), {
  [client.customFetch]: fetcher,
  execute: issuer.protocol === 'http:' ? [client.allowInsecureRequests] : [],
});
config[client.customFetch] = fetcher;

const started = await client.initiateDeviceAuthorization(config, { scope });
console.log(`user_code=${started.user_code}`);
const tokens = await client.pollDeviceAuthorizationGrant(config, started);
console.log(JSON.stringify({
  token_type: tokens.token_type,
  scope: tokens.scope ?? null,
  refresh_token: typeof tokens.refresh_token === 'string',
  verification_uri: started.verification_uri,
  complete_has_code: started.verification_uri_complete?.endsWith(started.user_code.replace('-', '%2D')) ||
    started.verification_uri_complete?.endsWith(started.user_code),
}));
