// What the sign-in page and the account page share about second factors:
// base64url, the browser's passkey ceremonies with the service's options
// (binary members travel as base64url), and the QR code of an
// authenticator app's enrolment.

export function fromBase64URL(text) {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const bin = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
  return Uint8Array.from(bin, (c) => c.charCodeAt(0)).buffer;
}

export function toBase64URL(buffer) {
  let bin = '';
  for (const b of new Uint8Array(buffer)) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function passkeysAvailable() {
  return typeof window.PublicKeyCredential === 'function' && typeof navigator.credentials?.get === 'function';
}

const credentialList = (list) => (list ?? []).map((c) => ({ type: c.type, id: fromBase64URL(c.id) }));

// A passkey's signature for the service's sign-in options: the parts the
// service checks, or null when the user gave none.
export async function passkeyAssertion(options) {
  let credential;
  try {
    credential = await navigator.credentials.get({
      publicKey: {
        challenge: fromBase64URL(options.challenge),
        rpId: options.rpId,
        timeout: options.timeout,
        userVerification: options.userVerification,
        allowCredentials: credentialList(options.allowCredentials),
      },
    });
  } catch {
    return null;
  }
  if (credential === null) return null;
  const r = credential.response;
  return {
    credential_id: toBase64URL(credential.rawId),
    client_data_json: toBase64URL(r.clientDataJSON),
    authenticator_data: toBase64URL(r.authenticatorData),
    signature: toBase64URL(r.signature),
    user_handle: r.userHandle ? toBase64URL(r.userHandle) : '',
  };
}

// A new passkey for the service's registration options: what the service
// stores, or null when the user made none.
export async function newPasskey(options) {
  let credential;
  try {
    credential = await navigator.credentials.create({
      publicKey: {
        ...options,
        challenge: fromBase64URL(options.challenge),
        user: { ...options.user, id: fromBase64URL(options.user.id) },
        excludeCredentials: credentialList(options.excludeCredentials),
      },
    });
  } catch {
    return null;
  }
  if (credential === null) return null;
  return {
    client_data_json: toBase64URL(credential.response.clientDataJSON),
    attestation_object: toBase64URL(credential.response.attestationObject),
  };
}

// The SVG image of a QR code that the service drew (a data: address), as an
// element: the pages' security policy lets no data: image load.
export function qrCodeElement(dataAddress) {
  const svg = atob(String(dataAddress).replace(/^data:image\/svg\+xml;base64,/, ''));
  const image = new DOMParser().parseFromString(svg, 'image/svg+xml').documentElement;
  return image.nodeName === 'svg' ? document.importNode(image, true) : null;
}
