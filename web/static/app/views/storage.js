// Storage settings (the history store's settings in force, changed as JSON), the data folders, and the
// export of one metric's history with a progress indicator.
import { useState } from 'preact/hooks';
import { get, post } from '../api.js';
import { rangeText } from '../chart.js';
import { Busy, ErrorText, Field, html, useAction, useLoad } from '../ui.js';

export function StorageView() {
  const [cfgText, setCfgText] = useState(null);
  const [, cfgErr] = useLoad(async () => setCfgText(JSON.stringify(await get('/v1/datastore/config'), null, 2)));
  const [dirs, , reloadDirs] = useLoad(() => get('/v1/storage/data/directories'));
  const [run, busy, error, setError] = useAction();
  const [saved, setSaved] = useState('');
  const [exp, setExp] = useState({ metric: '', hours: '24' });
  const [exportRun, exporting, exportErr] = useAction();
  const [exported, setExported] = useState(null);

  const save = async (e) => {
    e.preventDefault();
    setSaved('');
    let body;
    try {
      body = JSON.parse(cfgText);
    } catch (x) {
      setError('Settings: ' + x.message);
      return;
    }
    const r = await run(() => post('/v1/datastore/config', body));
    if (r !== undefined) {
      setCfgText(JSON.stringify(r, null, 2));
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
      <${ErrorText} text=${cfgErr} />
      ${cfgText === null && !cfgErr ? html`<${Busy} on=${true} label="Loading…" />` : html`<${Field} label="Settings (JSON)" id="storage-config"
        type="textarea" rows="12" value=${cfgText} onInput=${setCfgText} />`}
      <${ErrorText} text=${error} />
      ${saved && html`<p class="ok" role="status">${saved}</p>`}
      <button type="submit" disabled=${busy || cfgText === null}>Save settings</button>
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
