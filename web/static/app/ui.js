// Shared pieces of the views: the htm binding, navigation, polling, and small widgets.
import { h } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import htm from 'htm';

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
