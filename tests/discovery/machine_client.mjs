// A service that calls Latchkey for itself, built on openid-client: discovery,
// the client credentials grant with the client's registered authentication
// method, and introspection of the token it got. Prints what it saw as one
// JSON line; exits non-zero when the library refuses anything.
//
//   node machine_client.mjs ISSUER SERVER METHOD CLIENT_ID CREDENTIAL SCOPE
//
// METHOD is client_secret_basic or client_secret_post (CREDENTIAL the secret)
// or private_key_jwt (CREDENTIAL {"pem": PKCS#8 private key, "kid", "alg"}).
// Requests to the issuer's origin go to SERVER instead.
import { issuerFetch } from './issuer_fetch.mjs';

const client = await import('openid-client');
const { importPKCS8 } = await import('jose');

const [issuerText, serverText, method, clientId, credential, scope] = process.argv.slice(2);
const issuer = new URL(issuerText);
const server = new URL(serverText);
const { fetcher } = issuerFetch(issuer, server);

let auth;
if (method === 'client_secret_basic') {
  auth = client.ClientSecretBasic(credential);
} else if (method === 'client_secret_post') {
  auth = client.ClientSecretPost(credential);
} else if (method === 'private_key_jwt') {
  const { pem, kid, alg } = JSON.parse(credential);
  auth = client.PrivateKeyJwt({ key: await importPKCS8(pem, alg), kid });
} else {
  throw new Error(`unknown method ${method}`);
}

const config = await client.discovery(issuer, clientId, undefined, auth, {
  [client.customFetch]: fetcher,
  algorithm: 'oauth2',
});
config[client.customFetch] = fetcher;

const tokens = await client.clientCredentialsGrant(config, scope ? { scope } : {});
const introspection = await client.tokenIntrospection(config, tokens.access_token);

console.log(JSON.stringify({
  token_type: tokens.token_type,
  scope: tokens.scope ?? null,
  expires_in: tokens.expires_in,
  refresh_token: tokens.refresh_token ?? null,
  active: introspection.active,
  client_id: introspection.client_id,
  sub: introspection.sub,
  introspected_scope: introspection.scope,
}));
