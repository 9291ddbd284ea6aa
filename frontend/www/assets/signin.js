// The sign-in and consent page at /oauth?session=…: reads the authorization
// session, signs the user in, asks for consent when the service says it is
// needed and sends the browser on to the address the service answers.
// The password, the approval token and the answers stay in this module's
// memory: nothing is written to the address, to storage or to the console.
import { scopeItems } from './scopes.js';

// After ten failed sign-ins from one address, or at one account, the service
// pauses sign-in there for 15 minutes; its 429 answer's Retry-After says how
// long is left.
const SIGN_IN_PAUSE_SECONDS = 15 * 60;
// Warn about the limit once this few attempts are left.
const WARN_AT_REMAINING = 3;

const views = ['loading', 'problem', 'signin', 'consent', 'denied', 'done', 'finished'];

const flow = {
  session: '',
  info: null, // the session as GET /oauth/session/:token answered it
  approvalToken: null, // from the sign-in answer when approval is needed
  email: '',
  busy: false,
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
  show('signin', $('email'));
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
    const address = res.json?.redirect_url;
    if (typeof address === 'string' && address !== '') return finish(address);
    flow.approvalToken = typeof res.json?.approval_token === 'string' ? res.json.approval_token : null;
    $('consent-email').textContent = flow.email;
    show('consent');
    return;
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
  $('consent-allow').addEventListener('click', () => answerConsent(true));
  $('consent-deny').addEventListener('click', () => answerConsent(false));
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
