// System status and the error log.
import { del, get, isAdmin, post } from '../api.js';
import { AdminsOnly, Busy, ErrorText, html, show, useAction, useLoad } from '../ui.js';

// A flat object as a two-column table (nested values as JSON).
export function KeyValues({ obj }) {
  if (!obj || typeof obj !== 'object') return html`<p>${show(obj)}</p>`;
  return html`<table class="kv"><tbody>${Object.entries(obj).map(
    ([k, v]) => html`<tr><th scope="row">${k}</th><td>${show(v)}</td></tr>`,
  )}</tbody></table>`;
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
      <article class="card"><h2>Status</h2>${alive === undefined ? html`<${Busy} on=${!aliveErr} label="Loading…" />` : html`<${KeyValues} obj=${alive} />`}</article>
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
        (r) => html`<tr><td class="wrap">${typeof r === 'object' ? Object.entries(r).filter(([k]) => k !== 'id').map(([k, v]) => `${k}: ${show(v)}`).join(' · ') : show(r)}</td>
          <td>${admin && r && r.id !== undefined && html`<button class="link" disabled=${busy} aria-label="Delete record"
            onClick=${async () => (await run(() => del('/v1/rlog/westore/' + encodeURIComponent(r.id)))) !== undefined && reload()}>✕</button>`}</td></tr>`,
      )}</tbody>
    </table></div>
  </section>`;
}
