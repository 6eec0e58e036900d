// The signed-in user's own account: name, company, mail and phone, and a new password (the current one
// is checked first).
import { useState } from 'preact/hooks';
import { get, post, put, tokenClaims } from '../api.js';
import { Busy, Done, ErrorText, Field, html, useAction, useLoad } from '../ui.js';
import { PasswordHint } from './access.js';

export function ProfileView() {
  const me = tokenClaims().id || '';
  const [user, setUser] = useState(null);
  const [, loadErr] = useLoad(async () => setUser(await get('/v1/users/get/' + encodeURIComponent(me))), [me]);
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  const [pw, setPw] = useState({ current: '', next: '', again: '' });
  const [runPw, pwBusy, pwError, setPwError] = useAction();
  const [pwDone, setPwDone] = useState('');
  if (loadErr) return html`<section><h1>My profile</h1><${ErrorText} text=${loadErr} /></section>`;
  if (!user) return html`<section><h1>My profile</h1><${Busy} on=${true} label="Loading…" /></section>`;
  const set = (k) => (v) => setUser({ ...user, [k]: v });

  const save = async (e) => {
    e.preventDefault();
    setDone('');
    // The role goes back as stored: the server refuses a change of it from a plain user and for the
    // protected administrator.
    const body = { id: me, fname: user.fname, lname: user.lname, company: user.company, email: user.email, phone: user.phone, role: user.role };
    if ((await run(() => put('/v1/users/update', body))) !== undefined) setDone('Profile saved.');
  };
  const changePassword = async (e) => {
    e.preventDefault();
    setPwDone('');
    if (pw.next !== pw.again) return setPwError('The new password and its repetition differ.');
    const ok = await runPw(async () => {
      await post('/v1/users/validateuser', { id: me, password: pw.current }).catch((err) => {
        throw new Error(err.status === 400 ? 'The current password is not right.' : err.message);
      });
      return post('/v1/users/resetpassworduser', { id: me, password: pw.next });
    });
    if (ok !== undefined) {
      setPw({ current: '', next: '', again: '' });
      setPwDone('Password changed. Use it at your next sign-in.');
    }
    return undefined;
  };

  return html`<section>
    <h1>My profile</h1>
    <p class="muted">Signed in as ${me} · ${user.role & 1 ? 'administrator' : 'user'}${(user.groups || []).length ? ' · groups ' + user.groups.join(', ') : ''}</p>
    <form class="card" onSubmit=${save}>
      <h2>Details</h2>
      <div class="grid2">
        <${Field} label="First name" id="me-fname" value=${user.fname} onInput=${set('fname')} />
        <${Field} label="Last name" id="me-lname" value=${user.lname} onInput=${set('lname')} />
        <${Field} label="Company" id="me-company" value=${user.company} onInput=${set('company')} />
        <${Field} label="E-mail" id="me-email" type="email" value=${user.email} onInput=${set('email')} />
        <${Field} label="Phone" id="me-phone" type="tel" value=${user.phone} onInput=${set('phone')} />
      </div>
      <${ErrorText} text=${error} />
      <${Done} text=${done} />
      <button type="submit" disabled=${busy}>Save profile</button>
    </form>
    <form class="card" onSubmit=${changePassword}>
      <h2>Password</h2>
      <div class="grid2">
        <${Field} label="Current password" id="me-password-current" type="password" autocomplete="current-password" value=${pw.current}
          onInput=${(v) => setPw({ ...pw, current: v })} required />
        <${Field} label="New password" id="me-password-new" type="password" autocomplete="new-password" value=${pw.next}
          onInput=${(v) => setPw({ ...pw, next: v })} required aria-describedby="me-password-rule" />
        <${Field} label="New password again" id="me-password-again" type="password" autocomplete="new-password" value=${pw.again}
          onInput=${(v) => setPw({ ...pw, again: v })} required />
      </div>
      <${PasswordHint} id="me-password-rule" />
      <${ErrorText} text=${pwError} />
      <${Done} text=${pwDone} />
      <button type="submit" disabled=${pwBusy}>Change password</button>
    </form>
  </section>`;
}
