// Signs in through Latchkey as a relying party built on openid-client would:
// discovery, the code flow with PKCE, state and nonce, the ID token's
// signature checked against the published key set (non-repudiation checks)
// and its claims, UserInfo, a refresh with a new ID token, and the address
// that signs the user out (end-session). The sign-in page's part is played
// by posting the credentials to the session endpoint. Prints what it saw as
// one JSON line; exits non-zero when the library refuses anything.
//
//   node openid_client_flow.mjs ISSUER SERVER CLIENT_ID CLIENT_SECRET REDIRECT_URI EMAIL PASSWORD SCOPE
//
// Requests to the issuer's origin go to SERVER instead (the test server's
// loopback address), so the issuer can be the public https address a
// deployment would configure.
import { webcrypto } from 'node:crypto';

// Older Node releases have Web Crypto only as a module, not as a global.
if (!globalThis.crypto) globalThis.crypto = webcrypto;
if (!globalThis.CryptoKey) globalThis.CryptoKey = webcrypto.CryptoKey;

const client = await import('openid-client');

const [issuerText, serverText, clientId, clientSecret, redirectUri, email, password, scope] = process.argv.slice(2);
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

const config = await client.discovery(issuer, clientId, clientSecret, undefined, {
  [client.customFetch]: (url, init) => fetch(toServer(url), init),
});
client.enableNonRepudiationChecks(config);

const codeVerifier = client.randomPKCECodeVerifier();
const state = client.randomState();
const nonce = client.randomNonce();
const authorize = client.buildAuthorizationUrl(config, {
  redirect_uri: redirectUri,
  scope,
  state,
  nonce,
  code_challenge: await client.calculatePKCECodeChallenge(codeVerifier),
  code_challenge_method: 'S256',
});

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

const tokens = await client.authorizationCodeGrant(config, new URL(callback), {
  pkceCodeVerifier: codeVerifier,
  expectedState: state,
  expectedNonce: nonce,
  idTokenExpected: true,
});
const claims = tokens.claims();
const info = await client.fetchUserInfo(config, tokens.access_token, claims.sub);
const refreshed = await client.refreshTokenGrant(config, tokens.refresh_token);
const again = refreshed.claims();

const metadata = config.serverMetadata();
const endSession = metadata.end_session_endpoint
  ? client.buildEndSessionUrl(config, {
    id_token_hint: refreshed.id_token,
    post_logout_redirect_uri: redirectUri,
    state: 'bye',
  }).href
  : null;

console.log(JSON.stringify({
  sub: claims.sub,
  iss: claims.iss,
  nonce_matched: claims.nonce === nonce,
  claims: Object.keys(claims).sort(),
  userinfo: Object.keys(info).sort(),
  userinfo_sub: info.sub,
  refreshed_sub: again.sub,
  same_auth_time: again.auth_time === claims.auth_time,
  refreshed_nonce: again.nonce ?? null,
  end_session: endSession,
}));
