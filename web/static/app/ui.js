// Shared pieces of the views: the htm binding, navigation, polling, and small widgets.
import { h } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import htm from 'htm';
import { get } from './api.js';

export const html = htm.bind(h);

// Client-side navigation: the server answers every path outside /v1 and /static with the same page.
const navListeners = new Set();
export function navigate(to, { replace = false } = {}) {
  if (to === location.pathname + location.search) return;
  if (replace) history.replaceState(null, '', to);
  else history.pushState(null, '', to);
  for (const fn of navListeners) fn();
}
export function onNavigate(fn) {
  navListeners.add(fn);
  return () => navListeners.delete(fn);
}
window.addEventListener('popstate', () => {
  for (const fn of navListeners) fn();
});

// A link that navigates without a page load (and still opens in a new tab with a modifier key).
export function Link({ href, children, onClick, ...rest }) {
  const click = (e) => {
    if (onClick) onClick(e);
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(href);
  };
  return html`<a href=${href} onClick=${click} ...${rest}>${children}</a>`;
}

// Runs fn now and then every `ms` while the component is shown; a run never overlaps the previous one,
// and a hidden browser tab asks nothing of the board.
export function usePoll(fn, ms, deps = []) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    let stopped = false;
    let timer;
    const tick = async () => {
      if (!document.hidden) {
        try {
          await ref.current();
        } catch {
          /* each view shows its own errors */
        }
      }
      if (!stopped) timer = setTimeout(tick, ms);
    };
    tick();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, deps);
}

// Loads once (and again when deps change): [data, error, reload].
export function useLoad(fn, deps = []) {
  const [state, setState] = useState({ data: undefined, error: '' });
  const [n, setN] = useState(0);
  useEffect(() => {
    let live = true;
    fn().then(
      (data) => live && setState({ data, error: '' }),
      (e) => live && setState({ data: undefined, error: e.message }),
    );
    return () => {
      live = false;
    };
  }, [...deps, n]);
  return [state.data, state.error, () => setN((x) => x + 1)];
}

// Said in place of controls that only an administrator may use.
export function AdminsOnly({ what }) {
  return html`<p class="muted admins-only">${what}: administrators only.</p>`;
}

export function ErrorText({ text }) {
  return text ? html`<p class="error" role="alert">${text}</p>` : null;
}

export function Busy({ on, label = 'Working…' }) {
  return on ? html`<p class="busy" role="status"><span class="spinner" aria-hidden="true"></span>${label}</p>` : null;
}

// Runs an async action with a busy flag and the server's error text: [run, busy, error, setError].
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async (fn) => {
    setBusy(true);
    setError('');
    try {
      return await fn();
    } catch (e) {
      setError(e.message);
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  return [run, busy, error, setError];
}

// A labelled input bound to one key of a state object.
export function Field({ label, value, onInput, type = 'text', id, ...rest }) {
  const fid = id || 'f-' + label.toLowerCase().replace(/[^a-z0-9]+/g, '-');
  if (type === 'checkbox') {
    return html`<label class="check" for=${fid}><input id=${fid} type="checkbox" checked=${!!value}
      onChange=${(e) => onInput(e.target.checked)} ...${rest} /> ${label}</label>`;
  }
  if (type === 'textarea') {
    return html`<label for=${fid}>${label}<textarea id=${fid} value=${value ?? ''}
      onInput=${(e) => onInput(e.target.value)} ...${rest}></textarea></label>`;
  }
  return html`<label for=${fid}>${label}<input id=${fid} type=${type} value=${value ?? ''}
    onInput=${(e) => onInput(e.target.value)} ...${rest} /></label>`;
}

export function Select({ label, value, onChange, options, id }) {
  const fid = id || 'f-' + label.toLowerCase().replace(/[^a-z0-9]+/g, '-');
  // The label stands beside the list, not around it, so that the options are not part of its name.
  return html`<div class="field"><label for=${fid}>${label}</label><select id=${fid} value=${value} onChange=${(e) => onChange(e.target.value)}>
    ${options.map(([v, t]) => html`<option value=${v} selected=${String(v) === String(value)}>${t}</option>`)}
  </select></div>`;
}

// A value as shown in a table cell.
export function show(v) {
  if (v === undefined || v === null || v === '') return '—';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// The metric path of a device's metric: its node (alias, else identifier) and metric (alias, else name).
export function metricPath(device, name, cfg) {
  const node = device.alias || device.deviceId;
  return `/${node}/${(cfg && cfg.alias) || name}`;
}

export function fmtTime(unixSeconds) {
  if (!unixSeconds) return '—';
  return new Date(unixSeconds * 1000).toLocaleString();
}

// A number without a set precision: whole numbers as they are, others to six significant digits
// (417.59, not 417.590163426), never fewer than the digits before the point. The stored value is unchanged.
export function readable(v) {
  if (Number.isInteger(v)) return String(v);
  if (Math.abs(v) >= 1e5) return String(Math.round(v));
  return String(Number(v.toPrecision(6)));
}

// A value as shown anywhere on screen: a number rounded to the metric's precision when its settings ask
// for it (setPrecision, precision), else to a readable number of digits (`readable`); the metric's units
// after it. Anything else as `show` writes it.
export function formatValue(v, cfg) {
  if (v === undefined || v === null || v === '') return '—';
  let text;
  if (typeof v === 'number' && Number.isFinite(v)) {
    const digits = cfg && cfg.setPrecision ? Math.min(Math.max(Number(cfg.precision) || 0, 0), 20) : -1;
    text = digits >= 0 ? v.toFixed(digits) : readable(v);
  } else {
    text = show(v);
  }
  return cfg && cfg.units ? `${text} ${cfg.units}` : text;
}

// The settings of every known device metric by metric path (precision, units, type), read from the
// device list and kept for a few seconds so that several widgets of one screen ask once.
let metricInfoCache = { at: 0, promise: null };
export function metricInfo(fresh = false) {
  if (fresh || !metricInfoCache.promise || Date.now() - metricInfoCache.at > 10000) {
    metricInfoCache = {
      at: Date.now(),
      promise: get('/v1/devices').then(
        (list) => {
          const m = new Map();
          // `writeTo`: where a reading of the metric is written: the device's identifier and the metric's
          // own name, which the registry files under its alias (writing the alias would make a new metric).
          for (const d of list || []) {
            for (const [n, c] of Object.entries(d.metrics || {})) m.set(metricPath(d, n, c), { ...(c || {}), writeTo: `/${d.deviceId}/${n}` });
          }
          return m;
        },
        () => new Map(),
      ),
    };
  }
  return metricInfoCache.promise;
}

// The metric paths that rules and transforms write: set-metric actions, node and event counters, and the
// result metric of every transform. They live in the live cache and the history like any reading, but no
// device listing names them. Each entry: {path, node, metric, by} (`by` says what writes it). A user who
// may not read rules or transforms gets the others (or none).
export async function computedPaths() {
  const [actions, transforms] = await Promise.all([get('/v1/rules/action').catch(() => []), get('/v1/transforms').catch(() => [])]);
  const out = [];
  const add = (node, metric, by) => {
    if (typeof node === 'string' && typeof metric === 'string' && node && metric && !out.some((x) => x.node === node && x.metric === metric)) {
      out.push({ path: `/${node}/${metric}`, node, metric, by });
    }
  };
  for (const a of Array.isArray(actions) ? actions : []) {
    const o = optionsOf(a.options);
    if (a.kind === 10) add(o.nodeID, o.metricName, `rule action ${a.name}`);
    else if (a.kind === 101 || a.kind === 102) add(o.id, o.metricName, `rule action ${a.name}`);
  }
  const tl = Array.isArray(transforms) ? transforms : transforms && Array.isArray(transforms.data) ? transforms.data : [];
  for (const t of tl) {
    const c = optionsOf(t.config);
    add(c.nodeID, c.metric, `transform ${c.name || t.transformType}`);
  }
  return out;
}

// An action's options or a transform's configuration: stored as JSON text or as an object.
export function optionsOf(o) {
  if (typeof o === 'string') {
    try {
      o = JSON.parse(o);
    } catch {
      return {};
    }
  }
  return o && typeof o === 'object' ? o : {};
}

// Every metric path there is to choose from: the devices' metrics and what rules and transforms compute,
// sorted and each once.
export async function knownPaths(fresh = false) {
  const [info, computed] = await Promise.all([metricInfo(fresh), computedPaths()]);
  return [...new Set([...info.keys(), ...computed.map((c) => c.path)])].sort();
}

// A status line after something was created or saved.
export function Done({ text }) {
  return text ? html`<p class="ok" role="status">${text}</p>` : null;
}
