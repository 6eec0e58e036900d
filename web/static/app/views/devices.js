// Devices with their latest values, and one device's settings with its per-metric configuration.
//
// Light on the board: the device list (the largest answer) is kept in the tab's sessionStorage and asked
// for again only once a minute, or at once when the names of the enabled devices (a small answer, looked at
// every 6 s, every second while there is none) no longer match it. Long lists are paged, and only the values of the cards on
// screen are asked for, every 1.5 s.
import { useEffect, useRef, useState } from 'preact/hooks';
import { del, get, isAdmin, onTokenChange, post, put } from '../api.js';
import { Busy, computedPaths, ErrorText, Field, fmtTime, formatValue, html, Link, metricPath, navigate, useAction, useLoad, usePoll } from '../ui.js';
import { GettingStarted, SimulatorCard } from './start.js';

// Latest values of the given metric paths: path -> {val, time}.
export async function latestValues(paths) {
  if (paths.length === 0) return {};
  const rows = await post('/v1/dashboard/data', paths.map((name) => ({ name })));
  const out = {};
  for (const r of rows || []) out[r.name] = r;
  return out;
}

function metricsOf(d) {
  return Object.entries(d.metrics || {})
    .filter(([name]) => name !== 'Timedout')
    .sort(([a], [b]) => a.localeCompare(b));
}

export const PAGE_SIZE = 12;
const LIST_KEY = 'vaxo.devices';
const LIST_MAX_AGE = 60000;
const NAMES_EVERY = 6000; // every second while there is no device

function keptList() {
  try {
    const kept = JSON.parse(sessionStorage.getItem(LIST_KEY) || 'null');
    return kept && Array.isArray(kept.list) ? kept : null;
  } catch {
    return null;
  }
}

// Forgets the kept list, so that the next Devices screen asks the server (after a device was changed).
export function forgetDeviceList() {
  sessionStorage.removeItem(LIST_KEY);
}

// Another user may sign in in this tab: the list is theirs to ask for.
onTokenChange(() => forgetDeviceList());

const nameOf = (d) => d.alias || d.deviceId;

// The list with what rules and transforms compute: a metric under a listed device joins its metrics, one
// under a node that no device is becomes a card of its own (marked `computed`).
export function withComputed(list, computed) {
  const byName = new Map(list.map((d) => [nameOf(d), d]));
  for (const c of computed) {
    let d = byName.get(c.node);
    if (!d) {
      d = { deviceId: c.node, computed: true, isEnabled: true, metrics: {} };
      byName.set(c.node, d);
      list.push(d);
    }
    const taken = Object.entries(d.metrics || {}).some(([n, cfg]) => ((cfg && cfg.alias) || n) === c.metric);
    if (!taken) d.metrics = { ...d.metrics, [c.metric]: { computedBy: c.by } };
  }
  return list;
}

// Whether the enabled devices of `list` are exactly the node names the server lists.
export function sameNodes(list, names) {
  const mine = list.filter((d) => d.isEnabled && !d.computed).map(nameOf).sort();
  const theirs = [...(names || [])].sort();
  return mine.length === theirs.length && mine.every((n, i) => n === theirs[i]);
}

// The newest of a device's last-seen time and its values' times, in Unix seconds.
function lastSeenOf(d, values) {
  let t = d.lastSeen || 0;
  for (const [name, cfg] of metricsOf(d)) {
    const v = values[metricPath(d, name, cfg)];
    const ms = v && v.time && v.time !== 'NA' ? Date.parse(v.time) : NaN;
    if (!isNaN(ms)) t = Math.max(t, Math.floor(ms / 1000));
  }
  return t;
}

export function DevicesView() {
  const kept = keptList();
  const [devices, setDevices] = useState(kept ? kept.list : null);
  const [values, setValues] = useState({});
  const [error, setError] = useState('');
  const [filter, setFilter] = useState('');
  const [page, setPage] = useState(0);
  const listAt = useRef(kept ? kept.at : 0);
  const listRef = useRef(devices);
  const onScreen = useRef(new Set());
  const cardsBox = useRef(null);
  const [seen, setSeen] = useState(0); // bumped when cards come into view

  const loadList = async () => {
    const [listed, computed] = await Promise.all([get('/v1/devices'), computedPaths().catch(() => [])]);
    const list = withComputed(listed || [], computed);
    list.sort((a, b) => nameOf(a).localeCompare(nameOf(b)));
    listAt.current = Date.now();
    listRef.current = list;
    try {
      sessionStorage.setItem(LIST_KEY, JSON.stringify({ at: listAt.current, list }));
    } catch {
      /* storage full: the list is asked for again next time */
    }
    setDevices(list);
  };

  const namesAt = useRef(0);
  usePoll(async () => {
    try {
      const now = Date.now();
      if (!listRef.current || now - listAt.current >= LIST_MAX_AGE) await loadList();
      else if (listRef.current.length === 0 || now - namesAt.current >= NAMES_EVERY) {
        namesAt.current = now;
        if (!sameNodes(listRef.current, await get('/v1/dashboard/data/sources'))) await loadList();
      }
      setError('');
    } catch (e) {
      setError(e.message);
    }
  }, 1000);

  const f = filter.trim().toLowerCase();
  const matching = (devices || []).filter(
    (d) => !f || [d.deviceId, d.alias, d.tags, d.location, d.description].some((x) => (x || '').toLowerCase().includes(f)),
  );
  const pages = Math.max(1, Math.ceil(matching.length / PAGE_SIZE));
  const at = Math.min(page, pages - 1);
  const shown = matching.slice(at * PAGE_SIZE, (at + 1) * PAGE_SIZE);
  const shownRef = useRef(shown);
  shownRef.current = shown;

  // Which cards are on screen: only their values are asked for.
  useEffect(() => {
    const box = cardsBox.current;
    if (!box || typeof IntersectionObserver === 'undefined') return undefined;
    const obs = new IntersectionObserver((entries) => {
      let added = false;
      for (const e of entries) {
        const id = e.target.dataset.device;
        if (e.isIntersecting) {
          if (!onScreen.current.has(id)) added = true;
          onScreen.current.add(id);
        } else onScreen.current.delete(id);
      }
      if (added) setSeen((n) => n + 1);
    });
    for (const el of box.querySelectorAll('article.device')) obs.observe(el);
    return () => obs.disconnect();
  }, [shown.map((d) => d.deviceId).join('\n')]);

  usePoll(
    async () => {
      const visible = shownRef.current.filter((d) => onScreen.current.has(d.deviceId));
      const paths = visible.flatMap((d) => metricsOf(d).map(([n, c]) => metricPath(d, n, c)));
      if (paths.length === 0) return;
      try {
        const vals = await latestValues(paths);
        setValues((old) => ({ ...old, ...vals }));
        setError('');
      } catch (e) {
        setError(e.message);
      }
    },
    1500,
    [seen, at, f],
  );

  const from = at * PAGE_SIZE;
  return html`<section>
    <h1>Devices</h1>
    <div class="toolbar"><${Field} label="Filter" value=${filter} onInput=${(v) => {
      setFilter(v);
      setPage(0);
    }} type="search" /></div>
    <${ErrorText} text=${error} />
    ${devices === null && !error && html`<${Busy} on=${true} label="Loading…" />`}
    ${devices && devices.length === 0 && html`<p>No device has sent data yet.</p><${GettingStarted} />`}
    ${devices && devices.length > 0 && f && matching.length === 0 &&
    html`<p class="muted" role="status">No device matches "${filter.trim()}".</p>`}
    ${pages > 1 && html`<${Pager} at=${at} pages=${pages} from=${from} count=${shown.length} total=${matching.length} setPage=${setPage} />`}
    <div class="cards" ref=${cardsBox}>
      ${shown.map(
        (d) => html`<article class="card device" data-device=${d.deviceId} key=${d.deviceId}>
          <header>
            <h2>${d.computed ? nameOf(d) : html`<${Link} href=${'/devices/' + encodeURIComponent(d.deviceId)}>${nameOf(d)}<//>`}</h2>
            ${d.computed
              ? html`<span class="pill">computed</span>`
              : html`<span class=${'pill ' + (d.isEnabled ? 'on' : 'off')}>${d.isEnabled ? 'enabled' : 'disabled'}</span>`}
          </header>
          <p class="muted">${d.computed ? 'Written by rules or transforms, no device' : 'Last seen'} ${fmtTime(lastSeenOf(d, values))}${
            d.lastError ? html` · <span class="error">${d.lastError}</span>` : ''}</p>
          <table>
            <thead><tr><th scope="col">Metric</th><th scope="col">Value</th><th scope="col">Time</th></tr></thead>
            <tbody>
              ${metricsOf(d).map(([name, cfg]) => {
                const p = metricPath(d, name, cfg);
                const v = values[p] || {};
                return html`<tr data-path=${p}>
                  <td><${Link} href=${'/history?path=' + encodeURIComponent(p)} title=${cfg && cfg.computedBy ? 'Computed by ' + cfg.computedBy : 'History'}
                    >${(cfg && cfg.alias) || name}<//>${cfg && cfg.computedBy ? html` <span class="pill" title=${cfg.computedBy}>computed</span>` : ''}</td>
                  <td class="value">${formatValue(v.val, cfg)}</td>
                  <td class="muted">${v.time && v.time !== 'NA' ? new Date(v.time).toLocaleTimeString() : '—'}</td>
                </tr>`;
              })}
            </tbody>
          </table>
        </article>`,
      )}
    </div>
    ${pages > 1 && html`<${Pager} at=${at} pages=${pages} from=${from} count=${shown.length} total=${matching.length} setPage=${setPage} />`}
    ${devices && devices.length > 0 && isAdmin() && html`<${SimulatorCard} />`}
  </section>`;
}

function Pager({ at, pages, from, count, total, setPage }) {
  return html`<div class="pager" role="group" aria-label="Device pages">
    <button class="link" onClick=${() => setPage(at - 1)} disabled=${at === 0}>Previous</button>
    <span class="muted">Devices ${from + 1}–${from + count} of ${total}</span>
    <button class="link" onClick=${() => setPage(at + 1)} disabled=${at >= pages - 1}>Next</button>
  </div>`;
}

const types = [['', 'as received'], ['number', 'number'], ['bool', 'bool'], ['string', 'string'], ['latlon', 'latlon']];

// What a new alias changes, said before it is saved: the alias is the name the data is filed under.
function RenameNotice({ dev, was }) {
  const oldNode = was.alias || dev.deviceId;
  const newNode = (dev.alias || '').trim() || dev.deviceId;
  const metrics = Object.entries(dev.metrics || {}).filter(([n, c]) => ((c.alias || '').trim() || n) !== (((was.metrics || {})[n] || {}).alias || n));
  if (oldNode === newNode && metrics.length === 0) return null;
  const moves = [];
  if (oldNode !== newNode) moves.push(`/${oldNode}/… becomes /${newNode}/…`);
  for (const [n, c] of metrics) moves.push(`/${newNode}/${((was.metrics || {})[n] || {}).alias || n} becomes /${newNode}/${(c.alias || '').trim() || n}`);
  return html`<div class="warn" role="note" data-rename="true">
    <p><strong>Saving renames this device's data:</strong> ${moves.join('; ')}.</p>
    <ul>
      <li>New readings are stored and shown under the new name; the history stored so far stays under the old one, so History shows
        the curve in two parts.</li>
      <li>Rules, dashboards and transforms that name the old paths must be changed to the new ones.</li>
      <li>The device itself keeps sending under its identifier ${dev.deviceId}, unchanged.</li>
    </ul>
  </div>`;
}

export function DeviceView({ deviceId }) {
  const [dev, setDev] = useState(null);
  const [was, setWas] = useState(null);
  const [, loadError] = useLoad(async () => {
    const d = await get('/v1/device/' + encodeURIComponent(deviceId));
    setDev(d);
    setWas(d);
  }, [deviceId]);
  const [run, busy, error] = useAction();
  const [saved, setSaved] = useState('');

  if (loadError) return html`<section><h1>${deviceId}</h1><${ErrorText} text=${loadError} /></section>`;
  if (!dev) return html`<section><${Busy} on=${true} label="Loading…" /></section>`;
  const set = (k, v) => setDev({ ...dev, [k]: v });
  const setMetric = (name, k, v) => setDev({ ...dev, metrics: { ...dev.metrics, [name]: { ...dev.metrics[name], [k]: v } } });

  const save = async (e) => {
    e.preventDefault();
    setSaved('');
    const body = {
      deviceId: dev.deviceId,
      alias: dev.alias || '',
      description: dev.description || '',
      isEnabled: !!dev.isEnabled,
      timeout: Number(dev.timeout) || 0,
      tags: dev.tags || '',
      location: dev.location || '',
      metrics: Object.fromEntries(
        Object.entries(dev.metrics || {}).map(([n, c]) => [n, { ...c, precision: Number(c.precision) || 0 }]),
      ),
    };
    const r = await run(() => put('/v1/device/' + encodeURIComponent(deviceId), body));
    if (r) {
      forgetDeviceList();
      setDev(r);
      setWas(r);
      setSaved('Saved');
    }
  };
  const remove = async () => {
    if (!confirm(`Delete device ${deviceId}?`)) return;
    if (await run(() => del('/v1/device/' + encodeURIComponent(deviceId)))) {
      forgetDeviceList();
      navigate('/devices');
    }
  };

  return html`<section>
    <h1>Device ${dev.alias || dev.deviceId}</h1>
    <p class="muted">Identifier ${dev.deviceId} · ${dev.isRegistered ? 'registered' : 'discovered, not saved yet'} · last seen ${fmtTime(dev.lastSeen)}</p>
    <form onSubmit=${save}>
      <div class="grid2">
        <${Field} label="Alias" value=${dev.alias} onInput=${(v) => set('alias', v)} />
        <${Field} label="Description" value=${dev.description} onInput=${(v) => set('description', v)} />
        <${Field} label="Tags" value=${dev.tags} onInput=${(v) => set('tags', v)} />
        <${Field} label="Location" value=${dev.location} onInput=${(v) => set('location', v)} />
        <${Field} label="Activity time-out (s)" type="number" min="0" value=${dev.timeout} onInput=${(v) => set('timeout', v)} />
        <${Field} label="Enabled" type="checkbox" value=${dev.isEnabled} onInput=${(v) => set('isEnabled', v)} />
      </div>
      <h2>Metrics</h2>
      <div class="scroll"><table class="metrics stack">
        <thead><tr><th scope="col">Metric</th><th scope="col">Alias</th><th scope="col">Units</th><th scope="col">Type</th>
          <th scope="col">Expression</th><th scope="col">Precision</th></tr></thead>
        <tbody>
          ${metricsOf(dev).map(
            ([name, c]) => html`<tr>
              <th scope="row">${name}</th>
              <td data-label="Alias"><input aria-label=${name + ' alias'} value=${c.alias || ''} onInput=${(e) => setMetric(name, 'alias', e.target.value)} /></td>
              <td data-label="Units"><input aria-label=${name + ' units'} value=${c.units || ''} onInput=${(e) => setMetric(name, 'units', e.target.value)} /></td>
              <td data-label="Type"><select aria-label=${name + ' type'} onChange=${(e) => setMetric(name, 'type', e.target.value)}>
                ${types.map(([v, t]) => html`<option value=${v} selected=${(c.type || '') === v}>${t}</option>`)}</select></td>
              <td data-label="Expression"><input aria-label=${name + ' expression'} value=${c.expression || ''} onInput=${(e) => setMetric(name, 'expression', e.target.value)} /></td>
              <td class="precision" data-label="Precision"><label class="check"><input type="checkbox" checked=${!!c.setPrecision}
                  onChange=${(e) => setMetric(name, 'setPrecision', e.target.checked)} /> Round ${name} to</label>
                <input aria-label=${name + ' decimals'} type="number" min="0" max="4" value=${c.precision || 0}
                  onInput=${(e) => setMetric(name, 'precision', e.target.value)} /></td>
            </tr>`,
          )}
        </tbody>
      </table></div>
      ${was && html`<${RenameNotice} dev=${dev} was=${was} />`}
      <${ErrorText} text=${error} />
      ${saved && html`<p class="ok" role="status">${saved}</p>`}
      <div class="buttons">
        <button type="submit" disabled=${busy}>Save device</button>
        <button type="button" class="danger" onClick=${remove} disabled=${busy}>Delete device</button>
      </div>
      <${Busy} on=${busy} />
    </form>
  </section>`;
}

