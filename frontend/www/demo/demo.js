// A public client application in the browser: the authorization-code flow
// with PKCE (S256), the code exchange, reads of the account API and sign-out
// by revocation. Where the service is an OpenID provider (its discovery
// document is served), the demo also asks for openid with a nonce, checks
// the ID token (signature against the key set, iss, aud, nonce, exp) before
// it believes anything, shows its claims, and signs out of Latchkey too
// through the end-session endpoint. Tokens live in this module's memory
// only. The PKCE verifier, the state and the nonce have to survive the trip
// to the sign-in page, so they wait in sessionStorage (this tab and origin
// only) and are removed as soon as the answer comes back.
import { describeScope, scopeItems } from '/assets/scopes.js';
import { checkIDToken } from '/demo/id_token.js';

const PENDING_KEY = 'latchkey-demo-pending';

const $ = (id) => document.getElementById(id);

const config = {
  clientId: new URLSearchParams(window.location.search).get('client_id') || document.body.dataset.clientId,
  scope: document.body.dataset.scope,
  openidScope: document.body.dataset.openidScope,
  redirectURI: new URL('./', window.location.href).href, // the demo's folder, as registered
};

let tokens = null; // { access_token, refresh_token, scope, id_token } while signed in
let provider = null; // the discovery document, when the service is an OpenID provider

// The service's discovery document, or null when it has none (no issuer is
// configured) or it cannot be read.
async function discover() {
  try {
    const res = await fetch('/.well-known/openid-configuration', { cache: 'no-cache' });
    if (!res.ok) return null;
    const doc = await res.json();
    return typeof doc.issuer === 'string' && typeof doc.jwks_uri === 'string' ? doc : null;
  } catch {
    return null;
  }
}

function show(name) {
  for (const v of ['start', 'working', 'user']) $(`view-${v}`).hidden = v !== name;
  document.querySelector(`#view-${name} h1`)?.focus();
}

function startMessage(text, kind) {
  const box = $('start-message');
  box.textContent = text;
  box.className = `message message-${kind}`;
  box.hidden = text === '';
}

function base64url(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function randomText(size) {
  return base64url(crypto.getRandomValues(new Uint8Array(size)));
}

async function challengeOf(verifier) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64url(new Uint8Array(digest));
}

async function signIn() {
  const verifier = randomText(32);
  const state = randomText(16);
  const nonce = provider ? randomText(16) : null;
  sessionStorage.setItem(PENDING_KEY, JSON.stringify({
    state,
    verifier,
    nonce,
    clientId: config.clientId,
    returnTo: window.location.pathname + window.location.search,
  }));
  const query = new URLSearchParams({
    response_type: 'code',
    client_id: config.clientId,
    redirect_uri: config.redirectURI,
    scope: provider ? `${config.openidScope} ${config.scope}` : config.scope,
    state,
    code_challenge: await challengeOf(verifier),
    code_challenge_method: 'S256',
  });
  if (nonce) query.set('nonce', nonce);
  window.location.assign(`/oauth/authorize?${query}`);
}

// Reads and forgets what signIn left for the answer.
function takePending() {
  const text = sessionStorage.getItem(PENDING_KEY);
  sessionStorage.removeItem(PENDING_KEY);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function describeError(json, status) {
  if (json && typeof json.error_description === 'string') return json.error_description;
  if (json && typeof json.message === 'string') return json.message;
  if (json && typeof json.error === 'string') return json.error;
  return `status ${status}`;
}

// The JSON body of an answer, or null.
async function jsonOf(res) {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

async function post(url, fields) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields),
    cache: 'no-store',
  });
  return { status: res.status, json: await jsonOf(res) };
}

// Position names come in the language that X-Locale names; the service takes
// Accept-Language only as a whole, so the browser's first language is sent.
const LOCALE = (navigator.language || 'en').split('-')[0].toLowerCase();

async function api(path) {
  const res = await fetch(path, {
    headers: { Authorization: `Bearer ${tokens.access_token}`, 'X-Locale': LOCALE },
    cache: 'no-store',
  });
  const json = await jsonOf(res);
  if (!res.ok) throw new Error(`${path}: ${describeError(json, res.status)}`);
  return json;
}

async function handleAnswer(params) {
  const pending = takePending();
  window.history.replaceState(null, '', pending?.returnTo ?? window.location.pathname);
  if (pending === null || params.get('state') !== pending.state) {
    startMessage('This sign-in answer was not started from this page, so it was ignored. Sign in again.', 'error');
    show('start');
    return;
  }
  config.clientId = pending.clientId;
  if (params.has('error')) {
    startMessage(params.get('error') === 'access_denied'
      ? 'You denied the demo access to your account, so it did not sign you in.'
      : `Sign-in did not finish: ${params.get('error')}.`, 'error');
    show('start');
    return;
  }

  show('working');
  let res;
  try {
    res = await post('/oauth/token', {
      grant_type: 'authorization_code',
      code: params.get('code'),
      redirect_uri: config.redirectURI,
      code_verifier: pending.verifier,
      client_id: config.clientId,
    });
  } catch {
    startMessage('The sign-in service cannot be reached. Try again in a moment.', 'error');
    show('start');
    return;
  }
  if (res.status !== 200 || typeof res.json?.access_token !== 'string') {
    startMessage(`The code could not be exchanged for tokens: ${describeError(res.json, res.status)}.`, 'error');
    show('start');
    return;
  }
  let identity = null;
  if (typeof res.json.id_token === 'string') {
    if (!provider) provider = await discover();
    try {
      identity = await checkIDToken(res.json.id_token, {
        issuer: provider?.issuer,
        jwksURI: provider?.jwks_uri,
        clientId: config.clientId,
        nonce: pending.nonce ?? undefined,
      });
    } catch (e) {
      startMessage(`The demo did not sign you in: ${e.message}.`, 'error');
      show('start');
      return;
    }
  }
  tokens = res.json;
  showIdentity(identity);
  await showUser();
}

// What the checked ID token says, claim by claim.
function showIdentity(identity) {
  $('identity').hidden = identity === null;
  if (identity === null) return;
  const { header, claims } = identity;
  $('identity-checked').textContent = `Checked in this browser: the ${header.alg} signature against the published `
    + `key ${header.kid}, the issuer, the audience, the nonce and the expiry (${when(claims.exp * 1000)}).`;
  $('identity-claims').replaceChildren(...Object.entries(claims).map(([name, value]) => {
    const row = document.createElement('tr');
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = name;
    const td = document.createElement('td');
    td.textContent = typeof value === 'string' ? value : JSON.stringify(value);
    row.append(th, td);
    return row;
  }));
}

function text(el, value) {
  el.textContent = value === undefined || value === null || value === '' ? '—' : String(value);
}

function when(value) {
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? value : d.toLocaleString();
}

function item(title, lines) {
  const li = document.createElement('li');
  const head = document.createElement('div');
  head.className = 'item-title';
  head.textContent = title;
  li.append(head);
  for (const line of lines) {
    const p = document.createElement('div');
    p.className = 'muted small';
    p.textContent = line;
    li.append(p);
  }
  return li;
}

function emptyItem(words) {
  const li = document.createElement('li');
  li.className = 'muted';
  li.textContent = words;
  return li;
}

async function showUser() {
  $('working-text').textContent = 'Reading your profile.';
  const problems = [];
  let me;
  try {
    me = await api('/api/v1/me');
  } catch (e) {
    startMessage(`Your profile could not be read: ${e.message}`, 'error');
    tokens = null;
    show('start');
    return;
  }
  const name = [me.first_name, me.second_name].filter((s) => s).join(' ');
  $('user-name').textContent = name || me.email;
  text($('profile-name'), name);
  text($('profile-email'), me.email);
  text($('profile-admin'), me.is_admin ? 'Yes' : 'No');
  text($('profile-created'), when(me.created_at));
  text($('profile-id'), me.id);

  try {
    const positions = (await api('/api/v1/me/positions')) ?? [];
    $('positions').replaceChildren(...(positions.length === 0
      ? [emptyItem('You hold no positions.')]
      : positions.map((p) => item(p.name, [
        ...(p.description ? [p.description] : []),
        `Code ${p.code}`,
        `Permissions: ${p.permissions.length === 0 ? 'none' : p.permissions.map((x) => x.code).join(', ')}`,
      ]))));
  } catch (e) {
    $('positions').replaceChildren(emptyItem('Not available.'));
    problems.push(`Positions could not be read: ${e.message}`);
  }

  try {
    const consents = (await api('/api/v1/me/consents')) ?? [];
    $('consents').replaceChildren(...(consents.length === 0
      ? [emptyItem('You have not allowed any application yet.')]
      : consents.map((c) => item(c.client_name || c.client_id, [
        ...((c.scopes ?? []).length === 0 ? ['Knows that you are signed in'] : c.scopes.map(describeScope)),
        `Allowed ${when(c.authorized_at)}${c.last_used_at ? `, last used ${when(c.last_used_at)}` : ''}`,
      ]))));
  } catch (e) {
    $('consents').replaceChildren(emptyItem('Not available.'));
    problems.push(`Allowed applications could not be read: ${e.message}`);
  }

  const granted = tokens.scope ? tokens.scope.split(' ') : [];
  $('granted-scopes').replaceChildren(...scopeItems(granted));
  const box = $('user-message');
  box.textContent = problems.join(' ');
  box.hidden = problems.length === 0;
  show('user');
}

// Sign-out gives both tokens back to the service, then forgets them; with
// an ID token it goes on to the end-session endpoint, which signs the
// browser out of Latchkey and sends it back here.
async function signOut() {
  const held = tokens;
  tokens = null;
  let reached = true;
  for (const token of [held?.refresh_token, held?.access_token]) {
    if (!token) continue;
    try {
      const res = await post('/oauth/revoke', { token, client_id: config.clientId });
      if (res.status >= 500) reached = false;
    } catch {
      reached = false;
    }
  }
  if (held?.id_token && provider?.end_session_endpoint) {
    const state = randomText(16);
    sessionStorage.setItem(PENDING_KEY, JSON.stringify({ logoutState: state }));
    const query = new URLSearchParams({
      id_token_hint: held.id_token,
      client_id: config.clientId,
      post_logout_redirect_uri: config.redirectURI,
      state,
    });
    window.location.assign(`${provider.end_session_endpoint}?${query}`);
    return;
  }
  startMessage(reached
    ? 'You are signed out: the demo gave its tokens back to Latchkey.'
    : 'The demo forgot its tokens, but the sign-in service could not be reached to revoke them.', reached ? 'ok' : 'error');
  show('start');
}

// The way back from the end-session endpoint.
function handleSignedOut(params) {
  const pending = takePending();
  window.history.replaceState(null, '', window.location.pathname);
  startMessage(pending?.logoutState === params.get('state')
    ? 'You are signed out of Latchkey and of this demo.'
    : 'This sign-out answer was not started from this page.', pending?.logoutState === params.get('state') ? 'ok' : 'error');
  show('start');
}

async function start() {
  $('signin').addEventListener('click', () => {
    signIn().catch(() => startMessage('This browser cannot make the PKCE proof (it needs a secure address).', 'error'));
  });
  $('signout').addEventListener('click', signOut);
  const params = new URLSearchParams(window.location.search);
  provider = await discover();
  if (params.has('code') || params.has('error')) {
    await handleAnswer(params);
  } else if (params.has('state')) {
    handleSignedOut(params);
  } else {
    show('start');
  }
}

start();
