// Time-series charts over uPlot, the time-range control of History and the dashboards, and the reading of
// the stacked tables that the dashboard data routes answer: [["timestamp", path...], ["<ms>", value...], ...].
import uPlot from 'uplot';
import { useEffect, useRef } from 'preact/hooks';
import { post } from './api.js';
import { Field, html, readable, Select } from './ui.js';

// Rows of a stacked table as {ts (seconds), values[]}; non-numeric values become null.
export function parseStacked(table) {
  if (!Array.isArray(table) || table.length < 1) return [];
  return table.slice(1).map((row) => ({
    ts: Number(row[0]) / 1000,
    values: row.slice(1).map((v) => (typeof v === 'number' ? v : typeof v === 'boolean' ? Number(v) : null)),
  }));
}

// Per column of stacked tables: whether the values it holds are all Booleans (drawn as steps).
export function booleanColumns(tables, count) {
  return Array.from({ length: count }, (_, i) => {
    const vals = tables.flatMap((t) => (Array.isArray(t) ? t.slice(1).map((r) => r[i + 1]) : [])).filter((v) => v !== null && v !== undefined);
    return vals.length > 0 && vals.every((v) => typeof v === 'boolean');
  });
}

// Merges rows by time (later sources win) and sorts them; keeps rows within [from, to] seconds.
export function mergeRows(lists, from = -Infinity, to = Infinity) {
  const byTs = new Map();
  for (const list of lists) for (const r of list) if (r.ts >= from && r.ts <= to) byTs.set(r.ts, r);
  return [...byTs.values()].sort((a, b) => a.ts - b.ts);
}

// The "YYYY-MM-DD:HH:MM" UTC text of history requests.
export function rangeText(d) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())}:${p(d.getUTCHours())}:${p(d.getUTCMinutes())}`;
}

// History of `paths` between two Dates, with the recent in-memory samples merged in so that values not
// yet written to the store show too. The rows carry `booleans`: per path, whether it holds Booleans.
export async function readSeries(paths, from, to, { resolution = 1, downsampling = 0 } = {}) {
  const end = new Date(to.getTime() + 60000); // the range texts have minute precision
  const [hist, recent] = await Promise.all([
    post('/v1/dashboard/data/history/stacked', {
      metrics: paths,
      from: rangeText(from),
      to: rangeText(end),
      resolution,
      downsampling,
    }, { timeoutMs: 120000 }),
    downsampling === 0 ? post('/v1/dashboard/data/buffer/stacked', { metrics: paths }) : Promise.resolve([]),
  ]);
  const rows = mergeRows([parseStacked(hist), parseStacked(recent)], from.getTime() / 1000, to.getTime() / 1000);
  rows.booleans = booleanColumns([hist, recent], paths.length);
  return rows;
}

// A time range is {last: minutes} (relative to now) or {from, to} in Unix milliseconds.
export const relativeRanges = [
  [15, 'Last 15 minutes'],
  [60, 'Last hour'],
  [360, 'Last 6 hours'],
  [1440, 'Last 24 hours'],
  [10080, 'Last 7 days'],
  [43200, 'Last 30 days'],
];
const refreshes = [['0', 'Off'], ['10', 'Every 10 s'], ['30', 'Every 30 s'], ['60', 'Every minute'], ['300', 'Every 5 minutes']];

// The [from, to] Dates of a range at `now`.
export function resolveRange(r, now = Date.now()) {
  if (r && r.last) return [new Date(now - r.last * 60000), new Date(now)];
  return [new Date(r.from), new Date(r.to)];
}

// Twice the span: a relative range reaches twice as far back; a custom one grows by half a span on each
// side (never past now when it ended before).
export function zoomOut(r, now = Date.now()) {
  if (r.last) return { last: r.last * 2 };
  const span = r.to - r.from;
  return { from: r.from - span / 2, to: Math.min(r.to + span / 2, Math.max(r.to, now)) };
}

// Half a span earlier (direction -1) or later (1); the range becomes a custom one.
export function shift(r, direction, now = Date.now()) {
  const [f, t] = resolveRange(r, now).map((d) => d.getTime());
  const step = ((t - f) / 2) * direction;
  return { from: f + step, to: t + step };
}

const localInput = (ms) => {
  const d = new Date(ms);
  return new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 16);
};

function rangeLabel(r) {
  const m = r.last;
  if (m % 1440 === 0) return `Last ${m / 1440} days`;
  if (m % 60 === 0) return `Last ${m / 60} hours`;
  return `Last ${m} minutes`;
}

// One control for a chart's time range: relative ranges, a custom one, zoom out, shift, and (with
// onRefresh) auto-refresh every so many seconds.
export function TimeRange({ value, onChange, refresh = 0, onRefresh, id = 'range' }) {
  const rel = value.last ? String(value.last) : 'custom';
  const options = relativeRanges.map(([m, t]) => [String(m), t]);
  if (value.last && !relativeRanges.some(([m]) => m === value.last)) options.push([rel, rangeLabel(value)]);
  const pick = (v) => {
    if (v !== 'custom') return onChange({ last: Number(v) });
    const [f, t] = resolveRange(value);
    return onChange({ from: f.getTime(), to: t.getTime() });
  };
  const setEnd = (k, text) => {
    const ms = new Date(text).getTime();
    if (!isNaN(ms)) onChange({ ...value, [k]: ms });
  };
  return html`<div class="timerange toolbar" role="group" aria-label="Time range">
    <${Select} label="Range" id=${id} value=${rel} onChange=${pick} options=${[...options, ['custom', 'Custom range']]} />
    ${!value.last &&
    html`<${Field} label="From" id=${id + '-from'} type="datetime-local" value=${localInput(value.from)} onInput=${(t) => setEnd('from', t)} />
      <${Field} label="To" id=${id + '-to'} type="datetime-local" value=${localInput(value.to)} onInput=${(t) => setEnd('to', t)} />`}
    <div class="buttons">
      <button type="button" class="link" onClick=${() => onChange(shift(value, -1))} aria-label="Earlier" title="Earlier">◀</button>
      <button type="button" class="link" onClick=${() => onChange(zoomOut(value))}>Zoom out</button>
      <button type="button" class="link" onClick=${() => onChange(shift(value, 1))} aria-label="Later" title="Later">▶</button>
    </div>
    ${onRefresh &&
    html`<${Select} label="Auto-refresh" id=${id + '-refresh'} value=${String(refresh)} onChange=${(v) => onRefresh(Number(v))} options=${refreshes} />`}
  </div>`;
}

// Calls fn every `seconds` (0: never) while the tab is shown.
export function useRefresh(fn, seconds, deps = []) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (!seconds) return undefined;
    const t = setInterval(() => !document.hidden && ref.current(), seconds * 1000);
    return () => clearInterval(t);
  }, [seconds, ...deps]);
}

// Axis times in the browser's locale: times of day within a day, dates (with times when the ticks are
// hours apart) beyond.
function axisTimes(u, splits, axisIdx, space, incr) {
  const first = splits[0];
  const last = splits[splits.length - 1];
  const long = last - first > 86400;
  const f =
    incr >= 86400
      ? new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' })
      : long
        ? new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' })
        : new Intl.DateTimeFormat(undefined, incr < 60 ? { timeStyle: 'medium' } : { timeStyle: 'short' });
  return splits.map((s) => f.format(new Date(s * 1000)));
}

const hoverTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'short', timeStyle: 'medium' });

const colors = ['#1f6feb', '#d1242f', '#1a7f37', '#9a6700', '#8250df', '#bf3989'];

// A line chart of rows ({ts, values[]}) with one series per label. `range` ([from, to] in seconds) sets
// the time axis whatever the data cover; `units` (one per label) label the series and the value axis; a
// series whose `booleans` entry is true is drawn as steps.
export function Chart({ rows, labels, height = 300, range, units = [], booleans = [] }) {
  const box = useRef(null);
  const plot = useRef(null);
  const unitText = [...new Set(units.filter(Boolean))].join(', ');
  useEffect(() => {
    const el = box.current;
    const data = [rows.map((r) => r.ts), ...labels.map((_, i) => rows.map((r) => r.values[i]))];
    const steps = uPlot.paths.stepped({ align: 1 });
    const opts = {
      width: Math.max(200, el.clientWidth),
      height,
      series: [
        // The time under the pointer in the axis's locale and clock (24-hour where the axis is).
        { value: (u, ts) => (ts == null ? '—' : hoverTime.format(new Date(ts * 1000))) },
        ...labels.map((l, i) => ({
          label: units[i] ? `${l} (${units[i]})` : l,
          stroke: colors[i % colors.length],
          width: 2,
          spanGaps: true,
          value: (u, v) => (v == null ? '—' : readable(v)),
          ...(booleans[i] ? { paths: steps } : {}),
        })),
      ],
      scales: { x: range ? { time: true, range: () => range } : { time: true } },
      axes: [{ values: axisTimes }, { size: unitText ? 70 : 60, label: unitText || undefined }],
    };
    if (plot.current) plot.current.destroy();
    plot.current = new uPlot(opts, data, el);
    const resize = () => plot.current && plot.current.setSize({ width: Math.max(200, el.clientWidth), height });
    window.addEventListener('resize', resize);
    return () => window.removeEventListener('resize', resize);
  }, [rows, labels.join('\n'), height, range ? range.join(',') : '', units.join('\n'), booleans.join(',')]);
  useEffect(() => () => plot.current && plot.current.destroy(), []);
  const span = range ? new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }) : null;
  const label =
    'Chart of ' + labels.join(', ') + (unitText ? ' in ' + unitText : '') +
    (span ? ` from ${span.format(new Date(range[0] * 1000))} to ${span.format(new Date(range[1] * 1000))}` : '');
  return html`<div class="chart" ref=${box} role="img" aria-label=${label}></div>`;
}
