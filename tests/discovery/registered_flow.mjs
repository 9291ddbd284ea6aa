// A relying party that registers itself with Latchkey through openid-client
// and then signs a user in with the client it got: dynamic registration,
// the code flow with PKCE, state and nonce, and the ID token's claims. The
// sign-in page's part (sign-in and consent) is played by posting to the
// session endpoints. Prints what it saw as one JSON line; exits non-zero when
// the library refuses anything.
//
//   node registered_flow.mjs ISSUER SERVER REDIRECT_URI EMAIL PASSWORD
//
// Requests to the issuer's origin go to SERVER instead.
import { issuerFetch } from './issuer_fetch.mjs';

const client = await import('openid-client');

const [issuerText, serverText, redirectUri, email, password] = process.argv.slice(2);
const issuer = new URL(issuerText);
const server = new URL(serverText);
const { fetcher, toServer } = issuerFetch(issuer, server);

const config = await client.dynamicClientRegistration(
  issuer,
  {
    client_name: 'Registered notes',
    redirect_uris: [redirectUri],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    scope: 'openid email',
    token_endpoint_auth_method: 'client_secret_basic',
    client_uri: 'https://notes.test/',
  },
  client.ClientSecretBasic(),
  { [client.customFetch]: fetcher },
);
config[client.customFetch] = fetcher;
const registered = config.clientMetadata();

const codeVerifier = client.randomPKCECodeVerifier();
const state = client.randomState();
const nonce = client.randomNonce();
const authorize = client.buildAuthorizationUrl(config, {
  redirect_uri: redirectUri,
  scope: 'openid email',
  state,
  nonce,
  code_challenge: await client.calculatePKCECodeChallenge(codeVerifier),
  code_challenge_method: 'S256',
});

const post = async (path, body) => {
  const res = await fetch(new URL(path, server), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  return res.json();
};
const started = await fetch(toServer(authorize), { redirect: 'manual' });
if (started.status !== 302) throw new Error(`authorize answered ${started.status}`);
const session = new URL(started.headers.get('location')).searchParams.get('session');
const page = await (await fetch(new URL(`/oauth/session/${session}`, server))).json();
const { approval_token: approval } = await post('/oauth/session/login', { session, email, password });
if (!approval) throw new Error('a client that registered itself was approved without the user');
const { redirect_url: callback } = await post('/oauth/session/approve', {
  session, allow: true, approval_token: approval,
});

const tokens = await client.authorizationCodeGrant(config, new URL(callback), {
  pkceCodeVerifier: codeVerifier,
  expectedState: state,
  expectedNonce: nonce,
});
const claims = tokens.claims();

console.log(JSON.stringify({
  registered_itself: page.client_registered_itself === true,
  client_name: page.client_name,
  aud_is_client: claims.aud === registered.client_id,
  email: claims.email,
  has_refresh_token: typeof tokens.refresh_token === 'string',
}));
