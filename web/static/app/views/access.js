// First-run set-up (creating the administrator) and sign-in.
import { useEffect, useState } from 'preact/hooks';
import { get, getToken, post, setToken, takeSignOutReason } from '../api.js';
import { Busy, ErrorText, Field, html, navigate, useAction } from '../ui.js';

function nextPath() {
  const n = new URLSearchParams(location.search).get('next');
  // Only paths of this UI: never another site, never the API.
  return n && n.startsWith('/') && !n.startsWith('//') && !n.startsWith('/v1') && !n.startsWith('/setup') && !n.startsWith('/signin')
    ? n
    : '/devices';
}

// The password rule that the server holds to, shown beside every new password.
export const PASSWORD_RULE = 'At least 6 characters, no spaces.';
export function PasswordHint({ id }) {
  return html`<p id=${id} class="muted hint">${PASSWORD_RULE}</p>`;
}

export function SetupView() {
  const [state, setState] = useState(null);
  const [loadError, setLoadError] = useState('');
  const [form, setForm] = useState({ id: 'admin', password: '', confirm: '' });
  const [run, busy, error, setError] = useAction();

  useEffect(() => {
    get('/onboarding').then(
      (r) => {
        const cats = (r && r.payload && r.payload.categories) || {};
        if (cats.adminUser && cats.adminUser.state === 'create') setState(r.payload);
        else navigate(getToken() ? nextPath() : '/signin' + location.search, { replace: true });
      },
      (e) => setLoadError(e.message),
    );
  }, []);

  const submit = async (e) => {
    e.preventDefault();
    if (form.password !== form.confirm) {
      setError('The two passwords differ');
      return;
    }
    const r = await run(() => post('/onboarding', { adminCredentials: { id: form.id.trim(), password: form.password } }));
    if (!r) return;
    if (r.payload && r.payload.token) {
      setToken(r.payload.token);
      navigate('/devices', { replace: true });
    } else {
      setError(r.message || 'The administrator was not created');
    }
  };

  if (loadError) return html`<main class="narrow"><h1>Vaxo</h1><${ErrorText} text=${loadError} /></main>`;
  if (!state) return html`<main class="narrow"><${Busy} on=${true} label="Loading…" /></main>`;
  const nv = state.categories.newAppVersion;
  return html`<main class="narrow">
    <h1>Welcome to Vaxo</h1>
    ${state.categories.introduction && state.categories.introduction.state === 'show' &&
    html`<p>Vaxo gathers readings from your devices, stores them as time series, acts on them through rules
      and shows them here. Start by creating the administrator account.</p>`}
    ${nv && nv.state === true && nv.metadata && nv.metadata.dbVersion &&
    html`<p class="note">Updated from version ${nv.metadata.dbVersion} to ${nv.metadata.appVersion}.</p>`}
    <form onSubmit=${submit} class="card">
      <h2>Administrator account</h2>
      <${Field} label="Login name" value=${form.id} onInput=${(v) => setForm({ ...form, id: v })} required autocomplete="username" />
      <${Field} label="Password" type="password" value=${form.password} onInput=${(v) => setForm({ ...form, password: v })}
        required autocomplete="new-password" aria-describedby="setup-password-rule" />
      <${PasswordHint} id="setup-password-rule" />
      <${Field} label="Repeat password" type="password" value=${form.confirm} onInput=${(v) => setForm({ ...form, confirm: v })}
        required autocomplete="new-password" />
      <${ErrorText} text=${error} />
      <button type="submit" disabled=${busy}>Create administrator</button>
      <${Busy} on=${busy} />
    </form>
  </main>`;
}

export function SignInView() {
  const [form, setForm] = useState({ id: '', password: '' });
  const [reason] = useState(takeSignOutReason);
  const [run, busy, error] = useAction();
  const submit = async (e) => {
    e.preventDefault();
    const r = await run(() => post('/users/signin', { id: form.id.trim(), password: form.password }));
    if (r && r.token) {
      setToken(r.token);
      navigate(nextPath(), { replace: true });
    }
  };
  return html`<main class="narrow">
    <h1>Vaxo</h1>
    <form onSubmit=${submit} class="card">
      <h2>Sign in</h2>
      ${reason && html`<p class="note" role="status">${reason}</p>`}
      <${Field} label="Login name" value=${form.id} onInput=${(v) => setForm({ ...form, id: v })} required autocomplete="username" />
      <${Field} label="Password" type="password" value=${form.password} onInput=${(v) => setForm({ ...form, password: v })}
        required autocomplete="current-password" />
      <${ErrorText} text=${error} />
      <button type="submit" disabled=${busy}>Sign in</button>
      <${Busy} on=${busy} />
    </form>
  </main>`;
}
