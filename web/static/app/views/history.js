// History of one or several metrics as one chart over a chosen time range, with units on the axis.
import { useEffect, useState } from 'preact/hooks';
import { Chart, readSeries, resolveRange, TimeRange, useRefresh } from '../chart.js';
import { Busy, ErrorText, Field, html, knownPaths, metricInfo, navigate, Select, useAction, useLoad } from '../ui.js';
import { GettingStarted } from './start.js';

const resolutions = [['1', 'minutes'], ['2', 'hours'], ['3', 'days']];
const combines = [['0', 'every sample'], ['3', 'mean'], ['1', 'minimum'], ['2', 'maximum'], ['4', 'count'], ['6', 'last value']];

export function HistoryView() {
  const params = new URLSearchParams(location.search);
  const given = params.getAll('path');
  const [path, setPath] = useState(given[0] || '');
  // The other metrics drawn in the same chart.
  const [more, setMore] = useState(given.slice(1));
  const [range, setRange] = useState({ last: Number(params.get('range')) || 60 });
  const [refresh, setRefresh] = useState(0);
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

  const chosen = [...new Set([path.trim(), ...more].filter(Boolean))];
  const load = async (r = range) => {
    const all = chosen;
    if (all.length === 0) return;
    const [f, t] = resolveRange(r);
    if (isNaN(f) || isNaN(t) || f >= t) throw new Error('Choose a start before the end');
    const [rows, info] = await Promise.all([
      readSeries(all, f, t, { resolution: Number(resolution), downsampling: Number(downsampling) }),
      metricInfo(),
    ]);
    setResult({ paths: all, rows, range: [f.getTime() / 1000, t.getTime() / 1000], units: all.map((p) => (info.get(p) || {}).units || '') });
  };
  const show = (e) => {
    if (e) e.preventDefault();
    const q = chosen.map((p) => 'path=' + encodeURIComponent(p)).join('&');
    navigate('/history?' + q, { replace: true });
    run(load);
  };
  const changeRange = (r) => {
    setRange(r);
    if (chosen.length) run(() => load(r));
  };
  const addMetric = () => {
    const p = path.trim();
    if (p && !more.includes(p)) setMore([...more, p]);
    setPath('');
  };
  useEffect(() => {
    if (chosen.length) run(load);
  }, []);
  // Auto-refresh redraws a range relative to now; a fixed range stays as it is.
  useRefresh(() => range.last && chosen.length && run(load), refresh, [range, chosen.join('\n'), resolution, downsampling]);

  const numeric = result && result.rows.some((r) => r.values.some((v) => v !== null));
  return html`<section>
    <h1>History</h1>
    <form class="toolbar" onSubmit=${show}>
      <${Field} label="Metric path" value=${path} onInput=${setPath} list="paths" required=${more.length === 0} placeholder="/node/metric" />
      <datalist id="paths">${(paths || []).map((p) => html`<option value=${p} />`)}</datalist>
      <div class="buttons"><button type="button" class="link" onClick=${addMetric} disabled=${!path.trim()}>Add another metric</button></div>
      <${Select} label="Intervals" value=${resolution} onChange=${setResolution} options=${resolutions} />
      <${Select} label="Combine" value=${downsampling} onChange=${setDownsampling} options=${combines} />
      <button type="submit" disabled=${busy}>Show</button>
    </form>
    ${more.length > 0 &&
    html`<div class="chips" aria-label="Also in the chart">${more.map(
      (p) => html`<span class="chip">${p}<button type="button" aria-label=${'Remove ' + p} onClick=${() => setMore(more.filter((x) => x !== p))}>✕</button></span>`,
    )}</div>`}
    <${TimeRange} value=${range} onChange=${changeRange} refresh=${refresh} onRefresh=${setRefresh} id="history-range" />
    ${((paths && paths.length === 0 && !path) || started) && html`<${GettingStarted} onChange=${onStarted} />`}
    <${ErrorText} text=${error} />
    <${Busy} on=${busy} label="Reading history…" />
    ${result &&
    (numeric
      ? html`<p class="muted">${result.rows.length} points of ${result.paths.join(', ')}</p>
          <${Chart} rows=${result.rows} labels=${result.paths} range=${result.range} units=${result.units} booleans=${result.rows.booleans} />`
      : html`<p>No numeric values of ${result.paths.join(', ')} in this range.</p>`)}
  </section>`;
}
