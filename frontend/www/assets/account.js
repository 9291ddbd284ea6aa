// The account page at /account: a first-party (trusted) public client of
// the service that signs in by the authorization-code flow with PKCE (a
// browser that is signed in already comes straight back) and then shows and
// changes the account through the account API. The access token lives in
// this module's memory only; the PKCE verifier and the state wait in
// sessionStorage during the trip to the sign-in page and are removed when
// the answer arrives. Each part of the page (profile, e-mail, password,
// applications, sessions) is one entry of `parts`, so another part is one
// more entry and one more section.

import { newPasskey, qrCodeElement } from './second_factor.js';

const PENDING_KEY = 'latchkey-account-pending';
const SCOPE = 'profile:read profile:edit profile:consent:read profile:consent:delete';
const $ = (id) => document.getElementById(id);
const clientId = new URLSearchParams(window.location.search).get('client_id') || document.body.dataset.clientId;
const redirectURI = new URL('/account', window.location.href).href;
const LOCALE = (navigator.language || 'en').split('-')[0].toLowerCase();
let accessToken = null;

function base64url(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
const randomText = (size) => base64url(crypto.getRandomValues(new Uint8Array(size)));

async function signIn() {
  const verifier = randomText(32);
  const state = randomText(16);
  sessionStorage.setItem(PENDING_KEY, JSON.stringify({ verifier, state }));
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  const query = new URLSearchParams({
    response_type: 'code', client_id: clientId, redirect_uri: redirectURI, scope: SCOPE, state,
    code_challenge: base64url(new Uint8Array(digest)), code_challenge_method: 'S256',
  });
  window.location.assign(`/oauth/authorize?${query}`);
}

function failed(text) {
  $('working-title').textContent = 'Your account';
  $('working-error').textContent = text;
  $('working-error').hidden = false;
  $('working-retry').hidden = false;
}

async function exchange(params) {
  const text = sessionStorage.getItem(PENDING_KEY);
  sessionStorage.removeItem(PENDING_KEY);
  window.history.replaceState(null, '', '/account');
  const pending = text ? JSON.parse(text) : null;
  if (!pending || params.get('state') !== pending.state || !params.has('code')) {
    return failed('The sign-in did not finish.');
  }
  const res = await fetch('/oauth/token', {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      grant_type: 'authorization_code', code: params.get('code'), redirect_uri: redirectURI,
      code_verifier: pending.verifier, client_id: clientId,
    }),
    cache: 'no-store',
  });
  const json = await res.json().catch(() => null);
  if (res.status !== 200 || typeof json?.access_token !== 'string') return failed('The sign-in did not finish.');
  accessToken = json.access_token;
  await showAll();
}

// One call of the account API; { status, json }.
async function api(method, path, body) {
  const res = await fetch(path, {
    method,
    headers: {
      Authorization: `Bearer ${accessToken}`, 'X-Locale': LOCALE,
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
    cache: 'no-store',
    credentials: 'same-origin',
  });
  return { status: res.status, json: await res.json().catch(() => null) };
}

function say(text, ok) {
  const box = $('account-message');
  box.textContent = text;
  box.className = `message message-${ok ? 'ok' : 'error'}`;
  box.hidden = false;
  box.focus();
}

function outcome(r, okText) {
  if (r.status >= 200 && r.status < 300) return say(okText, true);
  if (r.status === 401) return say('The current password is not right.', false);
  say(r.json?.message ?? 'That did not work.', false);
}

function item(text, buttonText, onClick) {
  const li = document.createElement('li');
  const span = document.createElement('span');
  span.textContent = text;
  li.append(span, ' ');
  if (buttonText) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'button button-secondary';
    b.textContent = buttonText;
    b.addEventListener('click', onClick);
    li.append(b);
  }
  return li;
}

const parts = {
  async profile(me) {
    $('first-name').value = me.first_name;
    $('second-name').value = me.second_name;
  },
  async email(me) {
    $('email-address').textContent = me.email;
    $('email-state').textContent = me.email_verified ? '(confirmed)' : '(not confirmed yet)';
    $('email-resend').hidden = me.email_verified;
  },
  async password() {},
  async applications() {
    const r = await api('GET', '/api/v1/me/consents');
    const list = $('apps-list');
    list.replaceChildren();
    const consents = Array.isArray(r.json) ? r.json : r.json?.data ?? [];
    for (const c of consents) {
      list.append(item(c.client_name, 'Remove', async () => {
        const removed = await api('DELETE', `/api/v1/me/consent/${encodeURIComponent(c.client_id)}`);
        outcome(removed, `${c.client_name} can no longer use your account.`);
        await parts.applications();
      }));
    }
    $('apps-none').hidden = consents.length > 0;
  },
  async factors() {
    const r = await api('GET', '/api/v1/me/second-factor');
    const f = r.json ?? {};
    $('factors-state').textContent = f.enabled
      ? `On: after your password you are asked for it. ${f.recovery_codes_left} recovery codes left.`
      : 'Off: your password alone signs you in.';
    $('totp-start').hidden = f.totp === true;
    $('totp-remove').hidden = f.totp !== true;
    $('codes-new').hidden = f.enabled !== true;
    const list = $('passkeys-list');
    list.replaceChildren();
    for (const p of Array.isArray(f.passkeys) ? f.passkeys : []) {
      list.append(item(p.name, 'Remove', async () => {
        outcome(await api('DELETE', `/api/v1/me/passkeys/${p.id}`), `The passkey ${p.name} was removed.`);
        await parts.factors();
      }));
    }
    $('passkeys-none').hidden = list.children.length > 0;
  },
  async sessions() {
    const r = await api('GET', '/api/v1/me/sessions');
    const list = $('sessions-list');
    list.replaceChildren();
    for (const s of Array.isArray(r.json) ? r.json : []) {
      const when = new Date(s.last_seen_at).toLocaleString();
      const text = `${s.user_agent || 'A browser'} at ${s.address}, last seen ${when}${s.current ? ' (this one)' : ''}`;
      list.append(item(text, s.current ? null : 'Sign out', async () => {
        outcome(await api('DELETE', `/api/v1/me/sessions/${s.id}`), 'That session was signed out.');
        await parts.sessions();
      }));
    }
  },
};

async function showAll() {
  const me = await api('GET', '/api/v1/me');
  if (me.status !== 200) return failed('Your account could not be read.');
  for (const show of Object.values(parts)) await show(me.json);
  $('view-working').hidden = true;
  $('view-account').hidden = false;
  $('account-title').focus();
}

// Recovery codes are shown once, where they were made.
function showCodes(codes) {
  if (!Array.isArray(codes) || codes.length === 0) return;
  $('codes-shown').replaceChildren(...codes.map((code) => {
    const li = document.createElement('li');
    li.textContent = code;
    return li;
  }));
  $('codes-box').hidden = false;
}

function wireFactors() {
  $('totp-start').addEventListener('click', async () => {
    const r = await api('POST', '/api/v1/me/second-factor/totp');
    if (r.status !== 200) return outcome(r, '');
    const image = qrCodeElement(r.json.qr_code);
    $('totp-qr').replaceChildren(...(image === null ? [] : [image]));
    $('totp-secret').textContent = r.json.secret;
    $('totp-enrol').hidden = false;
    $('totp-code').focus();
  });
  $('totp-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const r = await api('POST', '/api/v1/me/second-factor/totp/confirm', { code: $('totp-code').value.trim() });
    $('totp-code').value = '';
    outcome(r, 'The authenticator app is on.');
    if (r.status !== 200) return;
    $('totp-enrol').hidden = true;
    showCodes(r.json?.recovery_codes);
    await parts.factors();
  });
  $('totp-remove').addEventListener('click', async () => {
    outcome(await api('DELETE', '/api/v1/me/second-factor/totp'), 'The authenticator app was removed.');
    await parts.factors();
  });
  $('passkey-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const name = $('passkey-name').value.trim() || 'Passkey';
    const options = await api('POST', '/api/v1/me/passkeys/options');
    if (options.status !== 200) return outcome(options, '');
    const made = await newPasskey(options.json);
    if (made === null) return say('No passkey was made.', false);
    const r = await api('POST', '/api/v1/me/passkeys', { name, ...made });
    outcome(r, `The passkey ${name} was added.`);
    if (r.status !== 201) return;
    $('passkey-name').value = '';
    showCodes(r.json?.recovery_codes);
    await parts.factors();
  });
  $('codes-new').addEventListener('click', async () => {
    const r = await api('POST', '/api/v1/me/second-factor/recovery-codes');
    outcome(r, 'New recovery codes were made; the old ones no longer work.');
    if (r.status === 200) showCodes(r.json?.recovery_codes);
  });
}

function wire() {
  $('working-retry').addEventListener('click', signIn);
  $('name-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    outcome(await api('PATCH', '/api/v1/me', { first_name: $('first-name').value, second_name: $('second-name').value }),
      'Your name was saved.');
  });
  $('email-resend').addEventListener('click', async () => {
    outcome(await api('POST', '/api/v1/me/verify-email', {}), 'A confirmation link is on its way.');
  });
  $('email-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const r = await api('POST', '/api/v1/me/email', { email: $('new-email').value.trim(), current_password: $('email-password').value });
    $('email-password').value = '';
    outcome(r, 'A link to confirm the new address is on its way; the address changes once it is used.');
  });
  $('password-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const r = await api('PUT', '/api/v1/me/password', { current_password: $('current-password').value, new_password: $('new-password').value });
    $('current-password').value = '';
    $('new-password').value = '';
    outcome(r, 'Your password was changed; you were signed out everywhere else.');
    await parts.sessions();
  });
  wireFactors();
  $('sessions-others').addEventListener('click', async () => {
    outcome(await api('DELETE', '/api/v1/me/sessions'), 'You were signed out everywhere else.');
    await parts.sessions();
  });
}

wire();
const params = new URLSearchParams(window.location.search);
if (params.has('code') || params.has('error')) exchange(params);
else signIn();
