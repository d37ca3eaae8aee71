// This device's pairing with the hub, kept in the browser's storage: the
// token the hub gave it, its id and the hub's name. Every script of the page
// reads it here; the token goes only into an Authorization header.

const STORE_KEY = 'tolly.pairing';

// The saved pairing, or null when there is none (a damaged entry is none).
export function savedPairing() {
  try {
    const saved = JSON.parse(localStorage.getItem(STORE_KEY) || 'null');
    if (saved && typeof saved.token === 'string' && typeof saved.deviceId === 'string') return saved;
  } catch {
    // A damaged entry is the same as none.
  }
  return null;
}

export function savePairing(pairing) {
  localStorage.setItem(STORE_KEY, JSON.stringify(pairing));
}

export function forgetPairing() {
  localStorage.removeItem(STORE_KEY);
}

// The token, or null while this device is not paired.
export function token() {
  const saved = savedPairing();
  return saved ? saved.token : null;
}
