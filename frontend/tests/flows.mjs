// Drives the sign-in pages and the demo application in Chromium through one
// scenario, named as the first argument, against a running service behind
// nginx. The browser tests (tests/frontend/) start both and pass:
//   LK_BASE           the front-end origin, e.g. http://127.0.0.1:28801
//   LK_ENTRANCE       a second way in whose requests reach nginx from 127.0.0.2
//   LK_EMAIL, LK_PASSWORD, LK_NAME   the test user and the name it shows
//   LK_DEMO_CLIENT    the untrusted public client the demo signs in as
//   LK_DEMO_NAME      its display name
//   LK_TRUSTED_CLIENT a trusted public client with the demo as redirect address
//   LK_TRUSTED_NAME   its display name
//   LK_SECOND_CLIENT, LK_SECOND_NAME  the trusted client of the second demo (/demo2/)
//   LK_USER_ID        the test user's id (the sub of its ID tokens)
//   LK_REDIS_URL      the service's Redis database (to let sessions expire)
//   LK_SERVICE_PID    the service process (to take it away)
//   LK_MAIL_SPOOL     where the test's mail server writes what it receives (N.eml)
//   LK_CHROMIUM       the browser (default /usr/bin/chromium)
//   LK_SCREENSHOTS    when set, a folder for screenshots of each page at
//                     desktop and phone width
// Exits 0 when every check held; otherwise prints what failed and exits 1.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

const env = process.env;
const base = env.LK_BASE;
const user = { email: env.LK_EMAIL, password: env.LK_PASSWORD, name: env.LK_NAME };
const demo = { id: env.LK_DEMO_CLIENT, name: env.LK_DEMO_NAME };
const trusted = { id: env.LK_TRUSTED_CLIENT, name: env.LK_TRUSTED_NAME };
const second = { id: env.LK_SECOND_CLIENT, name: env.LK_SECOND_NAME };
const WRONG = 'not-the-password';
const STEP_TIMEOUT = 30_000; // generous: a loaded two-core machine, a sanitizer build

const VIEWPORTS = {
  desktop: { width: 1280, height: 800 },
  phone: { width: 390, height: 844 },
};

// What the page did that a check later looks at: every request address,
// console message and uncaught error, and the secrets it must never show.
class Watch {
  constructor(page) {
    this.urls = [];
    this.console = [];
    this.errors = [];
    this.secrets = [user.password, WRONG];
    page.on('request', (r) => this.urls.push(r.url()));
    page.on('console', (m) => this.console.push(m.text()));
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('response', async (r) => {
      const url = new URL(r.url());
      if (!['/oauth/session/login', '/oauth/session/attach', '/oauth/session/continue', '/oauth/token'].includes(url.pathname)) return;
      try {
        const json = await r.json();
        for (const key of ['approval_token', 'access_token', 'refresh_token']) {
          if (typeof json?.[key] === 'string') this.secrets.push(json[key]);
        }
      } catch {
        // not JSON: nothing to remember
      }
    });
  }

  // No secret in any address, console line or stored value, no script
  // error, and nothing stored but what the demo keeps for a sign-in that has
  // not come back (the pages share the origin).
  async check(page) {
    const stored = await page.evaluate(() => [localStorage, sessionStorage].map((s) => Object.entries(s)));
    assert.deepEqual(stored[0], [], 'something was left in localStorage');
    for (const [key] of stored[1]) assert.equal(key, 'latchkey-demo-pending', 'something was left in sessionStorage');
    const values = stored[1].map(([, v]) => v);
    for (const secret of this.secrets) {
      for (const url of this.urls) assert.ok(!url.includes(secret), `a secret appeared in the address ${url}`);
      for (const line of this.console) assert.ok(!line.includes(secret), `a secret appeared on the console: ${line}`);
      for (const v of values) assert.ok(!v.includes(secret), 'a secret was stored');
    }
    assert.deepEqual(this.errors, [], 'the page threw');
  }
}

async function shot(page, name) {
  if (!env.LK_SCREENSHOTS) return;
  mkdirSync(env.LK_SCREENSHOTS, { recursive: true });
  const before = page.viewportSize();
  for (const [kind, size] of Object.entries(VIEWPORTS)) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(env.LK_SCREENSHOTS, `${name}-${kind}.png`), fullPage: true });
  }
  await page.setViewportSize(before);
}

const visible = (locator) => locator.waitFor({ state: 'visible', timeout: STEP_TIMEOUT });

// The demo's address for a client (the second demo for its own).
function demoAddress(client) {
  const query = client === demo || client === second ? '' : `?client_id=${encodeURIComponent(client.id)}`;
  return `${base}/${client === second ? 'demo2' : 'demo'}/${query}`;
}

// Opens the demo (the second one for its client) and follows its sign-in
// button to the sign-in page.
async function startAtDemo(page, client) {
  await page.goto(demoAddress(client));
  await page.getByRole('button', { name: 'Sign in with Latchkey' }).click();
  await page.waitForURL((u) => u.pathname === '/oauth' && u.searchParams.has('session'), { timeout: STEP_TIMEOUT });
  await visible(page.getByRole('heading', { name: 'Sign in', exact: true }));
  assert.equal(await page.locator('#view-signin .lead .app-name').textContent(), client.name);
}

// Opens the demo for a client the browser's session needs consent for: the
// consent page with who is signed in.
async function startAtDemoSignedIn(page, client) {
  await page.goto(demoAddress(client));
  await page.getByRole('button', { name: 'Sign in with Latchkey' }).click();
  await visible(page.getByRole('heading', { name: `Allow ${client.name} to use your account?` }));
  assert.equal(await page.locator('#consent-email').textContent(), user.email);
}

async function submitSignIn(page, email, password) {
  await page.getByLabel('E-mail address').fill(email);
  await page.getByLabel('Password').fill(password);
  await page.getByLabel('Password').press('Enter');
}

function alertOf(page, id) {
  return page.locator(`#${id}[role="alert"]`);
}

// A wrong password: the message, an empty password field that has the focus.
async function expectWrongPassword(page, extra) {
  const alert = alertOf(page, 'signin-error');
  await visible(alert);
  await page.waitForFunction(() => document.activeElement?.id === 'password', null, { timeout: STEP_TIMEOUT });
  const text = await alert.textContent();
  assert.match(text, /The e-mail address or the password is not right/);
  if (extra) assert.match(text, extra);
  assert.equal(await page.getByLabel('Password').inputValue(), '');
}

// The demo has signed in and shows what /api/v1/me answered.
async function expectProfile(page, meResponse) {
  const me = await (await meResponse).json();
  assert.equal(me.email, user.email);
  await visible(page.getByRole('heading', { name: `Hello, ${user.name}` }));
  assert.equal(await page.locator('#profile-email').textContent(), me.email);
  assert.equal(await page.locator('#profile-name').textContent(), `${me.first_name} ${me.second_name}`);
  assert.equal(await page.locator('#profile-id').textContent(), me.id);
  assert.equal(new URL(page.url()).search.includes('code='), false, 'the code stayed in the address');
  assert.equal(await page.evaluate(() => sessionStorage.length), 0, 'the PKCE verifier was kept');
}

function profileResponse(page) {
  return page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/me' && r.status() === 200,
    { timeout: STEP_TIMEOUT });
}

async function signOut(page) {
  const revoked = page.waitForResponse((r) => new URL(r.url()).pathname === '/oauth/revoke', { timeout: STEP_TIMEOUT });
  await page.getByRole('button', { name: 'Sign out' }).click();
  assert.equal((await revoked).status(), 200);
  await visible(page.getByText('You are signed out'));
}

function calls(watch, pathname) {
  return watch.urls.filter((u) => new URL(u).pathname === pathname).length;
}

function approvals(watch) {
  return calls(watch, '/oauth/session/approve');
}

// The demo's sign-in button for a client whose sign-in the browser's session
// makes without any page: straight back to the demo, signed in.
async function signInWithoutAPage(page, client) {
  await page.goto(demoAddress(client));
  const me = profileResponse(page);
  await page.getByRole('button', { name: 'Sign in with Latchkey' }).click();
  await expectProfile(page, me);
}

// A session made by the service for the trusted client, without a browser.
async function newSessionToken() {
  const verifier = 'v'.repeat(50);
  const { createHash } = await import('node:crypto');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  const query = new URLSearchParams({
    response_type: 'code',
    client_id: trusted.id,
    redirect_uri: `${base}/demo/`,
    scope: 'profile:read',
    code_challenge: challenge,
    code_challenge_method: 'S256',
  });
  const res = await fetch(`${base}/oauth/authorize?${query}`, { redirect: 'manual' });
  assert.equal(res.status, 302);
  return new URL(res.headers.get('Location')).searchParams.get('session');
}

// The first address in the newest mail for to that starts with prefix, read
// from the mail server's folder (its text part, quoted-printable decoded).
async function linkFromMail(to, prefix, count) {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    const files = readdirSync(env.LK_MAIL_SPOOL).filter((f) => f.endsWith('.eml')).sort();
    if (files.length >= count) {
      const raw = readFileSync(join(env.LK_MAIL_SPOOL, files[count - 1]), 'latin1');
      assert.match(raw, new RegExp(`X-Envelope-To: ${to}`));
      const decoded = raw.replace(/=\r\n/g, '').replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
      const at = decoded.indexOf(prefix);
      assert.notEqual(at, -1, 'no link in the mail');
      return decoded.slice(at).match(/^[^\s"<>]+/)[0];
    }
    if (Date.now() > deadline) throw new Error('no mail arrived');
    await new Promise((r) => setTimeout(r, 100));
  }
}

// --- second factors ---


// A virtual authenticator of the platform kind, which keeps discoverable
// passkeys, verifies its user and answers at once.
async function addAuthenticator(cdp) {
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', { options: {
    protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true,
    automaticPresenceSimulation: true } });
  return authenticatorId;
}

// Signs in to the account page with the password.
async function openAccountPage(page) {
  await page.goto(`${base}/account`);
  await visible(page.getByRole('heading', { name: 'Sign in', exact: true }));
  await submitSignIn(page, user.email, user.password);
  await page.waitForURL(`${base}/account`, { timeout: STEP_TIMEOUT });
  await visible(page.getByRole('heading', { name: 'Your account', exact: true }));
}

// Adds a passkey on the account page with the browser's authenticator.
async function addPasskeyOnAccountPage(page, name) {
  await page.getByLabel('Name of a new passkey').fill(name);
  await page.getByRole('button', { name: 'Add a passkey' }).click();
  await visible(page.getByText(`The passkey ${name} was added.`));
  await visible(page.locator('#passkeys-list li', { hasText: name }));
}

// The demo's table of the ID token's claims.
async function idTokenClaims(page) {
  await visible(page.getByRole('heading', { name: 'Who the ID token says you are' }));
  return Object.fromEntries(await page.locator('#identity-claims tr').evaluateAll(
    (rows) => rows.map((r) => [r.querySelector('th').textContent, r.querySelector('td').textContent])));
}

function oathtool(secret, atSeconds) {
  return execFileSync('oathtool', ['--totp', '-b', '-N', `@${atSeconds}`, secret]).toString().trim();
}

// A token of the demo (an untrusted client) for the user, by the flow's
// calls without a browser: the user allows the demo, which stands as a
// consent.
async function demoToken() {
  const verifier = 'w'.repeat(50);
  const { createHash } = await import('node:crypto');
  const query = new URLSearchParams({
    response_type: 'code', client_id: demo.id, redirect_uri: `${base}/demo/`, scope: 'profile:read',
    code_challenge: createHash('sha256').update(verifier).digest('base64url'), code_challenge_method: 'S256',
  });
  const authorize = await fetch(`${base}/oauth/authorize?${query}`, { redirect: 'manual' });
  const session = new URL(authorize.headers.get('Location')).searchParams.get('session');
  const json = async (url, body) => (await fetch(`${base}${url}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  })).json();
  const login = await json('/oauth/session/login', { session, email: user.email, password: user.password });
  const approved = await json('/oauth/session/approve', { session, allow: true, approval_token: login.approval_token });
  const code = new URL(approved.redirect_url).searchParams.get('code');
  const token = await (await fetch(`${base}/oauth/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: `${base}/demo/`,
      code_verifier: verifier, client_id: demo.id }),
  })).json();
  assert.equal(typeof token.access_token, 'string', JSON.stringify(token));
  return token.access_token;
}

async function meStatus(token) {
  return (await fetch(`${base}/api/v1/me`, { headers: { Authorization: `Bearer ${token}` } })).status;
}

const scenarios = {
  async account(page) {
    const token = await demoToken();
    assert.equal(await meStatus(token), 200);
    await page.goto(`${base}/account`);
    await visible(page.getByRole('heading', { name: 'Sign in', exact: true }));
    await submitSignIn(page, user.email, user.password);
    await page.waitForURL(`${base}/account`, { timeout: STEP_TIMEOUT });
    await visible(page.getByRole('heading', { name: 'Your account', exact: true }));
    assert.equal(new URL(page.url()).search, '', 'the code stayed in the address');
    assert.equal(await page.locator('#email-address').textContent(), user.email);
    await shot(page, 'account');

    const app = page.locator('#apps-list li', { hasText: demo.name });
    await visible(app);
    await app.getByRole('button', { name: 'Remove' }).click();
    await visible(page.getByText(`${demo.name} can no longer use your account.`));
    await page.locator('#apps-list li', { hasText: demo.name }).waitFor({ state: 'detached', timeout: STEP_TIMEOUT });
    assert.equal(await meStatus(token), 401);

    const elsewhere = page.locator('#sessions-list li', { hasText: 'Other browser' });
    await visible(elsewhere);
    await elsewhere.getByRole('button', { name: 'Sign out' }).click();
    await visible(page.getByText('That session was signed out.'));
    await page.locator('#sessions-list li', { hasText: 'Other browser' }).waitFor({ state: 'detached', timeout: STEP_TIMEOUT });
  },


  // Forgot password: the link on the sign-in page, the mail, the new
  // password, and a sign-in with it.
  async 'forgot-password'(page) {
    await startAtDemo(page, trusted);
    const forgot = page.getByRole('link', { name: 'Forgot password?' });
    assert.equal(await forgot.getAttribute('href'), '/reset');
    await page.goto(`${base}/reset`);
    await visible(page.getByRole('heading', { name: 'Forgot your password?' }));
    await shot(page, 'reset-ask');
    await page.getByLabel('E-mail address').fill(user.email.toUpperCase());
    await page.getByRole('button', { name: 'Send the link' }).click();
    await visible(page.getByRole('heading', { name: 'Check your mail' }));
    const link = await linkFromMail(user.email, `${base}/reset?token=`, 1);
    await page.goto(link);
    await visible(page.getByRole('heading', { name: 'Choose a new password' }));
    assert.equal(new URL(page.url()).search, '', 'the token stayed in the address');
    await shot(page, 'reset-choose');
    await page.getByLabel('New password', { exact: true }).fill('a brand new password');
    await page.getByRole('button', { name: 'Set the password' }).click();
    await visible(page.getByRole('heading', { name: 'Your password was changed' }));
    // The same link again does nothing.
    await page.goto(link);
    await page.getByLabel('New password', { exact: true }).fill('yet another password');
    await page.getByRole('button', { name: 'Set the password' }).click();
    await visible(page.getByRole('heading', { name: 'This link does not work any more' }));
    await linkFromMail(user.email, 'password', 2);

    await startAtDemo(page, trusted);
    await submitSignIn(page, user.email, user.password);
    await expectWrongPassword(page);
    const me = profileResponse(page);
    await submitSignIn(page, user.email, 'a brand new password');
    await expectProfile(page, me);
  },

  // The device page: the code a device shows, typed in lower case without
  // its dash, the application and what it asks for, and a wrong password;
  // then, once the browser signed in elsewhere, "Continue as" and Allow
  // without the password.
  async device(page) {
    const code = env.LK_USER_CODE;
    assert.match(code, /^[A-Z]{4}-[A-Z]{4}$/);
    const heading = page.getByRole('heading', { name: `Allow ${env.LK_DEVICE_NAME} on your device?` });
    await page.goto(`${base}/device`);
    await page.locator('#user-code').fill(code.replace('-', '').toLowerCase());
    await page.getByRole('button', { name: 'Continue' }).click();
    await visible(heading);
    await visible(page.getByText(code));
    assert.equal(await page.locator('#decide-signed-in').isVisible(), false);
    await page.locator('#email').fill(user.email);
    await page.locator('#password').fill(WRONG);
    await page.getByRole('button', { name: 'Sign in and allow' }).click();
    await visible(page.getByText('Incorrect e-mail or password.'));

    await startAtDemo(page, trusted);
    await submitSignIn(page, user.email, user.password);
    await page.waitForURL(`${base}/demo/?client_id=${trusted.id}`, { timeout: STEP_TIMEOUT });
    await page.goto(`${base}/device?user_code=${code}`);
    await visible(heading);
    await visible(page.getByText(`Continue as ${user.name}`));
    assert.equal(await page.locator('#decide-signed-in .signed-in-email').textContent(), user.email);
    assert.equal(await page.locator('#password').isVisible(), false);
    // Another account brings the password back; the page again goes on
    // with the session.
    await page.getByRole('button', { name: 'Not you? Use another account' }).click();
    await visible(page.locator('#password'));
    await page.reload();
    await visible(page.getByText(`Continue as ${user.name}`));
    await page.getByRole('button', { name: 'Allow', exact: true }).click();
    await visible(page.getByRole('heading', { name: 'Your device is connected' }));
  },

  // A trusted client: no consent page, straight back to the demo.
  async trusted(page, watch) {
    await startAtDemo(page, trusted);
    await shot(page, 'signin');
    const me = profileResponse(page);
    await submitSignIn(page, user.email, user.password);
    await page.waitForURL(`${base}/demo/?client_id=${trusted.id}`, { timeout: STEP_TIMEOUT });
    await expectProfile(page, me);
    assert.equal(approvals(watch), 0);
    await shot(page, 'demo-user');
    await signOut(page);
    await shot(page, 'demo-signed-out');
  },

  async 'consent-allow'(page) {
    await startAtDemo(page, demo);
    await submitSignIn(page, user.email, user.password);
    await visible(page.getByRole('heading', { name: `Allow ${demo.name} to use your account?` }));
    await page.waitForFunction(() => document.activeElement?.id === 'consent-title', null, { timeout: STEP_TIMEOUT });
    assert.equal(await page.locator('#consent-email').textContent(), user.email);
    assert.deepEqual(await page.locator('#consent-scopes li').allTextContents(), [
      'Read your profile: your name, e-mail address and positions',
      'See which applications you have allowed',
    ]);
    await shot(page, 'consent');
    const me = profileResponse(page);
    await page.getByRole('button', { name: 'Allow' }).click();
    await expectProfile(page, me);
    const consents = await page.locator('#consents .item-title').allTextContents();
    assert.deepEqual(consents, [demo.name]);
    assert.match(await page.locator('#positions').textContent(), /Night watch/);
    await signOut(page);
  },

  async 'consent-deny'(page) {
    await startAtDemo(page, demo);
    await submitSignIn(page, user.email, user.password);
    await visible(page.getByRole('heading', { name: `Allow ${demo.name} to use your account?` }));
    await page.keyboard.press('Tab'); // the keyboard reaches both choices
    await page.getByRole('button', { name: 'Deny' }).focus();
    await page.keyboard.press('Enter');
    await visible(page.getByRole('heading', { name: 'Access not given' }));
    await shot(page, 'denied');
    await page.getByRole('link', { name: `Return to ${demo.name}` }).click();
    await visible(page.getByText('You denied the demo access to your account'));
    await shot(page, 'demo-denied');
  },

  // The second sign-in of an allowed client asks nothing.
  async 'standing-consent'(page, watch) {
    await startAtDemo(page, demo);
    await submitSignIn(page, user.email, user.password);
    await page.getByRole('button', { name: 'Allow' }).click();
    await visible(page.getByRole('heading', { name: `Hello, ${user.name}` }));
    await signOut(page);
    assert.equal(approvals(watch), 1);

    // The browser is still signed in to Latchkey: no page at all.
    await signInWithoutAPage(page, demo);
    assert.equal(approvals(watch), 1, 'the consent page was shown again');
    assert.equal(calls(watch, '/oauth/session/login'), 1, 'the password was asked again');
  },

  // Signed in once, an untrusted application asks only for consent, showing
  // who is signed in, and the second demo's first-party client asks nothing.
  async 'single-sign-on'(page, watch) {
    await startAtDemo(page, trusted);
    const first = profileResponse(page);
    await submitSignIn(page, user.email, user.password);
    await expectProfile(page, first);

    await startAtDemoSignedIn(page, demo);
    await visible(page.getByRole('button', { name: 'Not you? Use another account' }));
    await shot(page, 'consent-signed-in');
    const me = profileResponse(page);
    await page.getByRole('button', { name: 'Allow' }).click();
    await expectProfile(page, me);

    await signInWithoutAPage(page, second);
    assert.equal(calls(watch, '/oauth/session/login'), 1, 'the password was asked again');
  },

  // "Not you?" on the consent page: the form for another account, and the
  // browser's sign-in is gone.
  async 'not-you'(page, watch) {
    await startAtDemo(page, trusted);
    const me = profileResponse(page);
    await submitSignIn(page, user.email, user.password);
    await expectProfile(page, me);

    await startAtDemoSignedIn(page, demo);
    await page.getByRole('button', { name: 'Not you? Use another account' }).click();
    await visible(page.getByRole('heading', { name: 'Sign in', exact: true }));
    assert.equal(await page.getByLabel('E-mail address').inputValue(), '');
    assert.equal(calls(watch, '/oauth/session/signout'), 1);
    // A new request asks for the password.
    await startAtDemo(page, trusted);
  },

  // prompt=login asks for the password although the browser is signed in,
  // and login_hint fills in the address.
  async 'prompt-login'(page, watch) {
    await startAtDemo(page, trusted);
    const me = profileResponse(page);
    await submitSignIn(page, user.email, user.password);
    await expectProfile(page, me);

    const { createHash } = await import('node:crypto');
    const query = new URLSearchParams({
      response_type: 'code',
      client_id: demo.id,
      redirect_uri: `${base}/demo/`,
      scope: 'openid profile:read',
      code_challenge: createHash('sha256').update('v'.repeat(50)).digest('base64url'),
      code_challenge_method: 'S256',
      prompt: 'login',
      login_hint: user.email,
    });
    await page.goto(`${base}/oauth/authorize?${query}`);
    await visible(page.getByRole('heading', { name: 'Sign in', exact: true }));
    assert.equal(await page.getByLabel('E-mail address').inputValue(), user.email);
    await page.waitForFunction(() => document.activeElement?.id === 'password', null, { timeout: STEP_TIMEOUT });
    await page.getByLabel('Password').fill(user.password);
    await page.getByLabel('Password').press('Enter');
    await visible(page.getByRole('heading', { name: `Allow ${demo.name} to use your account?` }));
    assert.equal(calls(watch, '/oauth/session/login'), 2);
  },

  // An authorization that cannot go back to its application ends on the
  // error page, never at the address it named.
  async 'error-page'(page, watch) {
    const query = new URLSearchParams({
      client_id: demo.id,
      redirect_uri: 'https://elsewhere.test/cb',
      code_challenge: 'c'.repeat(43),
      scope: 'profile:read',
    });
    await page.goto(`${base}/oauth/authorize?${query}`);
    await visible(page.getByRole('heading', { name: 'Signing in cannot start' }));
    const back = page.getByRole('link', { name: `Back to ${demo.name}` });
    await visible(back);
    assert.equal(await back.getAttribute('href'), `${base}/`);
    assert.ok(!watch.urls.some((u) => u.startsWith('https://elsewhere.test')), 'the unregistered address was opened');
    await shot(page, 'error-page');

    await page.goto(`${base}/oauth/authorize?client_id=nobody&redirect_uri=https://elsewhere.test/cb&code_challenge=${'c'.repeat(43)}`);
    await visible(page.getByRole('heading', { name: 'This application is not registered' }));
    assert.equal(await page.getByRole('link', { name: /Back to/ }).count(), 0);
  },

  async 'wrong-password'(page) {
    await startAtDemo(page, trusted);
    await submitSignIn(page, user.email, WRONG);
    await expectWrongPassword(page);
    await shot(page, 'wrong-password');
    // An empty field is named before anything is sent.
    await page.getByLabel('Password').press('Enter');
    await visible(page.getByText('Enter your password.'));
    const me = profileResponse(page);
    await submitSignIn(page, user.email, user.password);
    await expectProfile(page, me);
  },

  async expired(page) {
    await page.goto(`${base}/oauth?session=${'x'.repeat(32)}`);
    await visible(page.getByRole('heading', { name: 'This sign-in request has expired' }));
    await shot(page, 'expired');

    await page.goto(`${base}/oauth`);
    await visible(page.getByRole('heading', { name: 'No sign-in request' }));
    await shot(page, 'no-session');

    // The session ends while the page is open.
    await startAtDemo(page, demo);
    const redis = ['-u', env.LK_REDIS_URL];
    const keys = execFileSync('redis-cli', [...redis, '--scan', '--pattern', 'oauth_session:*']).toString().split('\n').filter(Boolean);
    assert.equal(keys.length, 1);
    execFileSync('redis-cli', [...redis, 'DEL', ...keys]);
    await submitSignIn(page, user.email, user.password);
    await visible(page.getByRole('heading', { name: 'This sign-in request has expired' }));
    // The application is known by now: the page offers to start again there.
    await visible(page.getByText(`Start again to sign in to ${demo.name}.`));
    await shot(page, 'expired-while-open');
    await page.getByRole('link', { name: 'Start again' }).click();
    await page.waitForURL(`${base}/demo/`, { timeout: STEP_TIMEOUT });
  },

  // Back from the application to a sign-in that finished: no "expired", but
  // the way back; nginx's own error pages look like the sign-in pages.
  async 'back-after-sign-in'(page) {
    await startAtDemo(page, trusted);
    const me = profileResponse(page);
    await submitSignIn(page, user.email, user.password);
    await expectProfile(page, me);
    await page.goBack();
    await visible(page.getByRole('heading', { name: 'You are signed in' }));
    const back = page.getByRole('link', { name: `Return to ${trusted.name}` });
    assert.equal(await back.getAttribute('href'), `${base}/`);
    await shot(page, 'finished');
    // A reload of that entry says the same.
    await page.reload();
    await visible(page.getByRole('heading', { name: 'You are signed in' }));
    await back.click();
    await page.waitForURL(`${base}/demo/`, { timeout: STEP_TIMEOUT });

    const missing = await page.goto(`${base}/no/such/page`);
    assert.equal(missing.status(), 404);
    await visible(page.getByRole('heading', { name: 'Page not found' }));
    assert.equal(await page.locator('main.card').evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(255, 255, 255)');
    await shot(page, 'not-found');
  },

  async unreachable(page) {
    await startAtDemo(page, demo);
    process.kill(Number(env.LK_SERVICE_PID), 'SIGKILL');
    await submitSignIn(page, user.email, user.password);
    const alert = alertOf(page, 'signin-error');
    await visible(alert);
    assert.match(await alert.textContent(), /cannot be reached/);
    await shot(page, 'unreachable');
    await page.reload();
    await visible(page.getByRole('heading', { name: 'Sign-in is not available' }));
    await visible(page.getByRole('button', { name: 'Try again' }));
    await shot(page, 'unavailable');
    // An address of the service itself now gets nginx's page, in the same look.
    const away = await page.goto(`${base}/oauth/authorize?client_id=${demo.id}`);
    assert.equal(away.status(), 502);
    await visible(page.getByRole('heading', { name: 'Sign-in is not available' }));
    await visible(page.getByText('Wait a moment, then reload this page.'));
    await shot(page, 'unavailable-service');
  },

  // An OpenID sign-in: the demo shows the claims of the ID token it checked.
  async 'openid-demo'(page) {
    await startAtDemo(page, trusted);
    const me = profileResponse(page);
    await submitSignIn(page, user.email, user.password);
    await expectProfile(page, me);
    await visible(page.getByRole('heading', { name: 'Who the ID token says you are' }));
    const claims = Object.fromEntries(await page.locator('#identity-claims tr').evaluateAll(
      (rows) => rows.map((r) => [r.querySelector('th').textContent, r.querySelector('td').textContent])));
    assert.equal(claims.iss, base);
    assert.equal(claims.aud, trusted.id);
    assert.equal(claims.sub, env.LK_USER_ID);
    assert.equal(claims.email, user.email);
    assert.equal(claims.name, user.name);
    assert.match(claims.nonce, /^[A-Za-z0-9_-]{22}$/);
    assert.match(await page.locator('#identity-checked').textContent(), /RS256 signature against the published key/);
    await shot(page, 'demo-openid');
  },

  // Passkeys on the front-end's origin: two registered (a second
  // authenticator), then "Sign in with a passkey" with no e-mail and no
  // password; a cloned credential whose counter lags is refused.
  async passkeys(page) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    await openAccountPage(page);
    const laptop = await addAuthenticator(cdp);
    await addPasskeyOnAccountPage(page, 'Laptop');
    // The first factor's recovery codes, shown this once.
    assert.equal(await page.locator('#codes-shown li').count(), 10);
    await shot(page, 'account-passkey');
    const [kept] = (await cdp.send('WebAuthn.getCredentials', { authenticatorId: laptop })).credentials;
    assert.ok(kept, 'the first authenticator holds no credential');
    await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: laptop });
    const phone = await addAuthenticator(cdp);
    await addPasskeyOnAccountPage(page, 'Phone');
    await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: phone });
    assert.deepEqual(await page.locator('#passkeys-list li span').allTextContents(), ['Laptop', 'Phone']);

    // Signed out (the browser forgets its sign-in session), then back in
    // with the laptop's passkey alone.
    await page.context().clearCookies();

    // The laptop's passkey alone signs in; the relying party learns how.
    const original = await addAuthenticator(cdp);
    await cdp.send('WebAuthn.addCredential', { authenticatorId: original, credential: { ...kept, signCount: 5 } });
    await startAtDemo(page, trusted);
    await shot(page, 'signin-passkey');
    await page.getByRole('button', { name: 'Sign in with a passkey' }).click();
    const claims = await idTokenClaims(page);
    assert.equal(claims.sub, env.LK_USER_ID);
    assert.equal(claims.amr, '["hwk","user"]');
    await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: original });

    // A copy of the key with a counter behind the service's is a clone
    // (tried from a browser that the passkey's sign-in left signed in to
    // nothing).
    await page.context().clearCookies();
    const clone = await addAuthenticator(cdp);
    await cdp.send('WebAuthn.addCredential', { authenticatorId: clone, credential: { ...kept, signCount: 1 } });
    await startAtDemo(page, trusted);
    await page.getByRole('button', { name: 'Sign in with a passkey' }).click();
    const alert = alertOf(page, 'signin-error');
    await visible(alert);
    assert.match(await alert.textContent(), /This passkey was not accepted/);
  },

  // An authenticator app: after the password the page asks for its code; a
  // wrong one is said, the right one (from oathtool) signs in with amr
  // pwd, otp and mfa.
  async 'authenticator-app'(page) {
    await openAccountPage(page);
    await page.getByRole('button', { name: 'Set up an authenticator app' }).click();
    await visible(page.locator('#totp-qr svg'));
    const secret = await page.locator('#totp-secret').textContent();
    const now = Math.floor(Date.now() / 1000);
    await page.getByLabel('Code from the app').fill(oathtool(secret, now));
    await page.getByRole('button', { name: 'Turn on' }).click();
    await visible(page.getByText('The authenticator app is on.'));
    assert.equal(await page.locator('#codes-shown li').count(), 10);
    await shot(page, 'account-authenticator-app');
    await page.context().clearCookies();

    await startAtDemo(page, trusted);
    await submitSignIn(page, user.email, user.password);
    await visible(page.getByRole('heading', { name: 'Confirm it is you' }));
    await page.getByLabel('Code', { exact: true }).fill('000000');
    await page.getByLabel('Code', { exact: true }).press('Enter');
    const alert = alertOf(page, 'second-error');
    await visible(alert);
    assert.match(await alert.textContent(), /That code is not right/);
    await shot(page, 'second-factor');
    // The code of the next step: the current one was spent by the enrolment.
    await page.getByLabel('Code', { exact: true }).fill(oathtool(secret, now + 30));
    await page.getByLabel('Code', { exact: true }).press('Enter');
    const claims = await idTokenClaims(page);
    assert.equal(claims.amr, '["pwd","otp","mfa"]');
  },

  // The policy asks for a second factor: the sign-in page enrols an
  // authenticator app (its QR code, then its first code), shows the ten
  // recovery codes once, and signs in; a later sign-in takes a recovery code.
  async 'enrol-at-sign-in'(page) {
    await startAtDemo(page, trusted);
    await submitSignIn(page, user.email, user.password);
    await visible(page.getByRole('heading', { name: 'Confirm it is you' }));
    await visible(page.locator('#enrol-qr svg'));
    await shot(page, 'enrol-at-sign-in');
    const secret = await page.locator('#enrol-secret').textContent();
    await page.getByLabel('Code', { exact: true }).fill(oathtool(secret, Math.floor(Date.now() / 1000)));
    await page.getByLabel('Code', { exact: true }).press('Enter');
    await visible(page.getByRole('heading', { name: 'Keep your recovery codes' }));
    const codes = await page.locator('#codes-list li').allTextContents();
    assert.equal(codes.length, 10);
    await page.getByRole('button', { name: 'I have kept them' }).click();
    assert.equal((await idTokenClaims(page)).amr, '["pwd","otp","mfa"]');

    await page.context().clearCookies();
    await startAtDemo(page, trusted);
    await submitSignIn(page, user.email, user.password);
    await visible(page.getByRole('heading', { name: 'Confirm it is you' }));
    await page.getByRole('button', { name: 'Use a recovery code' }).click();
    await page.getByLabel('Recovery code', { exact: true }).fill(codes[3].toUpperCase());
    await page.getByLabel('Recovery code', { exact: true }).press('Enter');
    assert.equal((await idTokenClaims(page)).amr, '["pwd","otp","mfa"]');
  },

  // Single sign-on and single sign-out: signed in to the first demo, the
  // second one signs in without the password; signing out of the second
  // through the end-session endpoint signs the browser out of Latchkey, so
  // the first asks for the password again.
  async 'single-sign-out'(page) {
    await startAtDemo(page, trusted);
    let me = profileResponse(page);
    await submitSignIn(page, user.email, user.password);
    await expectProfile(page, me);
    await visible(page.getByRole('heading', { name: 'Who the ID token says you are' }));

    await page.goto(`${base}/demo2/`);
    me = profileResponse(page);
    await page.getByRole('button', { name: 'Sign in with Latchkey' }).click();
    await expectProfile(page, me);
    await shot(page, 'demo2-single-sign-on');

    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL((u) => u.pathname === '/demo2/' && !u.search, { timeout: STEP_TIMEOUT });
    await visible(page.getByText('You are signed out of Latchkey and of this demo.'));
    await shot(page, 'demo2-signed-out');

    await startAtDemo(page, trusted);
  },

  // An end-session request without an ID token: the front-end asks first.
  async 'sign-out-confirmation'(page) {
    await startAtDemo(page, trusted);
    const me = profileResponse(page);
    await submitSignIn(page, user.email, user.password);
    await expectProfile(page, me);
    const query = new URLSearchParams({ client_id: second.id, post_logout_redirect_uri: `${base}/demo2/`, state: 'st' });
    await page.goto(`${base}/oauth/logout?${query}`);
    await visible(page.getByRole('heading', { name: 'Sign out of Latchkey?' }));
    await shot(page, 'sign-out-confirmation');
    await page.getByRole('button', { name: 'Stay signed in' }).click();
    await visible(page.getByRole('heading', { name: 'You are still signed in' }));
    await page.goto(`${base}/oauth/logout?${query}`);
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL((u) => u.pathname === '/demo2/', { timeout: STEP_TIMEOUT });
    await startAtDemo(page, trusted);
  },

  // Ten tries, then sign-in is paused even with the right password.
  async limit(page) {
    await startAtDemo(page, trusted);
    for (let i = 1; i <= 10; i++) {
      await submitSignIn(page, user.email, WRONG);
      let extra;
      if (i === 7) extra = /You can try 3 more times before sign-in is paused for 15 minutes/;
      if (i === 9) extra = /You can try 1 more time before/;
      if (i === 10) extra = /sign-in is now paused for 15 minutes/;
      await expectWrongPassword(page, extra);
      if (i === 10) await shot(page, 'last-try');
    }
    const limited = page.waitForResponse((r) => r.status() === 429, { timeout: STEP_TIMEOUT });
    await submitSignIn(page, user.email, user.password);
    await limited;
    const alert = alertOf(page, 'signin-error');
    await page.waitForFunction(() => document.activeElement?.id === 'signin-error', null, { timeout: STEP_TIMEOUT });
    assert.match(await alert.textContent(), /Too many failed sign-in attempts.*Try again in 15 minutes \(at \d\d?:\d\d( [AP]M)?\)\./);
    await shot(page, 'limit');
  },

  // Guesses at another account from 127.0.0.2 reach that address's limit,
  // which then holds for the user too; sign-in from 127.0.0.1 is not
  // affected, because nginx passes each browser's address on.
  async 'two-addresses'(page) {
    const session = await newSessionToken();
    await page.goto(`${env.LK_ENTRANCE}/oauth?session=${session}`);
    await visible(page.getByRole('heading', { name: 'Sign in', exact: true }));
    for (let i = 1; i <= 10; i++) {
      await submitSignIn(page, `someone-else.${user.email}`, WRONG);
      await expectWrongPassword(page);
    }
    await submitSignIn(page, user.email, user.password);
    await visible(page.getByText('Too many failed sign-in attempts'));

    await startAtDemo(page, trusted);
    const me = profileResponse(page);
    await submitSignIn(page, user.email, user.password);
    await expectProfile(page, me);
  },
};

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario) {
    console.error(`flows: unknown scenario ${name}; known: ${Object.keys(scenarios).join(', ')}`);
    process.exit(2);
  }
  const browser = await chromium.launch({
    executablePath: env.LK_CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  let failed = false;
  try {
    const context = await browser.newContext({ viewport: VIEWPORTS.desktop });
    context.setDefaultTimeout(STEP_TIMEOUT);
    const page = await context.newPage();
    const watch = new Watch(page);
    await scenario(page, watch);
    await watch.check(page);
  } catch (e) {
    failed = true;
    console.error(`flows: ${name} failed: ${e.stack ?? e}`);
  } finally {
    await browser.close();
  }
  if (failed) process.exit(1);
  console.log(`flows: ${name} passed`);
}

await main();
