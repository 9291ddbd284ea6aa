// The pages that the account mails link to: /reset (ask for a reset link,
// or with ?token=… choose the new password) and /verify?token=… (confirm an
// address). The token is read once from the address, which is then
// replaced without it, so it stays in no history entry; passwords and
// tokens stay in this module's memory.

const $ = (id) => document.getElementById(id);
const page = document.getElementById('main').dataset.page;
const token = new URLSearchParams(window.location.search).get('token') ?? '';
if (token !== '') window.history.replaceState(null, '', window.location.pathname);

function show(name) {
  for (const section of document.querySelectorAll('main > section')) section.hidden = section.id !== `view-${name}`;
  document.querySelector(`#view-${name} h1`)?.focus();
}

function problem(title, text) {
  $('problem-title').textContent = title;
  $('problem-text').textContent = text;
  show('problem');
}

function error(box, text) {
  $(box).textContent = text;
  $(box).hidden = text === '';
  if (text !== '') $(box).focus();
}

// One JSON POST to the service through this origin; null when no answer came.
async function post(url, body) {
  try {
    const res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      cache: 'no-store',
      credentials: 'same-origin',
      redirect: 'error',
    });
    let json = null;
    try {
      json = await res.json();
    } catch {
      json = null;
    }
    return { status: res.status, json };
  } catch {
    return null;
  }
}

function busy(button, on) {
  button.disabled = on;
  button.setAttribute('aria-busy', String(on));
}

const UNREACHABLE = 'The service cannot be reached just now. Try again in a moment.';
const EXPIRED = ['This link does not work any more', 'It was used already, a newer one was sent, or it expired.'];

function answerProblem(r, box) {
  if (r === null || r.status >= 500) {
    if (r?.json?.error === 'mail_unavailable') return error(box, 'This service sends no mail.');
    return error(box, UNREACHABLE);
  }
  if (r.status === 429) return error(box, 'Too many requests. Wait a while and try again.');
  if (r.json?.error === 'invalid_token') return problem(...EXPIRED);
  return error(box, r.json?.message ?? 'That did not work.');
}

function startReset() {
  if (token === '') {
    $('ask-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const email = $('email').value.trim();
      if (email === '') return error('ask-error', 'Give your e-mail address.');
      busy($('ask-submit'), true);
      const r = await post('/api/v1/account/password-reset', { email });
      busy($('ask-submit'), false);
      if (r?.status === 202) return show('asked');
      answerProblem(r, 'ask-error');
    });
    return show('ask');
  }
  $('choose-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const password = $('password').value;
    if (password.length < 8) return error('choose-error', 'The password needs at least 8 characters.');
    busy($('choose-submit'), true);
    const r = await post('/api/v1/account/password-reset/confirm', { token, password });
    busy($('choose-submit'), false);
    if (r?.status === 204) return show('done');
    answerProblem(r, 'choose-error');
  });
  show('choose');
}

function startVerify() {
  if (token === '') return problem(...EXPIRED);
  $('confirm-submit').addEventListener('click', async () => {
    busy($('confirm-submit'), true);
    const r = await post('/api/v1/account/verify-email', { token });
    busy($('confirm-submit'), false);
    if (r?.status === 204) return show('done');
    if (r?.status === 409) return problem('This address is taken', 'Another account uses it now.');
    answerProblem(r, 'confirm-error');
  });
  show('confirm');
}

if (page === 'reset') startReset();
else startVerify();
