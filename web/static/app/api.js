// Talking to the server: the bearer token (kept in memory and in sessionStorage, never in a URL), one
// request helper that turns every failure into an Error carrying the server's own text, and the
// sign-out that a 401 answer causes.

const KEY = 'vaxo.token';
let token = sessionStorage.getItem(KEY) || '';
const listeners = new Set();

export function getToken() {
  return token;
}

export function setToken(t) {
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
    throw new ApiError(0, e && e.name === 'TimeoutError' ? 'The server did not answer in time' : 'The server cannot be reached');
  }
  const text = await res.text();
  if (res.status === 401 && token) {
    setToken('');
    throw new ApiError(401, errorText(401, text) || 'Signed out');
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
