// Signs in through Latchkey as an OpenID Connect relying party built on
// oauth4webapi would: discovery, the code flow with PKCE, state and nonce,
// the ID token's claims and signature against the published key set,
// UserInfo, and a refresh with a new ID token. The sign-in page's part is
// played by posting the credentials to the session endpoint. Prints what it
// saw as one JSON line; exits non-zero when the library refuses anything.
//
//   node oidc_flow.mjs ISSUER SERVER CLIENT_ID CLIENT_SECRET REDIRECT_URI EMAIL PASSWORD
//
// Requests to the issuer's origin go to SERVER instead (the test server's
// loopback address), so the issuer can be the public https address a
// deployment would configure.
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto) globalThis.crypto = webcrypto;
if (!globalThis.CryptoKey) globalThis.CryptoKey = webcrypto.CryptoKey;

const oauth = await import('oauth4webapi');

const [issuerText, serverText, clientId, clientSecret, redirectUri, email, password] = process.argv.slice(2);
const issuer = new URL(issuerText);
const server = new URL(serverText);
const toServer = (url) => {
  const target = new URL(url);
  if (target.origin === issuer.origin) {
    target.protocol = server.protocol;
    target.host = server.host;
  }
  return target;
};
const options = { [oauth.customFetch]: (url, init) => fetch(toServer(url), init) };

const as = await oauth.processDiscoveryResponse(
  issuer, await oauth.discoveryRequest(issuer, { ...options, algorithm: 'oidc' }));
const client = { client_id: clientId };
const clientAuth = oauth.ClientSecretPost(clientSecret);

const codeVerifier = oauth.generateRandomCodeVerifier();
const state = oauth.generateRandomState();
const nonce = oauth.generateRandomNonce();
const authorize = new URL(as.authorization_endpoint);
for (const [k, v] of Object.entries({
  client_id: clientId, redirect_uri: redirectUri, response_type: 'code', scope: 'openid profile email',
  state, nonce, code_challenge: await oauth.calculatePKCECodeChallenge(codeVerifier),
  code_challenge_method: 'S256',
})) authorize.searchParams.set(k, v);

// The browser's part: the authorization endpoint sends it to the sign-in
// page with a session token, and the page signs in.
const started = await fetch(toServer(authorize), { redirect: 'manual' });
if (started.status !== 302) throw new Error(`authorize answered ${started.status}`);
const session = new URL(started.headers.get('location')).searchParams.get('session');
const login = await fetch(new URL('/oauth/session/login', server), {
  method: 'POST',
  headers: { 'content-type': 'application/json' },
  body: JSON.stringify({ session, email, password }),
});
const { redirect_url: callback } = await login.json();

const params = oauth.validateAuthResponse(as, client, new URL(callback), state);
const codeResponse = await oauth.authorizationCodeGrantRequest(
  as, client, clientAuth, params, redirectUri, codeVerifier, options);
const tokens = await oauth.processAuthorizationCodeResponse(as, client, codeResponse, {
  expectedNonce: nonce, requireIdToken: true,
});
await oauth.validateApplicationLevelSignature(as, codeResponse, options);
const claims = oauth.getValidatedIdTokenClaims(tokens);

const info = await oauth.processUserInfoResponse(
  as, client, claims.sub, await oauth.userInfoRequest(as, client, tokens.access_token, options));

const refreshResponse = await oauth.refreshTokenGrantRequest(as, client, clientAuth, tokens.refresh_token, options);
const refreshed = await oauth.processRefreshTokenResponse(as, client, refreshResponse);
await oauth.validateApplicationLevelSignature(as, refreshResponse, options);
const again = oauth.getValidatedIdTokenClaims(refreshed);

console.log(JSON.stringify({
  sub: claims.sub,
  nonce_matched: claims.nonce === nonce,
  email: claims.email,
  userinfo_sub: info.sub,
  userinfo_email: info.email,
  refreshed_sub: again.sub,
  same_auth_time: again.auth_time === claims.auth_time,
  refreshed_nonce: again.nonce ?? null,
}));
