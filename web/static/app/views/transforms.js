// Transforms: the stored list in execution order (each with its fields), adding one (its kind, and the
// kind's fields drawn from the transform schema that the server validates with, or JSON in the advanced
// view) and deleting.
import { useState } from 'preact/hooks';
import { del, get, post } from '../api.js';
import { check, initial, loadSchema, SchemaForm, serverErrors, summary } from '../schemaform.js';
import { Busy, ErrorText, html, Select, useAction, useLoad } from '../ui.js';

// The configuration schema of each kind, from the schema's branches: {kind: schema}.
const kindsOf = (schema) =>
  Object.fromEntries(((schema && schema.oneOf) || []).map((b) => [b.properties.transformType.const, b.properties.config]));

// The list from either a bare array or the {data: [...]} envelope.
const listOf = (r) => (Array.isArray(r) ? r : r && Array.isArray(r.data) ? r.data : []);

export function TransformsView() {
  const [list, listErr, reload] = useLoad(async () => listOf(await get('/v1/transforms')));
  const [kinds, schemaErr] = useLoad(async () => kindsOf(await loadSchema('transform.schema.json')));
  const [form, setForm] = useState({ transformType: '', config: {}, jsonErr: '' });
  const [tried, setTried] = useState(false);
  const [done, setDone] = useState('');
  const kind = form.transformType || (kinds && Object.keys(kinds)[0]) || '';
  const schema = (kinds && kinds[kind]) || { type: 'object' };
  const config = form.transformType ? form.config : initial(schema);
  // The server's refusal of what was last sent, shown at the fields it names until the next change.
  const [refused, setRefused] = useState('');
  const local = check(schema, config, tried);
  const errors = { ...serverErrors(schema, refused), ...local };
  const setKind = (k) => {
    setRefused('');
    setForm({ transformType: k, config: initial(kinds[k]), jsonErr: '' });
    setTried(false);
  };
  const [run, busy, error, setError] = useAction();
  const [runOp, opBusy, opError] = useAction();
  const add = async (e) => {
    e.preventDefault();
    setDone('');
    setTried(true);
    if (form.jsonErr) return setError('Configuration: ' + form.jsonErr);
    if (Object.keys(check(schema, config, true)).length) return;
    let why = '';
    const r = await run(() =>
      post('/v1/transforms', { transformType: kind, config }).catch((x) => {
        why = x.message;
        throw x;
      }),
    );
    setRefused(why);
    if (r !== undefined) {
      setDone(`Transform ${config.name} added`);
      setForm({ transformType: kind, config: initial(schema), jsonErr: '' });
      setTried(false);
      reload();
    }
  };
  return html`<section>
    <h1>Transforms</h1>
    <${ErrorText} text=${listErr || schemaErr || opError} />
    <${Busy} on=${busy || opBusy} />
    ${list && list.length === 0 && html`<p class="muted">No transform yet.</p>`}
    <ol class="rows">${(list || []).map(
      (t) => html`<li data-transform=${t.config && t.config.name}><strong>${t.transformType}</strong>
        <span class="muted summary">${kinds && kinds[t.transformType] ? summary(kinds[t.transformType], t.config) : JSON.stringify(t.config)}</span>
        <span class="actions"><button class="danger" disabled=${busy}
          onClick=${async () => confirm('Delete this transform?') && (await runOp(() => del('/v1/transforms/' + encodeURIComponent(t.id)))) !== undefined && reload()}>Delete</button></span></li>`,
    )}</ol>
    <form class="card" onSubmit=${add}>
      <h2>Add a transform</h2>
      <${Select} label="Kind" id="transform-kind" value=${kind} onChange=${setKind} options=${Object.keys(kinds || {}).map((k) => [k, k])} />
      ${kinds &&
      html`<${SchemaForm} key=${kind} schema=${schema} value=${config} errors=${errors} idp="transform-"
        onChange=${(c, jsonErr) => {
          setForm({ transformType: kind, config: c, jsonErr });
          setRefused('');
        }} />`}
      <${ErrorText} text=${tried && Object.keys(local).length ? 'Some fields need a change: see the marks above.' : error} />
      ${done && html`<p class="ok" role="status">${done}</p>`}
      <button type="submit" disabled=${busy || !kinds}>Add transform</button>
    </form>
  </section>`;
}
