// The next steps offered where there is nothing to show yet: a reading written with curl as a device
// would, the built-in simulator, and the profiles that bring dashboards, transforms and rules along.
import { useState } from 'preact/hooks';
import { get, isAdmin, post } from '../api.js';
import { AdminsOnly, Done, ErrorText, Field, html, Select, useAction, useLoad } from '../ui.js';

export function curlWrite(origin = location.origin) {
  const body = JSON.stringify({ dataFormat: 'datapoint', data: [{ metric: '/greenhouse/temp', value: 21.5 }] });
  return `curl -X POST -H 'Content-Type: application/json' --data '${body}' ${origin}/v1/data`;
}

// The summary of a profile's apply answer: what it made, and every error it reports.
function appliedText(r) {
  if (!r || typeof r !== 'object') return 'Applied.';
  const made = Object.entries(r.applied || {}).map(([k, n]) => `${n} ${k.replace(/_/g, ' ')}`);
  return (made.length ? 'Applied: ' + made.join(', ') + '.' : 'Nothing new was applied.') + (r.errors && r.errors.length ? ' ' + r.errors.join('; ') : '');
}

export function GettingStarted({ onChange }) {
  const cmd = curlWrite();
  const [copied, setCopied] = useState('');
  const [profile, setProfile] = useState('');
  // The simulator and the profiles change the server: offered to administrators only.
  const admin = isAdmin();
  const [profiles] = useLoad(async () => (admin ? ((await get('/v1/profiles')) || {}).profiles || [] : []));
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(cmd);
      setCopied('Copied.');
    } catch {
      setCopied('Select the command and copy it.');
    }
  };
  const startSimulator = async () => {
    setDone('');
    const r = await run(() => post('/v1/simulator/start', {}));
    if (r !== undefined) {
      const st = await get('/v1/simulator/status').catch(() => null);
      setDone(`${(r && r.message) || 'Simulator started'}: device ${(st && st.deviceID) || ''} sends a reading every ${(r && r.frequency) || 'second'}.`);
      if (onChange) onChange();
    }
  };
  const apply = async () => {
    setDone('');
    const r = await run(() => post('/v1/profile', { profile_id: profile }, { timeoutMs: 120000 }));
    if (r !== undefined) {
      setDone(appliedText(r));
      if (onChange) onChange();
    }
  };
  return html`<article class="card getting-started">
    <h2>No data yet</h2>
    <p>Send a first reading from any machine that reaches this server:</p>
    <pre class="copy" aria-label="Command that writes a reading">${cmd}</pre>
    <div class="buttons"><button type="button" class="secondary" onClick=${copy}>Copy the command</button><span class="muted" role="status">${copied}</span></div>
    ${!admin && html`<${AdminsOnly} what="Starting the simulator and applying a profile" />`}
    ${admin && html`<p>Or let Vaxo produce data for you:</p>
    <div class="buttons">
      <button type="button" disabled=${busy} onClick=${startSimulator}>Start the simulator</button>
      <${Select} label="Profile" id="start-profile" value=${profile} onChange=${setProfile}
        options=${[['', 'Choose…'], ...(profiles || []).map((p) => [p.profile_id, p.name || p.profile_id])]} />
      <button type="button" disabled=${busy || !profile} onClick=${apply}>Apply the profile</button>
    </div>`}
    <${ErrorText} text=${error} />
    <${Done} text=${done} />
  </article>`;
}

// The simulator and the profiles once devices exist: whether the simulator runs, at what period, starting
// and stopping it, and applying a profile.
export function SimulatorCard({ onChange }) {
  const [st, stErr, reload] = useLoad(() => get('/v1/simulator/status'));
  // The profiles are read when the card is opened.
  const [open, setOpen] = useState(false);
  const [profiles] = useLoad(async () => (open ? ((await get('/v1/profiles')) || {}).profiles || [] : []), [open]);
  const [profile, setProfile] = useState('');
  const [period, setPeriod] = useState('');
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  const act = async (fn, text) => {
    setDone('');
    const r = await run(fn);
    if (r !== undefined) {
      setDone(text(r));
      reload();
      if (onChange) onChange();
    }
  };
  const running = !!(st && st.running);
  return html`<details class="card simulator" onToggle=${(e) => setOpen(e.target.open)}>
    <summary>Simulator and profiles: ${st ? (running ? `simulator running, device ${st.deviceID}, every ${st.frequency}` : 'simulator stopped') : '…'}</summary>
    <div class="buttons">
      ${running
        ? html`<button type="button" disabled=${busy} onClick=${() => act(() => post('/v1/simulator/stop', {}), (r) => (r && r.message) || 'Simulator stopped')}>Stop the simulator</button>`
        : html`<${Field} label="Period (100ms to 60s)" id="sim-period" value=${period} onInput=${setPeriod} placeholder=${(st && st.frequency) || '1s'} />
          <button type="button" disabled=${busy} onClick=${() => act(() => post('/v1/simulator/start', period.trim() ? { frequency: period.trim() } : {}),
            (r) => `${(r && r.message) || 'Simulator started'}: a reading every ${(r && r.frequency) || 'second'}.`)}>Start the simulator</button>`}
    </div>
    <div class="buttons">
      <${Select} label="Profile" id="sim-profile" value=${profile} onChange=${setProfile}
        options=${[['', 'Choose…'], ...(profiles || []).map((p) => [p.profile_id, p.name || p.profile_id])]} />
      <button type="button" disabled=${busy || !profile} onClick=${() => act(() => post('/v1/profile', { profile_id: profile }, { timeoutMs: 120000 }), appliedText)}>Apply the profile</button>
    </div>
    <${ErrorText} text=${stErr || error} />
    <${Done} text=${done} />
  </details>`;
}
