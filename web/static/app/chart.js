// Time-series charts over uPlot, and the reading of the stacked tables that the dashboard data routes
// answer: [["timestamp", path...], ["<ms>", value...], ...].
import uPlot from 'uplot';
import { useEffect, useRef } from 'preact/hooks';
import { post } from './api.js';
import { html } from './ui.js';

// Rows of a stacked table as {ts (seconds), values[]}; non-numeric values become null.
export function parseStacked(table) {
  if (!Array.isArray(table) || table.length < 1) return [];
  return table.slice(1).map((row) => ({
    ts: Number(row[0]) / 1000,
    values: row.slice(1).map((v) => (typeof v === 'number' ? v : typeof v === 'boolean' ? Number(v) : null)),
  }));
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
// yet written to the store show too.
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
  return mergeRows([parseStacked(hist), parseStacked(recent)], from.getTime() / 1000, to.getTime() / 1000);
}

const colors = ['#1f6feb', '#d1242f', '#1a7f37', '#9a6700', '#8250df', '#bf3989'];

// A line chart of rows ({ts, values[]}) with one series per label.
export function Chart({ rows, labels, height = 300 }) {
  const box = useRef(null);
  const plot = useRef(null);
  useEffect(() => {
    const el = box.current;
    const data = [rows.map((r) => r.ts), ...labels.map((_, i) => rows.map((r) => r.values[i]))];
    const opts = {
      width: Math.max(200, el.clientWidth),
      height,
      series: [{}, ...labels.map((l, i) => ({ label: l, stroke: colors[i % colors.length], width: 2, spanGaps: true }))],
      axes: [{}, { size: 60 }],
    };
    if (plot.current) plot.current.destroy();
    plot.current = new uPlot(opts, data, el);
    const resize = () => plot.current && plot.current.setSize({ width: Math.max(200, el.clientWidth), height });
    window.addEventListener('resize', resize);
    return () => window.removeEventListener('resize', resize);
  }, [rows, labels.join('\n'), height]);
  useEffect(() => () => plot.current && plot.current.destroy(), []);
  return html`<div class="chart" ref=${box} role="img" aria-label=${'Chart of ' + labels.join(', ')}></div>`;
}
