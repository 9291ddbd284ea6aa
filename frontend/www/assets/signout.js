// The sign-out confirmation that /oauth/logout sends a browser to when the
// application gave no proof of who asks (no ID token of this browser's
// sign-in): nothing ends until the person says so here. The request's
// addresses come back to the service, which checks them again before it
// sends the browser anywhere.
const $ = (id) => document.getElementById(id);

const params = new URLSearchParams(window.location.search);
const request = {
  client_id: params.get('client_id') ?? '',
  post_logout_redirect_uri: params.get('post_logout_redirect_uri') ?? '',
  state: params.get('state') ?? '',
};

function show(name) {
  for (const v of ['ask', 'done', 'stayed']) $(`view-${v}`).hidden = v !== name;
  document.querySelector(`#view-${name} h1`)?.focus();
}

// The application's start page, when the request names where to return.
function returnOrigin() {
  try {
    return request.post_logout_redirect_uri ? new URL(request.post_logout_redirect_uri).origin : null;
  } catch {
    return null;
  }
}

function problem(text) {
  const box = $('ask-error');
  box.textContent = text;
  box.hidden = false;
  box.focus();
}

async function signOut() {
  $('signout').disabled = true;
  let res;
  try {
    res = await fetch('/oauth/session/logout', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(request),
      cache: 'no-store',
    });
  } catch {
    $('signout').disabled = false;
    problem('The sign-in service cannot be reached. Try again in a moment.');
    return;
  }
  let answer = null;
  try {
    answer = await res.json();
  } catch {
    // no JSON: said below
  }
  if (res.ok) {
    if (typeof answer?.redirect_url === 'string' && answer.redirect_url !== '') {
      window.location.assign(answer.redirect_url);
    } else {
      show('done');
    }
    return;
  }
  $('signout').disabled = false;
  problem(res.status >= 500
    ? 'The sign-in service could not sign you out just now. Try again in a moment.'
    : `This sign-out request cannot be followed: ${answer?.error_description ?? `status ${res.status}`}.`);
}

function start() {
  const origin = returnOrigin();
  for (const el of document.querySelectorAll('.return-host')) el.textContent = origin ? new URL(origin).host : '';
  $('ask-return').hidden = origin === null;
  if (origin !== null) {
    $('stayed-return').hidden = false;
    $('stayed-return').querySelector('a').href = `${origin}/`;
  }
  $('signout').addEventListener('click', signOut);
  $('stay').addEventListener('click', () => show('stayed'));
  show(params.has('done') ? 'done' : 'ask');
}

start();
