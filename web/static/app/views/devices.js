// Devices with their latest values (refreshed every second), and one device's settings with its
// per-metric configuration.
import { useState } from 'preact/hooks';
import { del, get, post, put } from '../api.js';
import { Busy, ErrorText, Field, fmtTime, html, Link, metricPath, navigate, show, useAction, useLoad, usePoll } from '../ui.js';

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

export function DevicesView() {
  const [devices, setDevices] = useState(null);
  const [values, setValues] = useState({});
  const [error, setError] = useState('');
  const [filter, setFilter] = useState('');

  usePoll(async () => {
    try {
      const list = (await get('/v1/devices')) || [];
      list.sort((a, b) => (a.alias || a.deviceId).localeCompare(b.alias || b.deviceId));
      const paths = list.flatMap((d) => metricsOf(d).map(([n, c]) => metricPath(d, n, c)));
      const vals = await latestValues(paths);
      setDevices(list);
      setValues(vals);
      setError('');
    } catch (e) {
      setError(e.message);
    }
  }, 1000);

  const shown = (devices || []).filter((d) => {
    const f = filter.trim().toLowerCase();
    return !f || [d.deviceId, d.alias, d.tags, d.location, d.description].some((x) => (x || '').toLowerCase().includes(f));
  });
  return html`<section>
    <h1>Devices</h1>
    <div class="toolbar"><${Field} label="Filter" value=${filter} onInput=${setFilter} type="search" /></div>
    <${ErrorText} text=${error} />
    ${devices === null && !error && html`<${Busy} on=${true} label="Loading…" />`}
    ${devices && devices.length === 0 && html`<p>No device has sent data yet.</p>`}
    <div class="cards">
      ${shown.map(
        (d) => html`<article class="card device" data-device=${d.deviceId}>
          <header>
            <h2><${Link} href=${'/devices/' + encodeURIComponent(d.deviceId)}>${d.alias || d.deviceId}<//></h2>
            <span class=${'pill ' + (d.isEnabled ? 'on' : 'off')}>${d.isEnabled ? 'enabled' : 'disabled'}</span>
          </header>
          <p class="muted">Last seen ${fmtTime(d.lastSeen)}${d.lastError ? html` · <span class="error">${d.lastError}</span>` : ''}</p>
          <table>
            <thead><tr><th scope="col">Metric</th><th scope="col">Value</th><th scope="col">Time</th></tr></thead>
            <tbody>
              ${metricsOf(d).map(([name, cfg]) => {
                const p = metricPath(d, name, cfg);
                const v = values[p] || {};
                return html`<tr data-path=${p}>
                  <td><${Link} href=${'/history?path=' + encodeURIComponent(p)} title="History">${(cfg && cfg.alias) || name}<//></td>
                  <td class="value">${show(v.val)}${cfg && cfg.units && v.val !== '' && v.val !== undefined ? ' ' + cfg.units : ''}</td>
                  <td class="muted">${v.time && v.time !== 'NA' ? new Date(v.time).toLocaleTimeString() : '—'}</td>
                </tr>`;
              })}
            </tbody>
          </table>
        </article>`,
      )}
    </div>
  </section>`;
}

const types = [['', 'as received'], ['number', 'number'], ['bool', 'bool'], ['string', 'string'], ['latlon', 'latlon']];

export function DeviceView({ deviceId }) {
  const [dev, setDev] = useState(null);
  const [, loadError] = useLoad(async () => setDev(await get('/v1/device/' + encodeURIComponent(deviceId))), [deviceId]);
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
      setDev(r);
      setSaved('Saved');
    }
  };
  const remove = async () => {
    if (!confirm(`Delete device ${deviceId}?`)) return;
    if (await run(() => del('/v1/device/' + encodeURIComponent(deviceId)))) navigate('/devices');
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
      <div class="scroll"><table class="metrics">
        <thead><tr><th scope="col">Metric</th><th scope="col">Alias</th><th scope="col">Units</th><th scope="col">Type</th>
          <th scope="col">Expression</th><th scope="col">Precision</th></tr></thead>
        <tbody>
          ${metricsOf(dev).map(
            ([name, c]) => html`<tr>
              <th scope="row">${name}</th>
              <td><input aria-label=${name + ' alias'} value=${c.alias || ''} onInput=${(e) => setMetric(name, 'alias', e.target.value)} /></td>
              <td><input aria-label=${name + ' units'} value=${c.units || ''} onInput=${(e) => setMetric(name, 'units', e.target.value)} /></td>
              <td><select aria-label=${name + ' type'} onChange=${(e) => setMetric(name, 'type', e.target.value)}>
                ${types.map(([v, t]) => html`<option value=${v} selected=${(c.type || '') === v}>${t}</option>`)}</select></td>
              <td><input aria-label=${name + ' expression'} value=${c.expression || ''} onInput=${(e) => setMetric(name, 'expression', e.target.value)} /></td>
              <td class="precision"><input aria-label=${name + ' round'} type="checkbox" checked=${!!c.setPrecision}
                  onChange=${(e) => setMetric(name, 'setPrecision', e.target.checked)} />
                <input aria-label=${name + ' decimals'} type="number" min="0" max="4" value=${c.precision || 0}
                  onInput=${(e) => setMetric(name, 'precision', e.target.value)} /></td>
            </tr>`,
          )}
        </tbody>
      </table></div>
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

