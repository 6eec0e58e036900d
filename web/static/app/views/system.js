// System status and the error log.
import { del, get, isAdmin, post } from '../api.js';
import { AdminsOnly, Busy, ErrorText, html, show, useAction, useLoad } from '../ui.js';

// A key in words: "UsersCount" as "Users count", "max_size" as "Max size".
export function words(k) {
  const t = String(k).replace(/[_.]+/g, ' ').replace(/([a-z0-9])([A-Z])/g, '$1 $2').trim().toLowerCase();
  return t.charAt(0).toUpperCase() + t.slice(1);
}

// A flat object as a two-column table (nested values as JSON); `names` gives a key its label and its value
// a text ([label, fn]), other keys are put in words.
export function KeyValues({ obj, names = {} }) {
  if (!obj || typeof obj !== 'object') return html`<p>${show(obj)}</p>`;
  return html`<table class="kv"><tbody>${Object.entries(obj).map(([k, v]) => {
    const [label, fmt] = names[k] || [words(k), show];
    return html`<tr><th scope="row">${label}</th><td>${fmt(v)}</td></tr>`;
  })}</tbody></table>`;
}

// The liveness answer in words.
const STATUS_NAMES = {
  ServerStatus: ['Server', (v) => (v ? 'running' : 'not answering')],
  Build: ['Build', show],
  UsersCount: ['User accounts', show],
};

// One record of the error log: when, how grave, what; the writer's tag aside.
function LogLine({ r }) {
  if (!r || typeof r !== 'object') return show(r);
  const level = String(r.level || '').toLowerCase();
  const when = r.timestamp || r.time || r.ts;
  const d = when ? new Date(when) : null;
  return html`<span class=${'pill ' + (level === 'error' ? 'off' : '')}>${level || 'record'}</span>
    ${d && !isNaN(d) ? html` <span class="muted">${d.toLocaleString()}</span>` : ''} ${show(r.message ?? r.msg ?? '')}
    ${r.tag ? html` <span class="muted">(${r.tag})</span>` : ''}
    ${/arduino-router\.sock/.test(String(r.message || '')) &&
    html`<br /><span class="muted">The board bridge runs only on the board that has one; on any other machine this warning is expected and
      needs nothing done.</span>`}`;
}

// The product branding, when this build carries one. Without it the server answers 400, which the browser
// would report on its console at every visit: the answer is remembered for the session.
const OEM_KEY = 'vaxo.oeminfo';
async function oemInfo() {
  const kept = sessionStorage.getItem(OEM_KEY);
  if (kept !== null) return kept === '' ? null : JSON.parse(kept);
  let r = null;
  try {
    r = await get('/oeminfo');
  } catch (e) {
    if (e.status !== 400) throw e;
  }
  sessionStorage.setItem(OEM_KEY, r ? JSON.stringify(r) : '');
  return r;
}

export function SystemView() {
  const [alive, aliveErr] = useLoad(() => get('/v1/isalive'));
  const [oem] = useLoad(oemInfo);
  const [stats, , reloadStats] = useLoad(() => get('/v1/rlog/westore/stats'));
  const [log, logErr, reloadLog] = useLoad(async () => (await get('/v1/rlog/westore')) || []);
  const [run, busy, error] = useAction();
  const reload = () => {
    reloadLog();
    reloadStats();
  };
  const records = Array.isArray(log) ? log : log && Array.isArray(log.records) ? log.records : [];
  // Clearing the log, or a record of it, is for administrators: the log is everyone's evidence.
  const admin = isAdmin();
  return html`<section>
    <h1>System</h1>
    <${ErrorText} text=${aliveErr || logErr || error} />
    <div class="grid2">
      <article class="card"><h2>Status</h2>${alive === undefined ? html`<${Busy} on=${!aliveErr} label="Loading…" />` : html`<${KeyValues} obj=${alive} names=${STATUS_NAMES} />`}</article>
      ${oem && html`<article class="card"><h2>Product</h2><${KeyValues} obj=${oem} /></article>`}
    </div>
    <h2>Error log</h2>
    ${stats && html`<${KeyValues} obj=${stats} />`}
    <div class="buttons">
      <button onClick=${reload} disabled=${busy}>Refresh</button>
      ${admin && html`<button class="danger" disabled=${busy || records.length === 0}
        onClick=${async () => confirm('Clear the error log?') && (await run(() => post('/v1/rlog/westore/clear'))) !== undefined && reload()}>Clear the log</button>`}
      <a href="/log/trvaxo" target="_blank" rel="noopener">Open the error log page</a>
    </div>
    ${!admin && html`<${AdminsOnly} what="Clearing the log and deleting records" />`}
    <${Busy} on=${busy} />
    ${records.length === 0 ? html`<p class="muted">No errors or warnings recorded.</p>` : ''}
    <div class="scroll"><table>
      <tbody>${records.map(
        (r) => html`<tr><td class="wrap"><${LogLine} r=${r} /></td>
          <td>${admin && r && r.id !== undefined && html`<button class="link" disabled=${busy} aria-label="Delete record"
            onClick=${async () => (await run(() => del('/v1/rlog/westore/' + encodeURIComponent(r.id)))) !== undefined && reload()}>✕</button>`}</td></tr>`,
      )}</tbody>
    </table></div>
  </section>`;
}
