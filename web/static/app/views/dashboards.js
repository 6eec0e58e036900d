// Dashboards: the list (create, order, default, delete) and one dashboard with its widgets, fed by the
// dashboard data routes. The widgets live in the dashboard's settings: {"widgets": [{kind, title, path}]}.
import { useState } from 'preact/hooks';
import { del, get, post, put } from '../api.js';
import { Chart, parseStacked } from '../chart.js';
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

export function DashboardsView() {
  const [list, loadError, reload] = useLoad(() => get('/v1/dashboards'));
  const [form, setForm] = useState({ name: '', desc: '' });
  const [run, busy, error] = useAction();

  const create = async (e) => {
    e.preventDefault();
    const id = await run(() =>
      post('/v1/dashboard', { name: form.name.trim(), type: 'grid', desc: form.desc, settings: { widgets: [] }, default: false, groups: [] }),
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
      <button type="submit" disabled=${busy}>Create dashboard</button>
    </form>
  </section>`;
}

function ValueWidget({ w }) {
  const [v, setV] = useState(null);
  const [err, setErr] = useState('');
  const [info] = useLoad(() => metricInfo(), []);
  usePoll(async () => {
    const [, node, ...rest] = w.path.split('/');
    try {
      setV(await get(`/v1/dashboard/data/${encodeURIComponent(node)}/${encodeURIComponent(rest.join('/'))}`));
      setErr('');
    } catch (e) {
      setErr(e.message);
    }
  }, 2000, [w.path]);
  return html`<div class="big">${formatValue(v && v.Val, info && info.get(w.path))}</div><${ErrorText} text=${err} />`;
}

function ChartWidget({ w }) {
  const [rows, setRows] = useState([]);
  const [err, setErr] = useState('');
  usePoll(async () => {
    try {
      setRows(parseStacked(await post('/v1/dashboard/data/buffer/stacked', { metrics: [w.path] })));
      setErr('');
    } catch (e) {
      setErr(e.message);
    }
  }, 5000, [w.path]);
  return html`${rows.length ? html`<${Chart} rows=${rows} labels=${[w.path]} height=${180} />` : html`<p class="muted">No recent values</p>`}
    <${ErrorText} text=${err} />`;
}

export function DashboardView({ id }) {
  const [dash, setDash] = useState(null);
  const [, loadError] = useLoad(async () => setDash(await get('/v1/dashboard/' + encodeURIComponent(id))), [id]);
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

  if (loadError) return html`<section><h1>Dashboard</h1><${ErrorText} text=${loadError} /></section>`;
  if (!dash) return html`<section><${Busy} on=${true} label="Loading…" /></section>`;
  const widgets = widgetsOf(dash.settings);

  const saveWidgets = async (next) => {
    const body = { ...dash, settings: { ...(typeof dash.settings === 'object' && dash.settings ? dash.settings : {}), widgets: next } };
    if ((await run(() => put('/v1/dashboard/' + encodeURIComponent(id), body))) !== undefined) setDash(body);
  };
  const add = (e) => {
    e.preventDefault();
    const path = `/${w.source}/${w.metric}`;
    saveWidgets([...widgets, { kind: w.kind, title: w.title.trim() || path, path }]);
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
    const body = { ...dash, name: edit.name.trim(), desc: edit.desc, groups: edit.groups.split(',').map((x) => x.trim()).filter(Boolean) };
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
            <${Field} label="Groups that see it (comma-separated; none: everyone)" id="dash-groups" value=${edit.groups}
              onInput=${(v) => setEdit({ ...edit, groups: v })} />
          </div>
          <div class="buttons"><button type="submit" disabled=${busy}>Save</button>
            <button type="button" class="secondary" onClick=${() => setEdit(null)}>Cancel</button></div>
        </form>`
      : html`<div class="buttons"><button onClick=${startEdit}>Edit dashboard</button></div>`}
    ${dash.desc && dash.desc !== '--' && html`<p class="muted">${dash.desc}</p>`}
    <${ErrorText} text=${error} />
    ${webAppPath(dash) &&
    html`<p><a href=${webAppPath(dash)} target="_blank" rel="noopener noreferrer">Open the web app on its own page</a></p>
      <iframe class="webapp" sandbox=${WEBAPP_SANDBOX} referrerpolicy="no-referrer" src=${webAppPath(dash)}
        title=${dash.name || 'Web app'}></iframe>`}
    ${dash.type !== 'webapp' &&
    html`<div class="widgets">
      ${widgets.length === 0 && html`<p class="muted">No widgets yet.</p>`}
      ${widgets.map(
        (x, i) => html`<article class=${'card widget ' + x.kind} data-path=${x.path}>
          <header><h2>${x.title}</h2>
            <span class="actions">
              <button onClick=${() => move(i, -1)} disabled=${busy || i === 0} aria-label=${'Move ' + x.title + ' earlier'}>←</button>
              <button onClick=${() => move(i, 1)} disabled=${busy || i === widgets.length - 1} aria-label=${'Move ' + x.title + ' later'}>→</button>
              <button onClick=${() => remove(i)} disabled=${busy} aria-label=${'Remove ' + x.title}>✕</button>
            </span></header>
          ${x.kind === 'chart' ? html`<${ChartWidget} w=${x} />` : html`<${ValueWidget} w=${x} />`}
        </article>`,
      )}
    </div>`}
    ${dash.type !== 'webapp' &&
    html`<form class="card" onSubmit=${add}>
      <h2>Add a widget</h2>
      <div class="grid2">
        <${Select} label="Widget" value=${w.kind} onChange=${(v) => setW({ ...w, kind: v })} options=${[['value', 'Latest value'], ['chart', 'Recent chart']]} />
        <${Field} label="Title" id="widget-title" value=${w.title} onInput=${(v) => setW({ ...w, title: v })} />
        <${Select} label="Device" id="widget-source" value=${w.source} onChange=${(v) => setW({ ...w, source: v, metric: '' })}
          options=${[['', 'Choose…'], ...(sources || []).map((s) => [s, s])]} />
        <${Select} label="Metric" id="widget-metric" value=${w.metric} onChange=${(v) => setW({ ...w, metric: v })}
          options=${[['', 'Choose…'], ...types.map((t) => [t.name, t.name + (t.type ? ' (' + t.type + ')' : t.by ? ' (' + t.by + ')' : '')])]} />
      </div>
      <button type="submit" disabled=${busy || !w.source || !w.metric}>Add widget</button>
    </form>`}
  </section>`;
}
