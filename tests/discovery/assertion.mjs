// Signs a client assertion with npm's jose, independently of the service's
// own JOSE code, and prints it.
//
//   node assertion.mjs PRIVATE_KEY CLAIMS_JSON
//
// PRIVATE_KEY is {"pem": PKCS#8 private key, "kid", "alg"}; the claims are
// signed as given.
import './issuer_fetch.mjs'; // sets up Web Crypto on Node 18

const { SignJWT, importPKCS8 } = await import('jose');

const [keyText, claimsText] = process.argv.slice(2);
const { pem, kid, alg } = JSON.parse(keyText);
const jwt = await new SignJWT(JSON.parse(claimsText))
  .setProtectedHeader({ alg, kid, typ: 'JWT' })
  .sign(await importPKCS8(pem, alg));
console.log(jwt);
