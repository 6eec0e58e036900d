// Transforms: the stored list in execution order, adding one (its kind and configuration as JSON) and
// deleting.
import { useState } from 'preact/hooks';
import { del, get, post } from '../api.js';
import { Busy, ErrorText, Field, html, Select, useAction, useLoad } from '../ui.js';

// The fields each kind needs, as a starting point for its configuration.
const templates = {
  compute: { name: '', description: '', expression: '', nodeID: '', metric: '' },
  translate: { name: '', description: '', condition: '', value: '', nodeID: '', metric: '' },
  alarm: { name: '', description: '', condition: '', severity: 'major', message: '', nodeID: '', metric: '' },
};
const templateText = (k) => JSON.stringify(templates[k], null, 2);

// The list from either a bare array or the {data: [...]} envelope.
const listOf = (r) => (Array.isArray(r) ? r : r && Array.isArray(r.data) ? r.data : []);

export function TransformsView() {
  const [list, listErr, reload] = useLoad(async () => listOf(await get('/v1/transforms')));
  const [form, setForm] = useState({ transformType: 'compute', config: templateText('compute') });
  // A new kind brings its own fields unless the configuration was already edited.
  const setKind = (k) =>
    setForm({ transformType: k, config: Object.keys(templates).some((x) => templateText(x) === form.config) ? templateText(k) : form.config });
  const [run, busy, error, setError] = useAction();
  const add = async (e) => {
    e.preventDefault();
    let config;
    try {
      config = JSON.parse(form.config);
    } catch (x) {
      setError('Configuration: ' + x.message);
      return;
    }
    if ((await run(() => post('/v1/transforms', { transformType: form.transformType.trim(), config }))) !== undefined) reload();
  };
  return html`<section>
    <h1>Transforms</h1>
    <${ErrorText} text=${listErr || error} />
    <${Busy} on=${busy} />
    ${list && list.length === 0 && html`<p class="muted">No transform yet.</p>`}
    <ol class="rows">${(list || []).map(
      (t) => html`<li><strong>${t.transformType}</strong> <code class="wrap">${JSON.stringify(t.config)}</code>
        <span class="actions"><button class="danger" disabled=${busy}
          onClick=${async () => confirm('Delete this transform?') && (await run(() => del('/v1/transforms/' + encodeURIComponent(t.id)))) !== undefined && reload()}>Delete</button></span></li>`,
    )}</ol>
    <form class="card" onSubmit=${add}>
      <h2>Add a transform</h2>
      <${Select} label="Kind" id="transform-kind" value=${form.transformType} onChange=${setKind}
        options=${Object.keys(templates).map((k) => [k, k])} />
      <${Field} label="Configuration (JSON)" id="transform-config" type="textarea" rows="6" value=${form.config} onInput=${(v) => setForm({ ...form, config: v })} />
      <button type="submit" disabled=${busy}>Add transform</button>
    </form>
  </section>`;
}
