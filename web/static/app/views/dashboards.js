// Dashboards: the list (create, order, default, delete) and one dashboard with its widgets, fed by the
// dashboard data routes. The widgets live in the dashboard's settings: {"widgets": [{kind, title, path}]}
// (a gauge adds min and max, a chart the further paths it draws as "also"). A dashboard is shown as it is; its widgets are arranged, added and removed in
// its edit mode. Its charts share one time range.
import { useEffect, useState } from 'preact/hooks';
import { del, get, post, put, tokenClaims } from '../api.js';
import { Chart, readSeries, resolveRange, TimeRange, useRefresh } from '../chart.js';
import { Busy, computedPaths, ErrorText, Field, formatValue, html, Link, metricInfo, navigate, Select, useAction, useLoad, usePoll } from '../ui.js';

export function widgetsOf(settings) {
  let s = settings;
  if (typeof s === 'string') {
    try {
      s = JSON.parse(s);
    } catch {
      s = null;
    }
  }
  return s && typeof s === 'object' && Array.isArray(s.widgets) ? s.widgets : [];
}

// The page of a web-app dashboard under /webapps, from its settings' "webAppPath" (a path inside the
// web-app folder); nothing for other dashboards or a path that leaves the folder.
export function webAppPath(dash) {
  const s = dash && dash.type === 'webapp' && dash.settings && typeof dash.settings === 'object' ? dash.settings : null;
  const p = s && typeof s.webAppPath === 'string' ? s.webAppPath : '';
  if (!p || p.split('/').some((part) => part === '..' || part === '') || p.includes('\\') || p.includes(':')) return '';
  return '/webapps/' + p.split('/').map(encodeURIComponent).join('/');
}

// Web-app pages are written by MCP clients, which need no sign-in: their frame runs them with an origin of
// their own (no allow-same-origin), so they can read neither this page's storage, where the token is kept,
// nor call the REST routes as the signed-in user. The server sends the same sandbox with every /webapps
// answer, also for the page opened on its own. The token is never handed to them.
const WEBAPP_SANDBOX = 'allow-scripts allow-forms allow-popups allow-modals allow-downloads';

// Who sees a dashboard, in the server's words: administrators and users without groups see every
// dashboard; a user in groups sees those naming one of their groups.
export const GROUPS_LABEL = 'Groups that see it (comma-separated; administrators and users without groups see every dashboard)';
const splitGroups = (text) => text.split(',').map((x) => x.trim()).filter(Boolean);

// The groups of the signed-in user when they see only their groups' dashboards (a plain user in groups),
// else [] (they see them all).
function useOwnGroups() {
  const claims = tokenClaims();
  const [me] = useLoad(async () => (claims.role || !claims.id ? null : await get('/v1/users/get/' + encodeURIComponent(claims.id)).catch(() => null)), []);
  return (me && me.groups) || [];
}

// A warning when the signed-in user would not see a dashboard with these groups.
function HiddenFromMe({ groups, own }) {
  if (!own.length || !groups.length || groups.some((g) => own.includes(g))) return null;
  return html`<p class="warn" role="status">You are in ${own.join(', ')}: with these groups you will no longer see this dashboard.</p>`;
}

export function DashboardsView() {
  const [list, loadError, reload] = useLoad(() => get('/v1/dashboards'));
  const own = useOwnGroups();
  const [form, setForm] = useState({ name: '', desc: '', groups: null });
  const [run, busy, error] = useAction();
  // A user in groups makes dashboards for their groups unless they name others.
  const groupsText = form.groups ?? own.join(', ');

  const create = async (e) => {
    e.preventDefault();
    const groups = splitGroups(groupsText);
    const id = await run(() =>
      post('/v1/dashboard', { name: form.name.trim(), type: 'grid', desc: form.desc, settings: { widgets: [] }, default: false, groups }),
    );
    if (id) navigate('/dashboards/' + encodeURIComponent(id));
  };
  const move = async (i, d) => {
    const ids = list.map((x) => x.id);
    [ids[i], ids[i + d]] = [ids[i + d], ids[i]];
    if ((await run(() => post('/v1/dashboard/order', { order: ids }))) !== undefined) reload();
  };
  const makeDefault = async (id) => {
    const full = await run(() => get('/v1/dashboard/' + encodeURIComponent(id)));
    if (full && (await run(() => put('/v1/dashboard/' + encodeURIComponent(id), { ...full, default: true }))) !== undefined) reload();
  };
  const remove = async (x) => {
    if (!confirm(`Delete dashboard ${x.name}?`)) return;
    if ((await run(() => del('/v1/dashboard/' + encodeURIComponent(x.id)))) !== undefined) reload();
  };

  return html`<section>
    <h1>Dashboards</h1>
    <${ErrorText} text=${loadError || error} />
    ${list === undefined && !loadError && html`<${Busy} on=${true} label="Loading…" />`}
    ${list && list.length === 0 &&
    html`<p class="muted">No dashboard to show${own.length ? ` for your groups (${own.join(', ')})` : ''} yet. Create one below.</p>`}
    <ul class="rows">
      ${(list || []).map(
        (x, i) => html`<li>
          <${Link} href=${'/dashboards/' + encodeURIComponent(x.id)}>${x.name || '(no name)'}<//>
          ${x.default && html`<span class="pill on">default</span>`}
          <span class="muted">${x.type}${x.desc ? ' · ' + x.desc : ''}</span>
          <span class="actions">
            <button onClick=${() => move(i, -1)} disabled=${busy || i === 0} aria-label=${'Move ' + x.name + ' up'}>↑</button>
            <button onClick=${() => move(i, 1)} disabled=${busy || i === list.length - 1} aria-label=${'Move ' + x.name + ' down'}>↓</button>
            <button onClick=${() => makeDefault(x.id)} disabled=${busy || x.default}>Make default</button>
            <button class="danger" onClick=${() => remove(x)} disabled=${busy}>Delete</button>
          </span>
        </li>`,
      )}
    </ul>
    <form class="card" onSubmit=${create}>
      <h2>New dashboard</h2>
      <${Field} label="Name" id="new-dashboard-name" value=${form.name} onInput=${(v) => setForm({ ...form, name: v })} required />
      <${Field} label="Description" id="new-dashboard-desc" value=${form.desc} onInput=${(v) => setForm({ ...form, desc: v })} />
      <${Field} label=${GROUPS_LABEL} id="new-dashboard-groups" value=${groupsText} onInput=${(v) => setForm({ ...form, groups: v })} />
      <${HiddenFromMe} groups=${splitGroups(groupsText)} own=${own} />
      <button type="submit" disabled=${busy}>Create dashboard</button>
    </form>
  </section>`;
}

// A latest value older than this is marked stale.
export const STALE_AFTER_MS = 5 * 60000;

// The latest value of a widget's path, asked for every 2 s: {v: {Val, Timestamp}, err, at (ms or NaN)}.
function useLatest(path) {
  const [v, setV] = useState(null);
  const [err, setErr] = useState('');
  usePoll(async () => {
    const [, node, ...rest] = path.split('/');
    try {
      setV(await get(`/v1/dashboard/data/${encodeURIComponent(node)}/${encodeURIComponent(rest.join('/'))}`));
      setErr('');
    } catch (e) {
      setErr(e.message);
    }
  }, 2000, [path]);
  const ts = v && v.Val !== '' && v.Timestamp ? Date.parse(v.Timestamp.replace(/([+-]\d\d)(\d\d)$/, '$1:$2')) : NaN;
  return { v, err, at: ts };
}

function Stale({ at }) {
  if (isNaN(at) || Date.now() - at < STALE_AFTER_MS) return null;
  return html`<p class="stale" role="status">Stale: last value at ${new Date(at).toLocaleString()}</p>`;
}

function ValueWidget({ w }) {
  const { v, err, at } = useLatest(w.path);
  const [info] = useLoad(() => metricInfo(), []);
  return html`<div class=${'big' + (!isNaN(at) && Date.now() - at >= STALE_AFTER_MS ? ' is-stale' : '')}>${formatValue(v && v.Val, info && info.get(w.path))}</div>
    <${Stale} at=${at} /><${ErrorText} text=${err} />`;
}

// A half-circle gauge between the widget's min and max.
function GaugeWidget({ w }) {
  const { v, err, at } = useLatest(w.path);
  const [info] = useLoad(() => metricInfo(), []);
  const min = Number(w.min ?? 0);
  const max = Number(w.max ?? 100);
  const val = v && typeof v.Val === 'number' ? v.Val : null;
  const frac = val === null || !(max > min) ? 0 : Math.min(1, Math.max(0, (val - min) / (max - min)));
  const angle = Math.PI * (1 - frac);
  const x = 50 + 40 * Math.cos(angle);
  const y = 50 - 40 * Math.sin(angle);
  return html`<svg class="gauge" viewBox="0 0 100 56" role="img" aria-label=${`${w.title}: ${formatValue(val, info && info.get(w.path))} of ${min} to ${max}`}>
      <path d="M10 50 A40 40 0 0 1 90 50" fill="none" stroke="#e3e8ee" stroke-width="9" />
      ${val !== null && frac > 0 && html`<path d=${`M10 50 A40 40 0 0 1 ${x.toFixed(2)} ${y.toFixed(2)}`} fill="none" stroke="#1f6feb" stroke-width="9" />`}
    </svg>
    <div class="big gauge-value">${formatValue(val === null && v ? v.Val : val, info && info.get(w.path))}</div>
    <p class="muted gauge-scale"><span>${min}</span><span>${max}</span></p>
    <${Stale} at=${at} /><${ErrorText} text=${err} />`;
}

// Where a control writes the metric it shows: a device's metric under its own name (the path shown may be
// its alias), anything else (what rules and transforms write) at its path.
const writePath = (info, path) => ((info && info.get(path)) || {}).writeTo || path;

// A switch that writes true or false to its path as a reading (the metric API's write route), and shows
// the latest value.
function SwitchWidget({ w }) {
  const { v, err, at } = useLatest(w.path);
  const [run, busy, error] = useAction();
  const held = !!(v && (v.Val === true || v.Val === 1 || v.Val === 'true'));
  // What was written shows until the cache holds it (or the write failed).
  const [want, setWant] = useState(null);
  useEffect(() => {
    if (want !== null && held === want) setWant(null);
  }, [held, want]);
  const on = want !== null ? want : held;
  const [info] = useLoad(() => metricInfo(), []);
  const set = async (value) => {
    setWant(value);
    const r = await run(() => post('/v1/data', { dataFormat: 'datapoint', data: [{ metric: writePath(info, w.path), value }] }));
    if (r === undefined) setWant(null);
  };
  return html`<label class="check switch"><input type="checkbox" role="switch" checked=${on} disabled=${busy}
      onChange=${(e) => set(e.target.checked)} /> ${on ? 'On' : 'Off'}</label>
    <${Stale} at=${at} /><${ErrorText} text=${error || err} />`;
}

// A number typed and written to the widget's path as a reading (the metric API's write route), beside
// the latest value.
function SetValueWidget({ w }) {
  const { v, err, at } = useLatest(w.path);
  const [info] = useLoad(() => metricInfo(), []);
  const [text, setText] = useState('');
  const [run, busy, error, setError] = useAction();
  const [done, setDone] = useState('');
  const send = async (e) => {
    e.preventDefault();
    setDone('');
    const value = Number(text);
    if (text.trim() === '' || !Number.isFinite(value)) return setError('Type a number');
    if ((await run(() => post('/v1/data', { dataFormat: 'datapoint', data: [{ metric: writePath(info, w.path), value }] }))) !== undefined) {
      setDone(`Sent ${value}`);
      setText('');
    }
    return undefined;
  };
  return html`<div class="big">${formatValue(v && v.Val, info && info.get(w.path))}</div>
    <form class="buttons" onSubmit=${send}>
      <${Field} label=${'New value of ' + w.title} type="number" step="any" value=${text} onInput=${setText} />
      <button type="submit" disabled=${busy}>Set</button>
    </form>
    ${done && html`<p class="ok" role="status">${done}</p>`}
    <${Stale} at=${at} /><${ErrorText} text=${error || err} />`;
}

// The metric paths of a chart widget: its path, then those added to it ("also").
export const chartPaths = (w) => [w.path, ...(Array.isArray(w.also) ? w.also : [])];

function ChartWidget({ w, range, refresh }) {
  const [data, setData] = useState(null);
  const [err, setErr] = useState('');
  const [info] = useLoad(() => metricInfo(), []);
  const paths = chartPaths(w);
  const key = paths.join('\n') + JSON.stringify(range);
  const load = async () => {
    try {
      const [f, t] = resolveRange(range);
      const rows = await readSeries(paths, f, t);
      setData({ rows, range: [f.getTime() / 1000, t.getTime() / 1000] });
      setErr('');
    } catch (e) {
      setErr(e.message);
    }
  };
  useEffect(() => {
    load();
  }, [key]);
  useRefresh(load, range.last ? refresh : 0, [key]);
  const units = paths.map((p) => ((info && info.get(p)) || {}).units || '');
  return html`${data && data.rows.length
      ? html`<${Chart} rows=${data.rows} labels=${paths} height=${180} range=${data.range} units=${units} booleans=${data.rows.booleans} />`
      : html`<p class="muted">${data ? 'No values in this range' : 'Loading…'}</p>`}
    <${ErrorText} text=${err} />`;
}

const widgetKinds = [['value', 'Latest value'], ['chart', 'Chart'], ['gauge', 'Gauge'], ['switch', 'Switch (writes true or false)'], ['setvalue', 'Set value (writes a number)']];

export function DashboardView({ id }) {
  const own = useOwnGroups();
  const [dash, setDash] = useState(null);
  const [editing, setEditing] = useState(false);
  const [, loadError] = useLoad(async () => {
    const d = await get('/v1/dashboard/' + encodeURIComponent(id));
    setDash(d);
    // Edit mode: on by itself for a dashboard without widgets.
    setEditing(widgetsOf(d && d.settings).length === 0);
  }, [id]);
  // The devices that send data, and the nodes and metrics that rules and transforms write.
  const [computed] = useLoad(computedPaths);
  const [served] = useLoad(() => get('/v1/dashboard/data/sources'));
  const sources = [...new Set([...(served || []), ...(computed || []).map((c) => c.node)])].sort();
  const [w, setW] = useState({ kind: 'value', title: '', source: '', metric: '' });
  const [listed] = useLoad(async () => {
    if (!w.source) return [];
    const t = await get('/v1/dashboard/data/source/' + encodeURIComponent(w.source) + '/types').catch(() => []);
    return Array.isArray(t) ? t : [];
  }, [w.source]);
  const types = [
    ...(listed || []),
    ...(computed || [])
      .filter((c) => c.node === w.source && !(listed || []).some((t) => t.name === c.metric))
      .map((c) => ({ name: c.metric, type: '', by: c.by })),
  ];
  const [run, busy, error] = useAction();
  const [edit, setEdit] = useState(null);
  const [range, setRange] = useState({ last: 60 });
  const [refresh, setRefresh] = useState(30);

  if (loadError) return html`<section><h1>Dashboard</h1><${ErrorText} text=${loadError} /></section>`;
  if (!dash) return html`<section><${Busy} on=${true} label="Loading…" /></section>`;
  const widgets = widgetsOf(dash.settings);
  const arranging = editing;

  const saveWidgets = async (next) => {
    const body = { ...dash, settings: { ...(typeof dash.settings === 'object' && dash.settings ? dash.settings : {}), widgets: next } };
    if ((await run(() => put('/v1/dashboard/' + encodeURIComponent(id), body))) !== undefined) setDash(body);
  };
  const add = (e) => {
    e.preventDefault();
    const path = `/${w.source}/${w.metric}`;
    const into = w.kind === 'chart' && w.into !== undefined && w.into !== '' ? Number(w.into) : -1;
    if (into >= 0 && widgets[into] && widgets[into].kind === 'chart') {
      // Another metric drawn in an existing chart.
      const target = widgets[into];
      if (!chartPaths(target).includes(path)) {
        saveWidgets(widgets.map((x, j) => (j === into ? { ...x, also: [...(x.also || []), path] } : x)));
      }
      setW({ ...w, title: '' });
      return;
    }
    const extra = w.kind === 'gauge' ? { min: Number(w.min ?? 0), max: Number(w.max ?? 100) } : {};
    saveWidgets([...widgets, { kind: w.kind, title: w.title.trim() || path, path, ...extra }]);
    setW({ ...w, title: '' });
  };
  const remove = (i) => saveWidgets(widgets.filter((_, j) => j !== i));
  const move = (i, d) => {
    const next = [...widgets];
    [next[i], next[i + d]] = [next[i + d], next[i]];
    saveWidgets(next);
  };

  const startEdit = () => setEdit({ name: dash.name || '', desc: dash.desc || '', groups: (dash.groups || []).join(', ') });
  const saveEdit = async (e) => {
    e.preventDefault();
    const body = { ...dash, name: edit.name.trim(), desc: edit.desc, groups: splitGroups(edit.groups) };
    if ((await run(() => put('/v1/dashboard/' + encodeURIComponent(id), body))) !== undefined) {
      setDash(body);
      setEdit(null);
    }
  };

  return html`<section>
    <h1>${dash.name || 'Dashboard'}</h1>
    ${edit
      ? html`<form class="card" onSubmit=${saveEdit}>
          <h2>Dashboard settings</h2>
          <div class="grid2">
            <${Field} label="Dashboard name" id="dash-name" value=${edit.name} onInput=${(v) => setEdit({ ...edit, name: v })} required />
            <${Field} label="Description" id="dash-desc" value=${edit.desc} onInput=${(v) => setEdit({ ...edit, desc: v })} />
            <${Field} label=${GROUPS_LABEL} id="dash-groups" value=${edit.groups}
              onInput=${(v) => setEdit({ ...edit, groups: v })} />
          </div>
          <${HiddenFromMe} groups=${splitGroups(edit.groups)} own=${own} />
          <div class="buttons"><button type="submit" disabled=${busy}>Save</button>
            <button type="button" class="secondary" onClick=${() => setEdit(null)}>Cancel</button></div>
        </form>`
      : html`<div class="buttons">
          <button onClick=${() => setEditing(!arranging)} aria-pressed=${arranging}>${arranging ? 'Done editing' : 'Edit widgets'}</button>
          <button class="secondary" onClick=${startEdit}>Edit dashboard</button></div>`}
    ${dash.desc && dash.desc !== '--' && html`<p class="muted">${dash.desc}</p>`}
    <${ErrorText} text=${error} />
    ${webAppPath(dash) &&
    html`<p><a href=${webAppPath(dash)} target="_blank" rel="noopener noreferrer">Open the web app on its own page</a></p>
      <iframe class="webapp" sandbox=${WEBAPP_SANDBOX} referrerpolicy="no-referrer" src=${webAppPath(dash)}
        title=${dash.name || 'Web app'}></iframe>`}
    ${dash.type !== 'webapp' && widgets.some((x) => x.kind === 'chart') &&
    html`<${TimeRange} value=${range} onChange=${setRange} refresh=${refresh} onRefresh=${setRefresh} id="dash-range" />`}
    ${dash.type !== 'webapp' &&
    html`<div class="widgets">
      ${widgets.length === 0 && html`<p class="muted">No widgets yet.</p>`}
      ${widgets.map(
        (x, i) => html`<article class=${'card widget ' + x.kind} data-path=${x.path} key=${x.kind + x.path + i}>
          <header><h2>${x.title}</h2>
            ${arranging &&
            html`<span class="actions">
              <button onClick=${() => move(i, -1)} disabled=${busy || i === 0} aria-label=${'Move ' + x.title + ' earlier'}>←</button>
              <button onClick=${() => move(i, 1)} disabled=${busy || i === widgets.length - 1} aria-label=${'Move ' + x.title + ' later'}>→</button>
              <button onClick=${() => remove(i)} disabled=${busy} aria-label=${'Remove ' + x.title}>✕</button>
            </span>`}</header>
          ${x.kind === 'chart'
            ? html`<${ChartWidget} w=${x} range=${range} refresh=${refresh} />`
            : x.kind === 'gauge'
              ? html`<${GaugeWidget} w=${x} />`
              : x.kind === 'switch'
                ? html`<${SwitchWidget} w=${x} />`
                : x.kind === 'setvalue'
                  ? html`<${SetValueWidget} w=${x} />`
                  : html`<${ValueWidget} w=${x} />`}
        </article>`,
      )}
    </div>`}
    ${dash.type !== 'webapp' && arranging &&
    html`<form class="card" onSubmit=${add}>
      <h2>Add a widget</h2>
      <div class="grid2">
        <${Select} label="Widget" value=${w.kind} onChange=${(v) => setW({ ...w, kind: v })} options=${widgetKinds} />
        ${w.kind === 'chart' && widgets.some((x) => x.kind === 'chart') &&
        html`<${Select} label="Draw in" id="widget-into" value=${w.into ?? ''} onChange=${(v) => setW({ ...w, into: v })}
          options=${[['', 'A new chart'], ...widgets.map((x, j) => [x, j]).filter(([x]) => x.kind === 'chart').map(([x, j]) => [String(j), 'The chart ' + x.title])]} />`}
        ${w.kind === 'gauge' &&
        html`<${Field} label="Gauge minimum" type="number" value=${w.min ?? 0} onInput=${(v) => setW({ ...w, min: v })} />
          <${Field} label="Gauge maximum" type="number" value=${w.max ?? 100} onInput=${(v) => setW({ ...w, max: v })} />`}
        <${Field} label="Title" id="widget-title" value=${w.title} onInput=${(v) => setW({ ...w, title: v })} />
        <${Select} label="Device" id="widget-source" value=${w.source} onChange=${(v) => setW({ ...w, source: v, metric: '' })}
          options=${[['', 'Choose…'], ...(sources || []).map((s) => [s, s])]} />
        <${Select} label="Metric" id="widget-metric" value=${w.metric} onChange=${(v) => setW({ ...w, metric: v })}
          options=${[['', 'Choose…'], ...types.map((t) => [t.name, t.name + (t.type ? ' (' + t.type + ')' : t.by ? ' (' + t.by + ')' : '')])]} />
      </div>
      <button type="submit" disabled=${busy || !w.source || !w.metric}>${w.kind === 'chart' && w.into ? 'Add to the chart' : 'Add widget'}</button>
    </form>`}
  </section>`;
}
