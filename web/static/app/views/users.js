// Users and groups: for administrators the accounts, creating one, enabling, disabling and deleting; for
// a user his own account alone.
import { useState } from 'preact/hooks';
import { del, get, isAdmin, post, put, tokenClaims } from '../api.js';
import { AdminsOnly, Busy, Done, ErrorText, Field, fmtTime, html, useAction, useLoad } from '../ui.js';
import { PasswordHint } from './access.js';

export function UsersView() {
  const admin = isAdmin();
  const [users, usersErr, reload] = useLoad(async () =>
    admin ? (await get('/v1/users/get')) || [] : [await get('/v1/users/get/' + encodeURIComponent(tokenClaims().id || ''))],
  );
  const [groups, , reloadGroups] = useLoad(async () => (await get('/v1/groups')) || []);
  const [form, setForm] = useState({ id: '', password: '', fname: '', lname: '', email: '', phone: '', admin: false, groups: '' });
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  const op = async (fn) => {
    setDone('');
    const r = await run(fn);
    if (r !== undefined) {
      reload();
      reloadGroups();
    }
    return r;
  };
  const create = async (e) => {
    e.preventDefault();
    const { admin, groups: g, ...rest } = form;
    const body = { ...rest, id: form.id.trim(), role: admin ? 1 : 0, groups: g.split(',').map((x) => x.trim()).filter(Boolean) };
    if ((await op(() => post('/v1/users/user', body))) !== undefined) {
      setDone(`User ${body.id} created.`);
      setForm({ ...form, id: '', password: '' });
    }
  };
  const set = (k) => (v) => setForm({ ...form, [k]: v });
  return html`<section>
    <h1>Users</h1>
    <${ErrorText} text=${usersErr || error} />
    <${Busy} on=${busy} />
    <div class="scroll"><table>
      <thead><tr><th scope="col">Login</th><th scope="col">Name</th><th scope="col">Role</th><th scope="col">Groups</th>
        <th scope="col">Last sign-in</th><th scope="col">State</th><th scope="col"><span class="sr">Operations</span></th></tr></thead>
      <tbody>${(users || []).map(
        (u) => html`<tr><td>${u.id}</td><td>${[u.fname, u.lname].filter(Boolean).join(' ')}</td>
          <td>${u.role & 1 ? 'administrator' : 'user'}</td><td>${(u.groups || []).join(', ')}</td><td>${fmtTime(u.lastloggedin)}</td>
          <td><span class=${'pill ' + (u.status ? 'on' : 'off')}>${u.status ? 'enabled' : 'disabled'}</span></td>
          <td class="buttons">${admin && !u.isAdmin &&
          html`<button disabled=${busy} onClick=${() => op(() => put('/v1/users/disable/' + encodeURIComponent(u.id), { status: !u.status }))}>
              ${u.status ? 'Disable' : 'Enable'}</button>
            <button class="danger" disabled=${busy} onClick=${() => confirm(`Delete user ${u.id}?`) && op(() => del('/v1/users/delete/' + encodeURIComponent(u.id)))}>Delete</button>`}</td></tr>`,
      )}</tbody>
    </table></div>
    <p class="muted">Groups in use: ${(groups || []).join(', ') || 'none'}</p>
    ${!admin && html`<${AdminsOnly} what="Creating, disabling and deleting accounts" />`}
    ${admin && html`<form class="card" onSubmit=${create}>
      <h2>New user</h2>
      <div class="grid2">
        <${Field} label="Login name" id="user-id" value=${form.id} onInput=${set('id')} required autocomplete="off" />
        <${Field} label="Password" id="user-password" type="password" value=${form.password} onInput=${set('password')} required autocomplete="new-password"
          aria-describedby="user-password-rule" />
        <${PasswordHint} id="user-password-rule" />
        <${Field} label="First name" id="user-fname" value=${form.fname} onInput=${set('fname')} />
        <${Field} label="Last name" id="user-lname" value=${form.lname} onInput=${set('lname')} />
        <${Field} label="E-mail" id="user-email" type="email" value=${form.email} onInput=${set('email')} />
        <${Field} label="Phone" id="user-phone" type="tel" value=${form.phone} onInput=${set('phone')} />
        <${Field} label="Groups (comma-separated)" id="user-groups" value=${form.groups} onInput=${set('groups')} />
        <${Field} label="Administrator" id="user-admin" type="checkbox" value=${form.admin} onInput=${set('admin')} />
      </div>
      <${Done} text=${done} />
      <button type="submit" disabled=${busy}>Create user</button>
    </form>`}
  </section>`;
}
