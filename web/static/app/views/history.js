// History of one metric as a chart over a chosen range.
import { useEffect, useState } from 'preact/hooks';
import { Chart, readSeries } from '../chart.js';
import { Busy, ErrorText, Field, html, knownPaths, navigate, Select, useAction, useLoad } from '../ui.js';
import { GettingStarted } from './start.js';

const ranges = [
  ['15', 'Last 15 minutes'],
  ['60', 'Last hour'],
  ['360', 'Last 6 hours'],
  ['1440', 'Last 24 hours'],
  ['10080', 'Last 7 days'],
  ['custom', 'Custom range'],
];
const resolutions = [['1', 'minutes'], ['2', 'hours'], ['3', 'days']];
const combines = [['0', 'every sample'], ['3', 'mean'], ['1', 'minimum'], ['2', 'maximum'], ['4', 'count'], ['6', 'last value']];

const localInput = (d) => new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 16);

export function HistoryView() {
  const params = new URLSearchParams(location.search);
  const [path, setPath] = useState(params.get('path') || '');
  const [range, setRange] = useState(params.get('range') || '60');
  const [from, setFrom] = useState(localInput(new Date(Date.now() - 3600000)));
  const [to, setTo] = useState(localInput(new Date()));
  const [resolution, setResolution] = useState('1');
  const [downsampling, setDownsampling] = useState('0');
  const [result, setResult] = useState(null);
  const [run, busy, error] = useAction();
  // Device metrics and what rules and transforms compute.
  const [paths, , reloadPaths] = useLoad(() => knownPaths(true));
  // The next steps stay in view once used, with their answer, while the first readings arrive.
  const [started, setStarted] = useState(false);
  const onStarted = () => {
    setStarted(true);
    reloadPaths();
    setTimeout(reloadPaths, 2000);
  };

  const load = async () => {
    if (!path) return;
    let f, t;
    if (range === 'custom') {
      f = new Date(from);
      t = new Date(to);
      if (isNaN(f) || isNaN(t) || f >= t) throw new Error('Choose a start before the end');
    } else {
      t = new Date();
      f = new Date(t.getTime() - Number(range) * 60000);
    }
    const rows = await readSeries([path], f, t, { resolution: Number(resolution), downsampling: Number(downsampling) });
    setResult({ path, rows });
  };
  const show = (e) => {
    if (e) e.preventDefault();
    navigate('/history?path=' + encodeURIComponent(path), { replace: true });
    run(load);
  };
  useEffect(() => {
    if (path) run(load);
  }, []);

  const numeric = result && result.rows.some((r) => r.values[0] !== null);
  return html`<section>
    <h1>History</h1>
    <form class="toolbar" onSubmit=${show}>
      <${Field} label="Metric path" value=${path} onInput=${setPath} list="paths" required placeholder="/node/metric" />
      <datalist id="paths">${(paths || []).map((p) => html`<option value=${p} />`)}</datalist>
      <${Select} label="Range" value=${range} onChange=${setRange} options=${ranges} />
      ${range === 'custom' &&
      html`<${Field} label="From" type="datetime-local" value=${from} onInput=${setFrom} />
        <${Field} label="To" type="datetime-local" value=${to} onInput=${setTo} />`}
      <${Select} label="Intervals" value=${resolution} onChange=${setResolution} options=${resolutions} />
      <${Select} label="Combine" value=${downsampling} onChange=${setDownsampling} options=${combines} />
      <button type="submit" disabled=${busy}>Show</button>
    </form>
    ${((paths && paths.length === 0 && !path) || started) && html`<${GettingStarted} onChange=${onStarted} />`}
    <${ErrorText} text=${error} />
    <${Busy} on=${busy} label="Reading history…" />
    ${result &&
    (numeric
      ? html`<p class="muted">${result.rows.length} points of ${result.path}</p><${Chart} rows=${result.rows} labels=${[result.path]} />`
      : html`<p>No numeric values of ${result.path} in this range.</p>`)}
  </section>`;
}
