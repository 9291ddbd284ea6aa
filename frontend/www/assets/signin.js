// The sign-in and consent page at /oauth?session=…: reads the authorization
// session, signs the user in (or goes on as the account the browser is
// signed in with), asks for consent when the service says it is needed and
// sends the browser on to the address the service answers.
// The password, the approval token and the answers stay in this module's
// memory: nothing is written to the address, to storage or to the console.
import { scopeItems } from './scopes.js';
import { passkeyAssertion, passkeysAvailable, qrCodeElement } from './second_factor.js';

// After ten failed sign-ins from one address, or at one account, the service
// pauses sign-in there for 15 minutes; its 429 answer's Retry-After says how
// long is left.
const SIGN_IN_PAUSE_SECONDS = 15 * 60;
// Warn about the limit once this few attempts are left.
const WARN_AT_REMAINING = 3;

const views = ['loading', 'problem', 'continue', 'signin', 'second', 'codes', 'consent', 'denied', 'done', 'finished'];

const flow = {
  session: '',
  info: null, // the session as GET /oauth/session/:token answered it
  approvalToken: null, // from the sign-in answer when approval is needed
  email: '',
  busy: false,
  step: null, // the second step after the password: {token, methods, enrol}
  recovery: false, // the second step takes a recovery code instead of a code
  next: null, // what follows the recovery codes' page
};

const $ = (id) => document.getElementById(id);

class Unreachable extends Error {}

function show(name, focusTarget) {
  for (const v of views) $(`view-${v}`).hidden = v !== name;
  const target = focusTarget ?? document.querySelector(`#view-${name} h1`);
  target?.focus();
}

function announce(text) {
  $('status').textContent = text;
}

function setText(selector, text) {
  for (const el of document.querySelectorAll(selector)) el.textContent = text;
}

// One JSON call to the service through this origin. Throws Unreachable when
// no answer arrived or the proxy answered for an absent service.
async function call(method, url, body) {
  let res;
  try {
    res = await fetch(url, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      credentials: 'same-origin',
      redirect: 'error',
    });
  } catch {
    throw new Unreachable();
  }
  if (res.status === 502 || res.status === 503 || res.status === 504) throw new Unreachable();
  let json = null;
  if ((res.headers.get('Content-Type') ?? '').includes('application/json')) {
    try {
      json = await res.json();
    } catch {
      json = null;
    }
  }
  return { status: res.status, headers: res.headers, json };
}

// retry, when given, is what "Try again" does; restart, when given, the
// address "Start again" opens.
function problem(title, text, retry, restart) {
  $('problem-title').textContent = title;
  $('problem-text').textContent = text;
  const button = $('problem-retry');
  button.hidden = !retry;
  button.onclick = retry ?? null;
  const link = $('problem-restart');
  link.hidden = !restart;
  link.href = restart ?? '#';
  show('problem');
}

// The application's own start page (the origin of its redirect address),
// where a new sign-in begins; null when the address is not a web address.
function applicationAddress(redirectURI) {
  const address = safeAddress(redirectURI ?? '');
  return address === null ? null : `${new URL(address).origin}/`;
}

function appName() {
  const info = flow.info;
  if (info === null) return '';
  return typeof info.client_name === 'string' && info.client_name !== '' ? info.client_name : info.client_id;
}

function expired() {
  // Known when the request expired while this page was open.
  const restart = applicationAddress(flow.info?.redirect_uri);
  if (restart !== null) {
    problem(
      'This sign-in request has expired',
      `Sign-in requests are valid for 10 minutes and can be used once. Start again to sign in to ${appName()}.`,
      null,
      restart,
    );
    return;
  }
  problem(
    'This sign-in request has expired',
    'Sign-in requests are valid for 10 minutes and can be used once. Go back to the application and sign in again from there.',
  );
}

const UNREACHABLE_TEXT = 'The sign-in service cannot be reached right now. Check your connection and try again in a moment.';

// Readable text for a wait of seconds.
function waitText(seconds) {
  if (seconds < 90) {
    const s = Math.max(1, Math.ceil(seconds));
    return `${s} second${s === 1 ? '' : 's'}`;
  }
  const m = Math.ceil(seconds / 60);
  return `${m} minute${m === 1 ? '' : 's'}`;
}

// Seconds to wait from a Retry-After header (seconds or an HTTP date).
function retryAfterSeconds(headers) {
  const value = headers.get('Retry-After');
  if (value === null) return null;
  if (/^\s*\d+\s*$/.test(value)) return Number(value);
  const at = Date.parse(value);
  return Number.isNaN(at) ? null : Math.max(0, (at - Date.now()) / 1000);
}

function returnHost(redirectURI) {
  try {
    return new URL(redirectURI).host;
  } catch {
    return 'the application';
  }
}

// Only web addresses are followed; anything else stays on this page.
function safeAddress(address) {
  try {
    const u = new URL(address);
    return u.protocol === 'https:' || u.protocol === 'http:' ? u.href : null;
  } catch {
    return null;
  }
}

// A client that registered itself is marked as such on the consent page,
// with the links it gave (web addresses only, opened in a new tab).
function showSelfRegistration(info) {
  $('consent-self').hidden = info.client_registered_itself !== true;
  const links = [
    ['client_uri', 'Its home page'],
    ['policy_uri', 'Its privacy policy'],
    ['tos_uri', 'Its terms of service'],
  ];
  const items = [];
  for (const [member, label] of links) {
    const address = typeof info[member] === 'string' ? safeAddress(info[member]) : null;
    if (address === null) continue;
    const a = document.createElement('a');
    a.href = address;
    a.textContent = `${label} (${new URL(address).host})`;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    const li = document.createElement('li');
    li.append(a);
    items.push(li);
  }
  $('consent-links').replaceChildren(...items);
}

async function loadSession() {
  show('loading');
  let res;
  try {
    res = await call('GET', `/oauth/session/${encodeURIComponent(flow.session)}`);
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
    problem('Sign-in is not available', UNREACHABLE_TEXT, loadSession);
    return;
  }
  if (res.status !== 200 || res.json === null) {
    if (res.status >= 500) {
      problem('Sign-in is not available', UNREACHABLE_TEXT, loadSession);
    } else {
      expired();
    }
    return;
  }
  flow.info = res.json;
  const name = appName();
  document.title = `Sign in to ${name} · Latchkey`;
  setText('.app-name', name);
  setText('.return-host', returnHost(flow.info.redirect_uri));
  $('signin-scopes').replaceChildren(...scopeItems(flow.info.scopes));
  $('consent-scopes').replaceChildren(...scopeItems(flow.info.scopes));
  showSelfRegistration(flow.info);
  applyLocales(flow.info.ui_locales);
  if (typeof flow.info.login_hint === 'string') $('email').value = flow.info.login_hint;
  const who = flow.info.signed_in;
  if (who !== null && typeof who === 'object' && typeof who.email === 'string') {
    setText('.signed-in-name', typeof who.name === 'string' && who.name !== '' ? who.name : who.email);
    setText('.signed-in-email', who.email);
    // The application's request already chose this account: straight on.
    if (who.account_chosen === true) return continueAsSignedIn();
    show('continue');
    return;
  }
  showSignIn();
}

function showSignIn() {
  show('signin', $('email').value === '' ? $('email') : $('password'));
}

// The page speaks English; a preferred English variant is named as such.
function applyLocales(locales) {
  if (typeof locales !== 'string') return;
  const english = locales.split(' ').find((tag) => /^en(-[A-Za-z0-9]+)*$/.test(tag));
  if (english !== undefined) document.documentElement.lang = english;
}

function continueError(text) {
  const box = $('continue-error');
  box.textContent = text;
  box.hidden = text === '';
}

async function continueAsSignedIn() {
  if (flow.busy) return;
  const button = $('continue-button');
  continueError('');
  setBusy(button, 'Continuing…');
  let res;
  try {
    res = await call('POST', '/oauth/session/continue', { session: flow.session });
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
    setBusy(button, null);
    show('continue');
    continueError(UNREACHABLE_TEXT);
    return;
  }
  setBusy(button, null);
  if (res.status === 200) {
    flow.email = flow.info.signed_in.email;
    return signedIn(res.json);
  }
  if (res.status === 400 && res.json?.error === 'invalid_grant') return expired();
  // The browser's sign-in ended meanwhile: the password it is.
  showSignIn();
}

// "Not you?": the browser's sign-in ends, and this request starts over with
// the sign-in form.
async function useAnotherAccount() {
  if (flow.busy) return;
  flow.busy = true;
  let res = null;
  try {
    res = await call('POST', '/oauth/session/signout', { session: flow.session });
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
  }
  flow.busy = false;
  flow.approvalToken = null;
  if (res === null) {
    problem('Sign-in is not available', UNREACHABLE_TEXT, loadSession);
    return;
  }
  if (res.status === 400 && res.json?.error === 'invalid_grant') return expired();
  if (res.status !== 200) {
    problem('Something went wrong', `Something went wrong on our side (error ${res.status}). Please try again.`, loadSession);
    return;
  }
  $('email').value = '';
  $('password').value = '';
  announce('Signed out. Sign in with another account.');
  showSignIn();
}

function fieldProblem(input, hint, text) {
  const p = $(hint);
  p.textContent = text;
  p.hidden = text === '';
  if (text === '') input.removeAttribute('aria-invalid');
  else input.setAttribute('aria-invalid', 'true');
}

function signinError(text) {
  const box = $('signin-error');
  box.textContent = text;
  box.hidden = text === '';
}

function setBusy(button, busyText) {
  flow.busy = busyText !== null;
  if (flow.busy) {
    button.dataset.label = button.textContent;
    button.textContent = busyText;
  } else if (button.dataset.label) {
    button.textContent = button.dataset.label;
  }
  button.disabled = flow.busy;
  button.setAttribute('aria-busy', String(flow.busy));
}

async function signIn(event) {
  event.preventDefault();
  if (flow.busy) return;
  const email = $('email');
  const password = $('password');
  signinError('');
  fieldProblem(email, 'email-hint', email.value.trim() === '' ? 'Enter your e-mail address.' : '');
  fieldProblem(password, 'password-hint', password.value === '' ? 'Enter your password.' : '');
  if (email.value.trim() === '') return email.focus();
  if (password.value === '') return password.focus();

  const submit = $('signin-submit');
  setBusy(submit, 'Signing in…');
  announce('Signing in…');
  let res;
  try {
    res = await call('POST', '/oauth/session/login', {
      session: flow.session,
      email: email.value.trim(),
      password: password.value,
    });
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
    setBusy(submit, null);
    signinError(UNREACHABLE_TEXT);
    announce('');
    return;
  }
  setBusy(submit, null);
  announce('');

  if (res.status === 200) {
    password.value = '';
    flow.email = email.value.trim();
    return signedIn(res.json);
  }
  if (res.status === 403) {
    password.value = '';
    let text = 'The e-mail address or the password is not right. Check both and try again.';
    const remaining = Number(res.headers.get('X-RateLimit-Remaining'));
    if (res.headers.has('X-RateLimit-Remaining') && remaining <= WARN_AT_REMAINING) {
      text += remaining === 0
        ? ` For your safety, sign-in is now paused for ${waitText(SIGN_IN_PAUSE_SECONDS)}.`
        : ` You can try ${remaining} more time${remaining === 1 ? '' : 's'} before sign-in is paused for ${waitText(SIGN_IN_PAUSE_SECONDS)}.`;
    }
    signinError(text);
    password.focus();
    return;
  }
  if (res.status === 429) {
    password.value = '';
    const wait = retryAfterSeconds(res.headers) ?? SIGN_IN_PAUSE_SECONDS;
    const at = new Date(Date.now() + wait * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    signinError(`Too many failed sign-in attempts. For your safety, sign-in is paused. Try again in ${waitText(wait)} (at ${at}).`);
    $('signin-error').focus();
    return;
  }
  if (res.status === 400 && res.json?.error === 'invalid_grant') return expired();
  if (res.status === 400) {
    signinError('Enter your e-mail address and your password.');
    return;
  }
  signinError(`Something went wrong on our side (error ${res.status}). Please try again.`);
}

// A sign-in answer: on to the application, to the consent page, or to the
// second step.
function signedIn(json) {
  const step = json?.second_factor;
  if (step !== null && typeof step === 'object') return showSecond(step);
  const address = json?.redirect_url;
  const go = () => {
    if (typeof address === 'string' && address !== '') return finish(address);
    flow.approvalToken = typeof json?.approval_token === 'string' ? json.approval_token : null;
    $('consent-email').textContent = flow.email;
    show('consent');
  };
  if (Array.isArray(json?.recovery_codes) && json.recovery_codes.length > 0) {
    $('codes-list').replaceChildren(...json.recovery_codes.map((code) => {
      const li = document.createElement('li');
      li.textContent = code;
      return li;
    }));
    flow.next = go;
    show('codes');
    return;
  }
  if (typeof json?.recovery_codes_left === 'number') {
    announce(`Recovery code used; ${json.recovery_codes_left} left.`);
  }
  go();
}

function secondError(text) {
  const box = $('second-error');
  box.textContent = text;
  box.hidden = text === '';
}

function showSecondInput() {
  const code = $('second-code');
  code.value = '';
  fieldProblem(code, 'second-code-hint', '');
  $('second-code-label').textContent = flow.recovery ? 'Recovery code' : 'Code';
  code.inputMode = flow.recovery ? 'text' : 'numeric';
  $('second-lead').textContent = flow.step.enrol
    ? 'Set up an authenticator app.'
    : flow.recovery
      ? 'Enter one of your recovery codes.'
      : 'Enter the 6-digit code from your authenticator app.';
  const methods = flow.step.methods;
  const switcher = $('second-switch');
  switcher.hidden = flow.step.enrol || !methods.includes('recovery_code') || !methods.includes('totp');
  switcher.textContent = flow.recovery ? 'Use a code from the app' : 'Use a recovery code';
  $('second-passkey').hidden = flow.step.enrol || !methods.includes('passkey') || !passkeysAvailable();
  $('second-form').hidden = !flow.step.enrol && !methods.includes('totp') && !methods.includes('recovery_code');
}

async function showSecond(step) {
  flow.step = {
    token: String(step.token ?? ''),
    methods: Array.isArray(step.methods) ? step.methods : [],
    enrol: step.enrol === true,
  };
  flow.recovery = !flow.step.methods.includes('totp') && flow.step.methods.includes('recovery_code');
  secondError('');
  $('enrol-box').hidden = !flow.step.enrol;
  showSecondInput();
  show('second', $('second-title'));
  if (flow.step.enrol) await startEnrolment();
}

// The authenticator app of an enrolling step: its QR code (an SVG image the
// service drew) and its key.
async function startEnrolment() {
  let res;
  try {
    res = await call('POST', '/oauth/session/second-factor/totp', stepBody());
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
    secondError(UNREACHABLE_TEXT);
    return;
  }
  if (res.status === 400 && res.json?.error === 'invalid_grant') return stepExpired();
  if (res.status !== 200 || typeof res.json?.qr_code !== 'string') {
    secondError(`Something went wrong on our side (error ${res.status}). Please try again.`);
    return;
  }
  $('enrol-secret').textContent = String(res.json.secret ?? '');
  const image = qrCodeElement(res.json.qr_code);
  if (image !== null) $('enrol-qr').replaceChildren(image);
}

function stepBody() {
  return { session: flow.session, second_factor_token: flow.step.token };
}

// The step is over (expired, or too many wrong tries): the password again.
function stepExpired() {
  flow.step = null;
  show('signin', $('password'));
  signinError('That took too long or too many tries. Sign in again.');
}

async function sendSecond(body, button) {
  secondError('');
  setBusy(button, 'Checking…');
  let res;
  try {
    res = await call('POST', '/oauth/session/second-factor', { ...stepBody(), ...body });
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
    setBusy(button, null);
    secondError(UNREACHABLE_TEXT);
    return;
  }
  setBusy(button, null);
  if (res.status === 200) return signedIn(res.json);
  if (res.status === 400 && res.json?.error === 'invalid_grant') return stepExpired();
  if (res.status === 403) {
    secondError(body.passkey
      ? 'The passkey was not accepted. Try again or use another way.'
      : flow.recovery ? 'That recovery code is not right or was used before.' : 'That code is not right. Enter the current code.');
    $('second-code').focus();
    return;
  }
  if (res.status === 429) {
    const wait = retryAfterSeconds(res.headers) ?? SIGN_IN_PAUSE_SECONDS;
    secondError(`Too many failed attempts. For your safety, sign-in is paused. Try again in ${waitText(wait)}.`);
    return;
  }
  secondError(`Something went wrong on our side (error ${res.status}). Please try again.`);
}

function submitSecond(event) {
  event.preventDefault();
  if (flow.busy || flow.step === null) return;
  const input = $('second-code');
  const value = input.value.replace(/\s+/g, '');
  fieldProblem(input, 'second-code-hint', value === '' ? (flow.recovery ? 'Enter a recovery code.' : 'Enter the code.') : '');
  if (value === '') return input.focus();
  sendSecond(flow.recovery ? { recovery_code: value } : { code: value }, $('second-submit'));
}

// --- passkeys ---

async function secondPasskey() {
  if (flow.busy || flow.step === null) return;
  const button = $('second-passkey');
  secondError('');
  let res;
  try {
    res = await call('POST', '/oauth/session/second-factor/passkey', stepBody());
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
    secondError(UNREACHABLE_TEXT);
    return;
  }
  if (res.status === 400 && res.json?.error === 'invalid_grant') return stepExpired();
  if (res.status !== 200 || res.json === null) {
    secondError(`Something went wrong on our side (error ${res.status}). Please try again.`);
    return;
  }
  const assertion = await passkeyAssertion(res.json);
  if (assertion === null) {
    secondError('No passkey was used. Try again or use another way.');
    return;
  }
  await sendSecond({ passkey: assertion }, button);
}

// "Sign in with a passkey": no e-mail, no password.
async function passkeySignIn() {
  if (flow.busy) return;
  const button = $('passkey-signin');
  signinError('');
  let res;
  try {
    res = await call('POST', '/oauth/session/passkey/options', { session: flow.session });
    if (res.status === 400 && res.json?.error === 'invalid_grant') return expired();
    if (res.status !== 200 || res.json === null) {
      signinError(`Something went wrong on our side (error ${res.status}). Please try again.`);
      return;
    }
    const assertion = await passkeyAssertion(res.json);
    if (assertion === null) {
      signinError('No passkey was used. Sign in with your password, or try the passkey again.');
      return;
    }
    setBusy(button, 'Signing in…');
    res = await call('POST', '/oauth/session/passkey', { session: flow.session, ...assertion });
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
    setBusy(button, null);
    signinError(UNREACHABLE_TEXT);
    return;
  }
  setBusy(button, null);
  if (res.status === 200) return signedIn(res.json);
  if (res.status === 400 && res.json?.error === 'invalid_grant') return expired();
  if (res.status === 429) {
    const wait = retryAfterSeconds(res.headers) ?? SIGN_IN_PAUSE_SECONDS;
    signinError(`Too many failed sign-in attempts. For your safety, sign-in is paused. Try again in ${waitText(wait)}.`);
    return;
  }
  signinError('This passkey was not accepted. Sign in with your password instead.');
}

async function answerConsent(allow) {
  if (flow.busy) return;
  const button = allow ? $('consent-allow') : $('consent-deny');
  const box = $('consent-error');
  box.hidden = true;
  const body = { session: flow.session, allow };
  if (flow.approvalToken !== null) body.approval_token = flow.approvalToken;
  setBusy(button, allow ? 'Allowing…' : 'Denying…');
  let res = null;
  try {
    res = await call('POST', '/oauth/session/approve', body);
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
  }
  setBusy(button, null);

  if (!allow) {
    // A refusal grants nothing whatever the service answered.
    flow.approvalToken = null;
    const back = safeDeniedAddress();
    const link = $('denied-return');
    link.hidden = back === null;
    if (back !== null) link.href = back;
    show('denied');
    return;
  }
  if (res === null) {
    box.textContent = UNREACHABLE_TEXT;
    box.hidden = false;
    return;
  }
  if (res.status === 200 && typeof res.json?.redirect_url === 'string') {
    flow.approvalToken = null;
    return finish(res.json.redirect_url);
  }
  if (res.status === 400) return expired();
  if (res.status === 401) {
    problem('This application is not available', 'The application that asked you to sign in is no longer registered. Nothing has been shared.');
    return;
  }
  box.textContent = `Something went wrong on our side (error ${res.status}). Please try again.`;
  box.hidden = false;
}

// The client's redirect address with the OAuth refusal, so that it learns
// the user said no.
function safeDeniedAddress() {
  const address = safeAddress(flow.info?.redirect_uri ?? '');
  if (address === null) return null;
  const u = new URL(address);
  u.searchParams.set('error', 'access_denied');
  if (typeof flow.info.state === 'string' && flow.info.state !== '') u.searchParams.set('state', flow.info.state);
  return u.href;
}

function finish(address) {
  const target = safeAddress(address);
  if (target === null) {
    problem('Something went wrong', 'The application gave an address this page will not open. Nothing has been shared.');
    return;
  }
  $('done-link').href = target;
  show('done');
  // Coming back to this page (Back, a reload) finds the request spent: this
  // entry of the history remembers that the sign-in finished, and where the
  // application is, never the code or anything secret.
  history.replaceState({ finished: { name: appName(), back: applicationAddress(flow.info?.redirect_uri) } }, '');
  window.location.assign(target);
}

// Shown instead of "expired" when this history entry's sign-in finished.
function showFinished(finished) {
  setText('.app-name', typeof finished.name === 'string' ? finished.name : 'the application');
  document.title = 'Signed in · Latchkey';
  const link = $('finished-return');
  const back = typeof finished.back === 'string' ? safeAddress(finished.back) : null;
  link.hidden = back === null;
  if (back !== null) link.href = back;
  show('finished');
}

function finishedEntry() {
  const finished = history.state?.finished;
  return finished !== null && typeof finished === 'object' ? finished : null;
}

function start() {
  $('signin-form').addEventListener('submit', signIn);
  $('second-form').addEventListener('submit', submitSecond);
  $('second-switch').addEventListener('click', () => {
    flow.recovery = !flow.recovery;
    showSecondInput();
    $('second-code').focus();
  });
  $('second-passkey').addEventListener('click', secondPasskey);
  $('passkey-signin').addEventListener('click', passkeySignIn);
  $('passkey-signin-row').hidden = !passkeysAvailable();
  $('codes-continue').addEventListener('click', () => flow.next?.());
  $('consent-allow').addEventListener('click', () => answerConsent(true));
  $('consent-deny').addEventListener('click', () => answerConsent(false));
  $('consent-other').addEventListener('click', useAnotherAccount);
  $('continue-button').addEventListener('click', continueAsSignedIn);
  $('continue-other').addEventListener('click', useAnotherAccount);
  // A page kept by the browser and shown again by Back runs no script anew.
  window.addEventListener('pageshow', (event) => {
    if (event.persisted && finishedEntry() !== null) showFinished(finishedEntry());
  });
  if (finishedEntry() !== null) {
    showFinished(finishedEntry());
    return;
  }
  flow.session = new URLSearchParams(window.location.search).get('session') ?? '';
  if (flow.session === '') {
    problem(
      'No sign-in request',
      'This page opens when an application asks you to sign in. Go back to the application and start from there.',
    );
    return;
  }
  loadSession();
}

start();
