// Users and groups: for administrators the accounts, creating one, changing one's details, groups and role,
// setting a new password for it, enabling, disabling and deleting; for a user his own account alone (which
// he changes under My profile).
import { useState } from 'preact/hooks';
import { del, get, isAdmin, post, put, tokenClaims } from '../api.js';
import { AdminsOnly, Busy, Done, ErrorText, Field, fmtTime, html, Link, useAction, useLoad } from '../ui.js';
import { PasswordHint } from './access.js';

const splitList = (text) => text.split(',').map((x) => x.trim()).filter(Boolean);

// One account's details, groups and role, and a new password for it, as an administrator sets them.
function UserEditor({ u, onDone, onCancel }) {
  const [f, setF] = useState({ fname: u.fname || '', lname: u.lname || '', email: u.email || '', phone: u.phone || '',
    groups: (u.groups || []).join(', '), admin: !!(u.role & 1) });
  const [password, setPassword] = useState('');
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  const set = (k) => (v) => setF({ ...f, [k]: v });
  // The server keeps a role of 0 as "unchanged": an administrator whose role has no other bit cannot be
  // made a plain user here.
  const role = f.admin ? (u.role | 1) : (u.role & ~1);
  const stuck = !f.admin && role === 0 && (u.role & 1) === 1;
  const save = async (e) => {
    e.preventDefault();
    setDone('');
    const body = { id: u.id, fname: f.fname, lname: f.lname, email: f.email, phone: f.phone, groups: splitList(f.groups), role: stuck ? u.role : role };
    if ((await run(() => put('/v1/users/update', body))) !== undefined) onDone(`User ${u.id} saved.`);
  };
  const reset = async () => {
    setDone('');
    if ((await run(() => post('/v1/users/resetpassworduser', { id: u.id, password }))) !== undefined) {
      setPassword('');
      setDone(`New password set for ${u.id}. Tell it to them; they can change it under My profile.`);
    }
  };
  return html`<div class="card" data-editing=${u.id}>
    <form onSubmit=${save}>
      <h2>User ${u.id}</h2>
      <div class="grid2">
        <${Field} label="First name" id="edit-user-fname" value=${f.fname} onInput=${set('fname')} />
        <${Field} label="Last name" id="edit-user-lname" value=${f.lname} onInput=${set('lname')} />
        <${Field} label="E-mail" id="edit-user-email" type="email" value=${f.email} onInput=${set('email')} />
        <${Field} label="Phone" id="edit-user-phone" type="tel" value=${f.phone} onInput=${set('phone')} />
        <${Field} label="Groups (comma-separated)" id="edit-user-groups" value=${f.groups} onInput=${set('groups')} />
        <${Field} label="Administrator" id="edit-user-admin" type="checkbox" value=${f.admin} onInput=${set('admin')} disabled=${u.isAdmin} />
      </div>
      ${u.isAdmin && html`<p class="muted">The first administrator keeps the administrator role.</p>`}
      ${stuck && html`<p class="warn" role="status">This account has no role but administrator, which cannot be taken back here: it stays an administrator.</p>`}
      <div class="buttons"><button type="submit" disabled=${busy}>Save user</button>
        <button type="button" class="secondary" onClick=${onCancel}>Close</button></div>
    </form>
    <div class="buttons">
      <${Field} label=${'New password for ' + u.id} id="edit-user-password" type="password" autocomplete="new-password" value=${password}
        onInput=${setPassword} aria-describedby="edit-user-password-rule" />
      <button type="button" disabled=${busy || !password} onClick=${reset}>Set password</button>
    </div>
    <${PasswordHint} id="edit-user-password-rule" />
    <${ErrorText} text=${error} />
    <${Done} text=${done} />
  </div>`;
}

export function UsersView() {
  const admin = isAdmin();
  const [users, usersErr, reload] = useLoad(async () =>
    admin ? (await get('/v1/users/get')) || [] : [await get('/v1/users/get/' + encodeURIComponent(tokenClaims().id || ''))],
  );
  const [groups, , reloadGroups] = useLoad(async () => (await get('/v1/groups')) || []);
  const [form, setForm] = useState({ id: '', password: '', fname: '', lname: '', email: '', phone: '', admin: false, groups: '' });
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  const [editing, setEditing] = useState('');
  const [edited, setEdited] = useState('');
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
    <div class="scroll"><table class="stack">
      <thead><tr><th scope="col">Login</th><th scope="col">Name</th><th scope="col">Role</th><th scope="col">Groups</th>
        <th scope="col">Last sign-in</th><th scope="col">State</th><th scope="col"><span class="sr">Operations</span></th></tr></thead>
      <tbody>${(users || []).map(
        (u) => html`<tr data-user=${u.id}><td data-label="Login">${u.id}</td><td data-label="Name">${[u.fname, u.lname].filter(Boolean).join(' ')}</td>
          <td data-label="Role">${u.role & 1 ? 'administrator' : 'user'}</td><td data-label="Groups">${(u.groups || []).join(', ')}</td>
          <td data-label="Last sign-in">${fmtTime(u.lastloggedin)}</td>
          <td data-label="State"><span class=${'pill ' + (u.status ? 'on' : 'off')}>${u.status ? 'enabled' : 'disabled'}</span></td>
          <td class="buttons">${admin && html`<button disabled=${busy} onClick=${() => {
            setEdited('');
            setEditing(u.id);
          }}>Edit</button>`}
            ${!admin && html`<${Link} href="/profile">Change my details or password<//>`}
            ${admin && !u.isAdmin &&
          html`<button disabled=${busy} onClick=${() => op(() => put('/v1/users/disable/' + encodeURIComponent(u.id), { status: !u.status }))}>
              ${u.status ? 'Disable' : 'Enable'}</button>
            <button class="danger" disabled=${busy} onClick=${() => confirm(`Delete user ${u.id}?`) && op(() => del('/v1/users/delete/' + encodeURIComponent(u.id)))}>Delete</button>`}</td></tr>`,
      )}</tbody>
    </table></div>
    ${admin && editing && (users || []).some((u) => u.id === editing) &&
    html`<${UserEditor} key=${editing} u=${users.find((u) => u.id === editing)} onCancel=${() => setEditing('')}
      onDone=${(text) => {
        setEdited(text);
        setEditing('');
        reload();
        reloadGroups();
      }} />`}
    <${Done} text=${!editing && edited} />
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
