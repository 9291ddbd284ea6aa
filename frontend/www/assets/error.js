// The page /oauth/authorize sends a browser to when a request cannot go back
// to its application (an unknown application, an address it did not
// register) or fails before it could: /error?error=CODE&client_id=ID. Only
// fixed texts are shown; the application's name and start page come from
// the service, never from the address, so a link to this page cannot make it
// say or link to anything else.

const TEXTS = {
  unauthorized_client: ['This application is not registered', 'The application that sent you here is not known to Latchkey. Nothing has been shared.'],
  invalid_request: ['Signing in cannot start', 'The application sent a sign-in request that cannot be used. Nothing has been shared.'],
  invalid_scope: ['Signing in cannot start', 'The application asked for access it may not have. Nothing has been shared.'],
  request_not_supported: ['Signing in cannot start', 'The application sent a kind of sign-in request that Latchkey does not take. Nothing has been shared.'],
  request_uri_not_supported: ['Signing in cannot start', 'The application sent a kind of sign-in request that Latchkey does not take. Nothing has been shared.'],
  server_error: ['Sign-in is not available', 'Something went wrong on our side. Go back to the application and try again in a moment.'],
  temporarily_unavailable: ['Sign-in is not available', 'The sign-in service is busy. Go back to the application and try again in a moment.'],
};

const $ = (id) => document.getElementById(id);

// Only web addresses are linked to.
function safeAddress(address) {
  try {
    const u = new URL(address);
    return u.protocol === 'https:' || u.protocol === 'http:' ? u.href : null;
  } catch {
    return null;
  }
}

async function application(clientID) {
  try {
    const res = await fetch(`/oauth/client/${encodeURIComponent(clientID)}`, {
      cache: 'no-store',
      credentials: 'same-origin',
      redirect: 'error',
    });
    if (res.status !== 200) return null;
    const json = await res.json();
    return typeof json?.client_name === 'string' ? json : null;
  } catch {
    return null;
  }
}

async function start() {
  const params = new URLSearchParams(window.location.search);
  const code = params.get('error') ?? '';
  const [title, text] = TEXTS[code] ?? TEXTS.invalid_request;
  $('error-title').textContent = title;
  $('error-text').textContent = text;
  if (Object.hasOwn(TEXTS, code)) {
    $('error-code').textContent = `Error: ${code}`;
    $('error-code').hidden = false;
  }
  const clientID = params.get('client_id') ?? '';
  const app = clientID === '' ? null : await application(clientID);
  if (app !== null) {
    const name = app.client_name !== '' ? app.client_name : clientID;
    document.title = `Signing in to ${name} failed · Latchkey`;
    for (const el of document.querySelectorAll('.app-name')) el.textContent = name;
    const home = typeof app.home === 'string' ? safeAddress(app.home) : null;
    if (home !== null) {
      $('error-back').href = home;
      $('error-back').hidden = false;
    }
  }
  $('error-title').focus();
}

start();
