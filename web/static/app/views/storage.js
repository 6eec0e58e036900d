// Storage settings (the history store's settings in force, changed through a form drawn from their
// schema, or as JSON in the advanced view), the data folders, and the export of one metric's history with
// a progress indicator.
import { useState } from 'preact/hooks';
import { get, isAdmin, post } from '../api.js';
import { rangeText } from '../chart.js';
import { check, loadSchema, SchemaForm } from '../schemaform.js';
import { AdminsOnly, Busy, ErrorText, Field, html, knownPaths, useAction, useLoad } from '../ui.js';

// The series of one metric path in an export answer ([{name, data: [[time, value], ...]}]), or null.
export function seriesOf(answer, path) {
  let list = answer;
  if (typeof list === 'string') {
    try {
      list = JSON.parse(list);
    } catch {
      return null;
    }
  }
  return (Array.isArray(list) ? list : []).find((x) => x && x.name === path && Array.isArray(x.data)) || null;
}

// One series as CSV: a header and one line per sample; texts quoted, quotes doubled.
export function toCSV(series) {
  const cell = (v) => (typeof v === 'string' ? `"${v.replace(/"/g, '""')}"` : v === null || v === undefined ? '' : typeof v === 'object' ? `"${JSON.stringify(v).replace(/"/g, '""')}"` : String(v));
  return ['time,' + cell(series.name), ...series.data.map(([t, v]) => `${t},${cell(v)}`)].join('\n') + '\n';
}

// A size in bytes as people read it.
export function bytes(n) {
  const v = Number(n) || 0;
  if (v < 1024) return `${v} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let x = v / 1024;
  let i = 0;
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024;
    i += 1;
  }
  return `${x < 10 ? x.toFixed(1) : Math.round(x)} ${units[i]}`;
}

// The data folders answer ([{id, name, childOf, prop: {size, modTime}}], the parent named by its id) as a
// tree: each entry with its size and time, its children under it. A text answer ("No metrics present")
// is shown as it is.
export function FolderTree({ dirs }) {
  if (typeof dirs === 'string') return html`<p class="muted">${dirs}</p>`;
  const list = Array.isArray(dirs) ? dirs : [];
  if (!list.length) return html`<p class="muted">No data folders yet.</p>`;
  const ids = new Set(list.map((d) => d.id));
  const under = (parent) => list.filter((d) => (parent === null ? !ids.has(d.childOf) : d.childOf === parent));
  const branch = (parent, seen) =>
    html`<ul class="tree">${under(parent).map((d) => {
      const p = d.prop || {};
      const when = p.modTime ? new Date(p.modTime) : null;
      return html`<li data-folder=${d.name}><span><strong>${d.name}</strong> <span class="muted">${bytes(p.size)}${when && !isNaN(when) ? ' · ' + when.toLocaleString() : ''}</span></span>
        ${!seen.has(d.id) && under(d.id).length > 0 && branch(d.id, new Set([...seen, d.id]))}</li>`;
    })}</ul>`;
  return branch(null, new Set());
}

export function StorageView() {
  const [cfg, setCfg] = useState(null); // {value, jsonErr, n}: n renews the form after a save
  const [schema, schemaErr] = useLoad(() => loadSchema('storage.json'));
  const [, cfgErr] = useLoad(async () => setCfg({ value: await get('/v1/datastore/config'), jsonErr: '', n: 0 }));
  const [dirs, , reloadDirs] = useLoad(() => get('/v1/storage/data/directories'));
  const [run, busy, error, setError] = useAction();
  const [saved, setSaved] = useState('');
  const [exp, setExp] = useState({ path: '', hours: '24' });
  const [paths] = useLoad(() => knownPaths());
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
  // The export reads one metric name for every node that has it; the series of the chosen path is kept.
  // A path that the device listing does not name (what a rule or transform writes) is read through the
  // history route instead, which takes any path.
  const doExport = async (e) => {
    e.preventDefault();
    setExported(null);
    const path = exp.path.trim();
    const parts = path.split('/');
    const to = new Date();
    const from = new Date(to.getTime() - Number(exp.hours) * 3600000);
    const range = { from: rangeText(from), to: rangeText(new Date(to.getTime() + 60000)) };
    const series = await exportRun(async () => {
      if (parts.length !== 3 || parts[0] !== '' || !parts[1] || !parts[2]) throw new Error('Enter a metric path such as /greenhouse/temp');
      const all = await post('/v1/storage/data/export/' + encodeURIComponent(parts[2]), range, { timeoutMs: 600000 });
      return (
        seriesOf(all, path) ||
        seriesOf(
          await post(`/v1/dashboard/data/history/${encodeURIComponent(parts[1])}/${encodeURIComponent(parts[2])}`, { ...range, resolution: 1, downsampling: 0 }, { timeoutMs: 600000 }),
          path,
        ) || { name: path, data: [] }
      );
    });
    if (series === undefined) return;
    const base = path.slice(1).replace(/\//g, '_');
    setExported({
      path,
      count: series.data.length,
      json: series.data.length ? URL.createObjectURL(new Blob([JSON.stringify(series, null, 2)], { type: 'application/json' })) : '',
      csv: series.data.length ? URL.createObjectURL(new Blob([toCSV(series)], { type: 'text/csv' })) : '',
      base,
    });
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
      ${isAdmin()
        ? html`<button type="submit" disabled=${busy || cfg === null || !schema}>Save settings</button>`
        : html`<${AdminsOnly} what="Changing the history settings" />`}
    </form>
    <form class="card" onSubmit=${doExport}>
      <h2>Export a metric's history</h2>
      <div class="grid2">
        <${Field} label="Metric path" id="export-metric" value=${exp.path} onInput=${(v) => setExp({ ...exp, path: v })} required
          list="export-paths" placeholder="/node/metric" />
        <datalist id="export-paths">${(paths || []).map((p) => html`<option value=${p} />`)}</datalist>
        <${Field} label="Hours back" id="export-hours" type="number" min="1" value=${exp.hours} onInput=${(v) => setExp({ ...exp, hours: v })} />
      </div>
      <button type="submit" disabled=${exporting}>Export</button>
      <${Busy} on=${exporting} label="Exporting… this can take a while" />
      <${ErrorText} text=${exportErr} />
      ${exported &&
      (exported.count === 0
        ? html`<p class="note" role="status">No data of ${exported.path} in this range.</p>`
        : html`<p role="status">${exported.count} samples of ${exported.path}:
            <a href=${exported.csv} download=${exported.base + '.csv'}>Download CSV</a> ·
            <a href=${exported.json} download=${exported.base + '.json'}>Download JSON</a></p>`)}
    </form>
    <article class="card">
      <h2>Data folders</h2>
      <button onClick=${reloadDirs}>Refresh</button>
      <${FolderTree} dirs=${dirs} />
    </article>
  </section>`;
}
