// Storage settings (the history store's settings in force, changed through a form drawn from their
// schema, or as JSON in the advanced view), the data folders, and the export of one metric's history with
// a progress indicator.
import { useState } from 'preact/hooks';
import { get, post } from '../api.js';
import { rangeText } from '../chart.js';
import { check, loadSchema, SchemaForm } from '../schemaform.js';
import { Busy, ErrorText, Field, html, useAction, useLoad } from '../ui.js';

export function StorageView() {
  const [cfg, setCfg] = useState(null); // {value, jsonErr, n}: n renews the form after a save
  const [schema, schemaErr] = useLoad(() => loadSchema('storage.json'));
  const [, cfgErr] = useLoad(async () => setCfg({ value: await get('/v1/datastore/config'), jsonErr: '', n: 0 }));
  const [dirs, , reloadDirs] = useLoad(() => get('/v1/storage/data/directories'));
  const [run, busy, error, setError] = useAction();
  const [saved, setSaved] = useState('');
  const [exp, setExp] = useState({ metric: '', hours: '24' });
  const [exportRun, exporting, exportErr] = useAction();
  const [exported, setExported] = useState(null);

  const errors = schema && cfg ? check(schema, cfg.value, true) : {};
  const save = async (e) => {
    e.preventDefault();
    setSaved('');
    if (cfg.jsonErr) return setError('Settings: ' + cfg.jsonErr);
    if (Object.keys(errors).length) return setError('Some fields need a change: see the marks above.');
    const r = await run(() => post('/v1/datastore/config', cfg.value));
    if (r !== undefined) {
      // What the server stored, which may differ from what was sent (a sync interval raised to the flush
      // interval, say).
      setCfg({ value: r, jsonErr: '', n: cfg.n + 1 });
      setSaved('Saved');
    }
  };
  const doExport = async (e) => {
    e.preventDefault();
    setExported(null);
    const to = new Date();
    const from = new Date(to.getTime() - Number(exp.hours) * 3600000);
    const r = await exportRun(() =>
      post('/v1/storage/data/export/' + encodeURIComponent(exp.metric.trim()), { from: rangeText(from), to: rangeText(new Date(to.getTime() + 60000)) }, { timeoutMs: 600000 }),
    );
    if (r !== undefined) {
      const text = typeof r === 'string' ? r : JSON.stringify(r, null, 2);
      setExported(URL.createObjectURL(new Blob([text], { type: 'application/json' })));
    }
  };

  return html`<section>
    <h1>Storage</h1>
    <form class="card" onSubmit=${save}>
      <h2>History settings</h2>
      <${ErrorText} text=${cfgErr || schemaErr} />
      ${(cfg === null || !schema) && !cfgErr && !schemaErr
        ? html`<${Busy} on=${true} label="Loading…" />`
        : cfg && schema && html`<${SchemaForm} key=${cfg.n} schema=${schema} value=${cfg.value} errors=${errors} idp="storage-" jsonLabel="Settings (JSON)"
            onChange=${(value, jsonErr) => setCfg({ ...cfg, value, jsonErr })} />`}
      <${ErrorText} text=${error} />
      ${saved && html`<p class="ok" role="status">${saved}</p>`}
      <button type="submit" disabled=${busy || cfg === null || !schema}>Save settings</button>
    </form>
    <form class="card" onSubmit=${doExport}>
      <h2>Export a metric's history</h2>
      <div class="grid2">
        <${Field} label="Metric name" id="export-metric" value=${exp.metric} onInput=${(v) => setExp({ ...exp, metric: v })} required />
        <${Field} label="Hours back" id="export-hours" type="number" min="1" value=${exp.hours} onInput=${(v) => setExp({ ...exp, hours: v })} />
      </div>
      <button type="submit" disabled=${exporting}>Export</button>
      <${Busy} on=${exporting} label="Exporting… this can take a while" />
      <${ErrorText} text=${exportErr} />
      ${exported && html`<p><a href=${exported} download=${exp.metric + '.json'}>Download the export</a></p>`}
    </form>
    <article class="card">
      <h2>Data folders</h2>
      <button onClick=${reloadDirs}>Refresh</button>
      <pre class="scroll">${typeof dirs === 'string' ? dirs : JSON.stringify(dirs, null, 2)}</pre>
    </article>
  </section>`;
}
