// Talking to the server: the bearer token (kept in memory and in sessionStorage, never in a URL), one
// request helper that turns every failure into an Error carrying the server's own text, and the
// sign-out that a 401 answer causes.

const KEY = 'vaxo.token';
let token = sessionStorage.getItem(KEY) || '';
const listeners = new Set();

export function getToken() {
  return token;
}

// Why the last session ended, for the sign-in page: kept in sessionStorage so that it survives the
// navigation to /signin, and taken (read once) by that page.
const REASON = 'vaxo.signout';
export function takeSignOutReason() {
  const r = sessionStorage.getItem(REASON) || '';
  sessionStorage.removeItem(REASON);
  return r;
}

// The server answers 401 "invalid or expired jwt" alike to every token it no longer takes. The reasons
// it has: the token's time ran out; the server restarted (a new signing key refuses every earlier token);
// the same user signed in again elsewhere (only the latest token of a user stays good). The page tells
// them apart by what it saw: the token's expiry, a sign-in of this user in another tab of this browser,
// and the server being unreachable since the last answer.
let lastAnswer = 0; // Date.now() of the last answer of the server
let unreachableSince = 0; // set when a request found no server after the last answer
const SIGNIN_KEY = 'vaxo.signin'; // localStorage: {id, at} of the latest sign-in in this browser
export function signOutReason(claims, now = Date.now()) {
  if (claims.exp && claims.exp * 1000 <= now) return 'Your session expired. Sign in again.';
  if (unreachableSince) return 'The server restarted, which ends every session. Sign in again.';
  let other = null;
  try {
    other = JSON.parse(localStorage.getItem(SIGNIN_KEY) || 'null');
  } catch {
    other = null;
  }
  if (other && other.id === claims.id && claims.iat && other.at > claims.iat * 1000 && other.token !== tokenTail(token)) {
    return `${claims.id} signed in in another tab or window of this browser, which ends the session here. Sign in again.`;
  }
  if (now - lastAnswer > 15000) {
    return `You were signed out: ${claims.id || 'this user'} signed in elsewhere or the server restarted. Sign in again.`;
  }
  return `${claims.id || 'This user'} signed in elsewhere (another browser or device), which ends the session here. Sign in again.`;
}
const tokenTail = (t) => (t || '').slice(-16);

export function setToken(t, reason = '') {
  if (t && t !== token) {
    try {
      const claims = JSON.parse(atob(t.split('.')[1].replace(/-/g, '+').replace(/_/g, '/')));
      localStorage.setItem(SIGNIN_KEY, JSON.stringify({ id: claims.id, at: Date.now(), token: tokenTail(t) }));
    } catch {
      /* not a token this page can read: nothing to tell other tabs */
    }
    unreachableSince = 0;
    lastAnswer = Date.now();
  }
  if (!t && token) {
    if (reason) sessionStorage.setItem(REASON, reason);
    else sessionStorage.removeItem(REASON);
  }
  token = t || '';
  if (token) sessionStorage.setItem(KEY, token);
  else sessionStorage.removeItem(KEY);
  for (const fn of listeners) fn(token);
}

// Calls fn(token) whenever the token changes (sign-in, sign-out, a refused token).
export function onTokenChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// The login name held in the token's claims (display only; the server checks the token).
export function tokenClaims() {
  try {
    const part = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    return JSON.parse(atob(part));
  } catch {
    return {};
  }
}

// Whether the signed-in account holds the administrator role (the token's "role" claim). The server
// refuses a user every route that changes the server itself, runs programs or wipes what others rely on;
// the screens show such controls to administrators only.
export function isAdmin() {
  return tokenClaims().role === true;
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The readable text of an answer body: a JSON string, {"message"}, {"error"}, {"error": {"message"}}, or
// the text itself.
export function errorText(status, body) {
  if (body === '' || body === undefined) return `Request failed (HTTP ${status})`;
  try {
    const v = JSON.parse(body);
    if (typeof v === 'string') return v;
    if (v && typeof v === 'object') {
      if (typeof v.message === 'string') return v.message;
      if (typeof v.error === 'string') return v.error;
      if (v.error && typeof v.error.message === 'string') return v.error.message;
    }
    if (v === false) return `Request refused (HTTP ${status})`;
  } catch {
    /* not JSON: the text itself */
  }
  return String(body).trim();
}

// One request. `body` is sent as JSON unless `form` is set (then as a form). Answers the parsed JSON (or
// the text when it is not JSON). Throws ApiError with the server's text on any status but 2xx; a 401
// forgets the token, which sends the UI back to sign-in.
export async function api(method, path, body, { form = false, timeoutMs = 30000 } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  let payload;
  if (body !== undefined) {
    if (form) {
      payload = new URLSearchParams(body);
    } else {
      headers['Content-Type'] = 'application/json';
      payload = JSON.stringify(body);
    }
  }
  let res;
  try {
    res = await fetch(path, { method, headers, body: payload, signal: AbortSignal.timeout(timeoutMs) });
  } catch (e) {
    if (!unreachableSince) unreachableSince = Date.now();
    throw new ApiError(0, e && e.name === 'TimeoutError' ? 'The server did not answer in time' : 'The server cannot be reached');
  }
  const text = await res.text();
  if (res.status === 401 && token && headers.Authorization === `Bearer ${token}`) {
    setToken('', signOutReason(tokenClaims()));
    throw new ApiError(401, errorText(401, text) || 'Signed out');
  }
  if (res.status !== 401) {
    lastAnswer = Date.now();
    unreachableSince = 0;
  }
  if (!res.ok) throw new ApiError(res.status, errorText(res.status, text));
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export const get = (p, o) => api('GET', p, undefined, o);
export const post = (p, b, o) => api('POST', p, b, o);
export const put = (p, b, o) => api('PUT', p, b, o);
export const del = (p, o) => api('DELETE', p, undefined, o);
