// Collectors: the list with their state, enabling and disabling, deleting, and adding one of the types
// that the server offers, its options drawn as a form from the type's schema (or typed as JSON in the
// advanced view). "Check configuration" and "Add collector" send the same request body; the server's
// check decides for both.
import { useState } from 'preact/hooks';
import { del, get, isAdmin, post } from '../api.js';
import { check, initial, loadSchema, SchemaForm, serverErrors } from '../schemaform.js';
import { AdminsOnly, Busy, ErrorText, Field, html, Select, useAction, useLoad } from '../ui.js';

export function CollectorsView() {
  const [list, listErr, reload] = useLoad(async () => (await get('/v1/datacollectors')) || []);
  const [types] = useLoad(async () => (await get('/v1/datacollector/types')) || {});
  const [schemas, schemaErr] = useLoad(async () => {
    const [own, modbus] = await Promise.all([loadSchema('collectors.json'), loadSchema('modbus.json')]);
    // The Modbus and LabJack collectors: the options they share with the rule actions, and a schedule.
    const polled = (s) => ({ ...s, properties: { ...s.properties, ...modbus.schedule } });
    return { ...own, 14: polled(modbus.modbus), 15: polled(modbus.labjack) };
  });
  const [form, setForm] = useState({ name: '', type: '', enabled: true, options: {}, jsonErr: '' });
  const [tried, setTried] = useState(false);
  const [run, busy, error, setError] = useAction();
  const schema = (schemas && schemas[form.type]) || { type: 'object' };
  // The options as edited; a type just chosen starts from its schema's defaults (null until edited, so
  // that the defaults are the schema's even when it arrives after the choice).
  const options = form.options ?? initial(schema);
  // The server's refusal names fields by their labels: each line shows at its field too.
  const refused = serverErrors(schema, (error || '').replace(/^Invalid configuration provided: /, ''));
  const errors = { ...refused, ...check(schema, options, tried) };
  const setType = (t) => {
    setForm({ ...form, type: t, options: null, jsonErr: '' });
    setTried(false);
  };
  const typeName = (t) => (types && types[String(t)]) || `type ${t}`;

  const [runOp, opBusy, opError] = useAction();
  const op = async (fn) => {
    if ((await runOp(fn)) !== undefined) reload();
  };
  const [checked, setChecked] = useState('');
  // The request body of both buttons, or nothing (and the reason shown) while a field is wrong.
  const request = () => {
    setChecked('');
    setTried(true);
    if (form.jsonErr) return setError('Configuration: ' + form.jsonErr), null;
    if (Object.keys(check(schema, options, true)).length) return null;
    return { Name: form.name.trim(), Type: Number(form.type), IsEnable: form.enabled, Config: { controller: { options } } };
  };
  // The server's own check of a configuration for the chosen type, without adding anything.
  const validate = async () => {
    const body = request();
    if (!body) return;
    const r = await run(() => post('/v1/datacollector/config/validate/new', { ...body, Config: JSON.stringify(body.Config) }));
    if (r !== undefined) setChecked(String(r));
  };
  const add = async (e) => {
    e.preventDefault();
    const body = request();
    if (!body) return;
    const id = await run(() => post('/v1/datacollector', body));
    if (id !== undefined) {
      setChecked(`Collector ${body.Name} added`);
      setForm({ ...form, name: '', options: null, jsonErr: '' });
      setTried(false);
      reload();
    }
  };

  // Collectors open ports and lines, poll devices and run plug-ins: only administrators change them.
  const admin = isAdmin();
  return html`<section>
    <h1>Collectors</h1>
    <${ErrorText} text=${listErr || schemaErr || opError} />
    <${Busy} on=${busy || opBusy} />
    ${list && list.length === 0 && html`<p class="muted">No collector yet.</p>`}
    <div class="scroll"><table class="stack">
      <thead><tr><th scope="col">Name</th><th scope="col">Type</th><th scope="col">State</th><th scope="col"><span class="sr">Operations</span></th></tr></thead>
      <tbody>${(list || []).map(
        (c) => html`<tr data-collector=${c.name}>
          <td data-label="Name">${c.name}</td><td data-label="Type">${typeName(c.type)}</td>
          <td data-label="State"><span class=${'pill ' + (c.isEnabled ? 'on' : 'off')}>${c.isEnabled ? 'enabled' : 'disabled'}</span>
            ${c.controller && c.controller.status !== undefined ? html` <span class="muted">${c.controller.status ? 'running' : 'stopped'}</span>` : ''}</td>
          <td class="buttons">${admin && html`
            <button disabled=${busy} onClick=${() => op(() => post(`/v1/datacollector/${c.isEnabled ? 'disable' : 'enable'}/${encodeURIComponent(c.id)}`))}>
              ${c.isEnabled ? 'Disable' : 'Enable'}</button>
            <button class="danger" disabled=${busy} onClick=${() => confirm(`Delete collector ${c.name}?`) && op(() => del('/v1/datacollector/' + encodeURIComponent(c.id)))}>Delete</button>`}
          </td></tr>`,
      )}</tbody>
    </table></div>
    ${!admin && html`<${AdminsOnly} what="Adding, changing and deleting collectors" />`}
    ${admin && html`<form class="card" onSubmit=${add}>
      <h2>Add a collector</h2>
      <${Field} label="Name" id="collector-name" value=${form.name} onInput=${(v) => setForm({ ...form, name: v })} required />
      <${Select} label="Type" id="collector-type" value=${form.type} onChange=${setType}
        options=${[['', 'Choose…'], ...Object.entries(types || {})]} />
      <${Field} label="Enabled" id="collector-enabled" type="checkbox" value=${form.enabled} onInput=${(v) => setForm({ ...form, enabled: v })} />
      ${form.type &&
      schemas &&
      html`<${SchemaForm} key=${form.type} schema=${schema} value=${options} errors=${errors} idp="collector-opt-" jsonLabel="Options (JSON)"
        onChange=${(options, jsonErr) => setForm({ ...form, options, jsonErr })} />`}
      <${ErrorText} text=${error || (tried && Object.keys(errors).length ? 'Some fields need a change: see the marks above.' : '')} />
      ${checked && html`<p class="ok" role="status">${checked}</p>`}
      <div class="buttons">
        <button type="button" disabled=${busy || !form.type} onClick=${validate}>Check configuration</button>
        <button type="submit" disabled=${busy || !form.type}>Add collector</button>
      </div>
    </form>`}
  </section>`;
}
