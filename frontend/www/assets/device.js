// The device page at /device: the user enters the code a device shows (any
// case, with or without the dash), sees which application asks for what,
// signs in (or goes on as the user of the browser's sign-in session) and
// allows or denies. The device learns the answer by polling the service. The
// password stays in this module's memory only.
import { scopeItems } from './scopes.js';

const views = ['code', 'decide', 'result'];
const $ = (id) => document.getElementById(id);

// signedIn: the decision is the sign-in session's user's, without a password.
const flow = { code: '', busy: false, signedIn: false };

function show(name) {
  for (const v of views) $(`view-${v}`).hidden = v !== name;
  document.querySelector(`#view-${name} h1`)?.focus();
}

function setText(selector, text) {
  for (const el of document.querySelectorAll(selector)) el.textContent = text;
}

function error(id, text) {
  const box = $(id);
  box.textContent = text;
  box.hidden = text === '';
}

// The code as the device shows it: letters in upper case, XXXX-XXXX.
function formatCode(typed) {
  const letters = typed.toUpperCase().replace(/[^A-Z]/g, '');
  return letters.length === 8 ? `${letters.slice(0, 4)}-${letters.slice(4)}` : letters;
}

async function call(method, url, body) {
  let res;
  try {
    res = await fetch(url, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      credentials: 'same-origin',
    });
  } catch {
    return { status: 0, json: null };
  }
  let json = null;
  try {
    json = await res.json();
  } catch {
    json = null;
  }
  return { status: res.status, json };
}

const UNREACHABLE = 'The service cannot be reached right now. Try again in a moment.';
const TOO_MANY = 'Too many wrong attempts from here. Wait a few minutes and try again.';

async function lookUp(typed) {
  const code = formatCode(typed);
  error('code-error', '');
  const res = await call('GET', `/oauth/device/request?user_code=${encodeURIComponent(code)}`);
  if (res.status === 200 && res.json !== null) {
    flow.code = code;
    const name = res.json.client_name || res.json.client_id;
    setText('.app-name', name);
    $('decide-code').textContent = code;
    $('decide-self').hidden = res.json.client_registered_itself !== true;
    $('decide-scopes').replaceChildren(...scopeItems(res.json.scopes));
    const who = res.json.signed_in;
    if (who && typeof who.email === 'string') {
      setText('.signed-in-name', typeof who.name === 'string' && who.name !== '' ? who.name : who.email);
      setText('.signed-in-email', who.email);
    }
    useSession(who !== undefined && who !== null);
    show('decide');
    if (!flow.signedIn) $('email').focus();
    return;
  }
  if (res.status === 429) error('code-error', TOO_MANY);
  else if (res.status === 400) error('code-error', 'This code is not known or has expired. Check it, or start again on the device.');
  else error('code-error', UNREACHABLE);
  $('user-code').focus();
}

// With a live sign-in session the page asks for no password; "Use another
// account" and an ended session bring the password back.
function useSession(on) {
  flow.signedIn = on;
  $('decide-signed-in').hidden = !on;
  $('decide-password').hidden = on;
  $('decide-allow').textContent = on ? 'Allow' : 'Sign in and allow';
}

async function decide(allow) {
  if (flow.busy) return;
  flow.busy = true;
  error('decide-error', '');
  const res = await call('POST', '/oauth/device/decide', flow.signedIn ? { user_code: flow.code, allow } : {
    user_code: flow.code, email: $('email').value, password: $('password').value, allow,
    code: $('second-code').value,
  });
  flow.busy = false;
  if (res.status === 200) {
    $('password').value = '';
    $('second-code').value = '';
    $('result-title').textContent = allow ? 'Your device is connected' : 'You denied the request';
    $('result-text').textContent = allow
      ? 'You can go back to your device: it continues by itself.'
      : 'The device gets no access. You can close this page.';
    show('result');
    return;
  }
  if (res.json?.error === 'login_required') {
    useSession(false);
    error('decide-error', 'Your sign-in has ended. Sign in with your e-mail and password.');
    $('email').focus();
  } else if (res.json?.error === 'second_factor_required') {
    const asked = !$('second-step').hidden;
    $('second-step').hidden = false;
    error('decide-error', asked ? 'That code did not work. Try a current code or a recovery code.'
      : 'Your account has a second factor: enter a code from your authenticator app or a recovery code.');
    $('second-code').value = '';
    $('second-code').focus();
  } else if (res.status === 403) error('decide-error', 'Incorrect e-mail or password.');
  else if (res.status === 429) error('decide-error', TOO_MANY);
  else if (res.json?.error === 'invalid_request') error('decide-error', 'Enter your e-mail and password first.');
  else if (res.status === 400) error('decide-error', 'This request has expired or was decided already. Start again on the device.');
  else error('decide-error', UNREACHABLE);
}

$('code-form').addEventListener('submit', (e) => {
  e.preventDefault();
  lookUp($('user-code').value);
});
$('decide-form').addEventListener('submit', (e) => {
  e.preventDefault();
  decide(true);
});
$('decide-deny').addEventListener('click', () => decide(false));
$('decide-other').addEventListener('click', () => {
  useSession(false);
  $('email').focus();
});

// The address the device showed may carry the code already.
const given = new URLSearchParams(window.location.search).get('user_code');
if (given) {
  $('user-code').value = formatCode(given);
  lookUp(given);
} else {
  $('user-code').focus();
}
