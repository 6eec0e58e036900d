// Collectors: the list with their state, enabling and disabling, deleting, and adding one of the types
// that the server offers with its configuration as JSON (checked by the server).
import { useState } from 'preact/hooks';
import { del, get, post } from '../api.js';
import { Busy, ErrorText, Field, html, Select, useAction, useLoad } from '../ui.js';

export function CollectorsView() {
  const [list, listErr, reload] = useLoad(async () => (await get('/v1/datacollectors')) || []);
  const [types] = useLoad(async () => (await get('/v1/datacollector/types')) || {});
  const [form, setForm] = useState({ name: '', type: '', enabled: true, config: '{\n  "controller": {\n    "options": {}\n  }\n}' });
  const [run, busy, error, setError] = useAction();
  const typeName = (t) => (types && types[String(t)]) || `type ${t}`;

  const op = async (fn) => {
    if ((await run(fn)) !== undefined) reload();
  };
  const [checked, setChecked] = useState('');
  // The server's own check of a configuration for the chosen type, without adding anything.
  const check = async () => {
    setChecked('');
    let config;
    try {
      config = JSON.stringify(JSON.parse(form.config));
    } catch (x) {
      setError('Configuration: ' + x.message);
      return;
    }
    const r = await run(() =>
      post('/v1/datacollector/config/validate/new', { Name: form.name.trim(), Type: Number(form.type), IsEnable: form.enabled, Config: config }),
    );
    if (r !== undefined) setChecked(String(r));
  };
  const add = async (e) => {
    e.preventDefault();
    let config;
    try {
      config = JSON.parse(form.config);
    } catch (x) {
      setError('Configuration: ' + x.message);
      return;
    }
    await op(() => post('/v1/datacollector', { Name: form.name.trim(), Type: Number(form.type), IsEnable: form.enabled, Config: config }));
  };

  return html`<section>
    <h1>Collectors</h1>
    <${ErrorText} text=${listErr || error} />
    <${Busy} on=${busy} />
    ${list && list.length === 0 && html`<p class="muted">No collector yet.</p>`}
    <div class="scroll"><table>
      <thead><tr><th scope="col">Name</th><th scope="col">Type</th><th scope="col">State</th><th scope="col"><span class="sr">Operations</span></th></tr></thead>
      <tbody>${(list || []).map(
        (c) => html`<tr data-collector=${c.name}>
          <td>${c.name}</td><td>${typeName(c.type)}</td>
          <td><span class=${'pill ' + (c.isEnabled ? 'on' : 'off')}>${c.isEnabled ? 'enabled' : 'disabled'}</span>
            ${c.controller && c.controller.status !== undefined ? html` <span class="muted">${c.controller.status ? 'running' : 'stopped'}</span>` : ''}</td>
          <td class="buttons">
            <button disabled=${busy} onClick=${() => op(() => post(`/v1/datacollector/${c.isEnabled ? 'disable' : 'enable'}/${encodeURIComponent(c.id)}`))}>
              ${c.isEnabled ? 'Disable' : 'Enable'}</button>
            <button class="danger" disabled=${busy} onClick=${() => confirm(`Delete collector ${c.name}?`) && op(() => del('/v1/datacollector/' + encodeURIComponent(c.id)))}>Delete</button>
          </td></tr>`,
      )}</tbody>
    </table></div>
    <form class="card" onSubmit=${add}>
      <h2>Add a collector</h2>
      <${Field} label="Name" id="collector-name" value=${form.name} onInput=${(v) => setForm({ ...form, name: v })} required />
      <${Select} label="Type" id="collector-type" value=${form.type} onChange=${(v) => setForm({ ...form, type: v })}
        options=${[['', 'Choose…'], ...Object.entries(types || {})]} />
      <${Field} label="Enabled" id="collector-enabled" type="checkbox" value=${form.enabled} onInput=${(v) => setForm({ ...form, enabled: v })} />
      <${Field} label="Configuration (JSON)" id="collector-config" type="textarea" rows="8" value=${form.config}
        onInput=${(v) => setForm({ ...form, config: v })} />
      ${checked && html`<p class="ok" role="status">${checked}</p>`}
      <div class="buttons">
        <button type="button" disabled=${busy || !form.type} onClick=${check}>Check configuration</button>
        <button type="submit" disabled=${busy || !form.type}>Add collector</button>
      </div>
    </form>
  </section>`;
}
