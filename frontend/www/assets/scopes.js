// Scopes in words a person understands. The sign-in page and the demo
// application both show them; an unknown scope is shown by its name.
const SCOPE_WORDS = {
  'profile:read': 'Read your profile: your name, e-mail address and positions',
  'profile:edit': 'Change your name and other profile details',
  'profile:delete': 'Delete your account',
  'profile:consent:read': 'See which applications you have allowed',
  'profile:consent:delete': 'Take back access you gave to applications',
  'auth:register': 'Create new accounts',
  openid: 'Know who you are when you sign in',
  profile: 'Know your name',
  email: 'Know your e-mail address',
  offline_access: 'Stay connected to your account while you are away',
};

export function describeScope(scope) {
  return SCOPE_WORDS[scope] ?? `Use the permission “${scope}”`;
}

// The list items for a list of scopes; without scopes, one item that says so.
export function scopeItems(scopes) {
  const list = Array.isArray(scopes) ? scopes : [];
  if (list.length === 0) {
    return [listItem('Know that you are signed in. It asks for nothing else from your account.')];
  }
  return list.map((s) => listItem(describeScope(s)));
}

function listItem(text) {
  const li = document.createElement('li');
  li.textContent = text;
  return li;
}
