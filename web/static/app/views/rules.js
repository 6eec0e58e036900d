// Rules: triggers (a condition over metric paths, checked by the server as it is typed, with a hold
// time), actions (their options drawn as forms from each kind's schema, shown in the list and changed in
// place), the actions attached to each trigger, and enabling, disabling and deleting them.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, del, get, isAdmin, post, put, tokenClaims } from '../api.js';
import { check, initial, loadSchema, SchemaForm, serverErrors, summary } from '../schemaform.js';
import { AdminsOnly, Busy, Done, ErrorText, Field, formatValue, html, knownPaths, metricInfo, optionsOf, Select, useAction, useLoad, usePoll } from '../ui.js';

const kinds = [
  ['2', 'Notification'], ['6', 'Plug-in run'], ['8', 'Telegram message'], ['9', 'Device monitor'], ['10', 'Set metric'],
  ['11', 'Modbus write and read'], ['12', 'LabJack write and read'], ['13', 'Report'], ['14', 'Report (HTML)'],
  ['101', 'Node counter'], ['102', 'Event counter'],
];
const kindName = (k) => (kinds.find(([v]) => Number(v) === k) || [, `kind ${k}`])[1];

// Asks the server whether a condition compiles: true, false, or null while unknown.
function useConditionCheck(condition) {
  const [valid, setValid] = useState(null);
  const seq = useRef(0);
  useEffect(() => {
    const n = ++seq.current;
    if (!condition.trim()) {
      setValid(null);
      return undefined;
    }
    const t = setTimeout(async () => {
      let ok;
      try {
        ok = (await post('/v1/rules/validate/expression', { condition }, { form: true })) === true;
      } catch (e) {
        ok = e instanceof ApiError && e.status === 401 ? null : false;
      }
      if (n === seq.current) setValid(ok);
    }, 300);
    return () => clearTimeout(t);
  }, [condition]);
  return valid;
}

// A refusal of the rule routes in plain words: "Failed : failed to create expression: expression error:
// X" says that the expression does not compile, and X where; any other refusal is the server's text.
export function readableError(text) {
  const m = /(?:^|: )expression error: ([\s\S]*)$/.exec(String(text || ''));
  return m ? 'The expression does not compile: ' + m[1] : text;
}

// Where a condition that does not compile goes wrong, when the page can tell: a bracket not closed or
// closed without being opened, or an operator at the end. "" otherwise.
export function conditionHint(text) {
  const open = [];
  const pairs = { ')': '(', ']': '[' };
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '(' || c === '[') open.push([c, i]);
    else if (c === ')' || c === ']') {
      if (!open.length || open[open.length - 1][0] !== pairs[c]) return `Column ${i + 1}: "${c}" closes nothing opened before it`;
      open.pop();
    }
  }
  if (open.length) return `Column ${open[open.length - 1][1] + 1}: "${open[open.length - 1][0]}" is not closed`;
  const m = /([-+*/%<>=!&|^]+)\s*$/.exec(text);
  if (m) return `Column ${m.index + 1}: the condition ends with "${m[1]}"`;
  return '';
}

// The metric paths of a condition: the texts in square brackets.
export function conditionPaths(condition) {
  return [...new Set([...String(condition || '').matchAll(/\[([^\]]+)\]/g)].map((m) => m[1].trim()))];
}

// The paths of a condition that nothing has ever written: not a device's metric, not an output of a rule or
// transform, and not in the live cache. A wildcard path (/*/metric) is known when any node has that metric.
function useUnknownPaths(condition, known) {
  const [unknown, setUnknown] = useState([]);
  useEffect(() => {
    const candidates = conditionPaths(condition).filter((p) => {
      if (!known) return false;
      const m = /^\/\*\/(.+)$/.exec(p);
      return m ? !known.some((k) => k.endsWith('/' + m[1])) : !known.includes(p);
    });
    if (candidates.length === 0) {
      setUnknown([]);
      return undefined;
    }
    let live = true;
    const t = setTimeout(async () => {
      const plain = candidates.filter((p) => !p.startsWith('/*/'));
      let cached = [];
      try {
        cached = plain.length ? await post('/v1/dashboard/data', plain.map((name) => ({ name }))) : [];
      } catch {
        cached = [];
      }
      const seen = new Set((cached || []).filter((r) => r.time && r.time !== 'NA').map((r) => r.name));
      if (live) setUnknown(candidates.filter((p) => !seen.has(p)));
    }, 300);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [condition, known]);
  return unknown;
}

const emptyTrigger = {
  name: '',
  condition: '',
  timer: 0,
  units: 0,
  is_en: true,
  isTimeSlot: false,
  start: '',
  end: '',
  isSchedule: false,
  schedulerConfig: { frequencyType: 1, at: '', unit: 2, duration: 5 },
};
// Time slots are stored as UTC times of day ("H:MM") and edited in the browser's local time.
function shiftTime(text, toUTC) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text || '');
  if (!m) return '';
  const offset = new Date().getTimezoneOffset(); // minutes to add to local time to get UTC
  let mins = Number(m[1]) * 60 + Number(m[2]) + (toUTC ? offset : -offset);
  mins = ((mins % 1440) + 1440) % 1440;
  return `${String(Math.floor(mins / 60)).padStart(2, '0')}:${String(mins % 60).padStart(2, '0')}`;
}
const scheduleUnits = [['1', 'seconds'], ['2', 'minutes'], ['3', 'hours'], ['4', 'days'], ['5', 'weeks']];

// Creates a trigger, or changes the stored one `initial` (its kind of condition cannot change).
function TriggerForm({ features, known, onSaved, initial, onCancel }) {
  const [t, setT] = useState(
    initial
      ? {
          ...emptyTrigger,
          ...initial,
          start: shiftTime(initial.start, false),
          end: shiftTime(initial.end, false),
          schedulerConfig: { ...emptyTrigger.schedulerConfig, ...(initial.schedulerConfig || {}) },
        }
      : emptyTrigger,
  );
  const sc = t.schedulerConfig;
  const setSc = (k, v) => setT({ ...t, schedulerConfig: { ...sc, [k]: v } });
  const px = initial ? 'edit-' + initial.id + '-' : 'trigger-';
  const valid = useConditionCheck(t.condition);
  const unknown = useUnknownPaths(t.condition, known);
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  const insert = (p) => setT({ ...t, condition: (t.condition ? t.condition + ' ' : '') + `[${p}]` });
  const paths = [];
  for (const [node, list] of Object.entries(features || {})) {
    for (const f of list) paths.push(f.uiType === 'a-d-s' ? `/*/${f.feature}` : `/${node}/${f.feature}`);
  }
  // What rules and transforms write can be a condition's input too.
  for (const p of known || []) if (!paths.includes(p)) paths.push(p);
  const submit = async (e) => {
    e.preventDefault();
    // A new trigger runs on readings with no time slot; a changed one keeps its stored settings.
    const body = {
      resetTimer: false,
      isTimeSlot: false,
      isServerTime: false,
      start: '',
      end: '',
      isSchedule: false,
      schedulerConfig: { frequencyType: 1, at: '', unit: 1, duration: 0 },
      // The condition is the rule's own (a constant-true condition is for rules that only use the paths).
      isConditionValid: true,
      ...(initial || {}),
      name: t.name.trim(),
      condition: t.condition,
      is_en: !!t.is_en,
      units: Number(t.units),
      timer: t.isSchedule ? 0 : Number(t.timer) || 0,
      isTimeSlot: !!t.isTimeSlot,
      start: t.isTimeSlot ? shiftTime(t.start, true) : '',
      end: t.isTimeSlot ? shiftTime(t.end, true) : '',
      isSchedule: !!t.isSchedule,
      schedulerConfig: {
        frequencyType: Number(sc.frequencyType),
        at: Number(sc.frequencyType) === 2 ? sc.at : '',
        unit: Number(sc.unit),
        duration: Number(sc.duration) || 0,
      },
    };
    // A new trigger notes its author for the screens (the server keeps its own record of who it is).
    if (!initial) body.ui_context = JSON.stringify({ author: tokenClaims().id || '' });
    setDone('');
    const saved = await run(() => (initial ? put('/v1/rules/trigger/' + encodeURIComponent(initial.id), body) : post('/v1/rules/trigger', body)));
    if (saved !== undefined) {
      if (!initial) {
        setT(emptyTrigger);
        setDone(`Trigger ${body.name} created.`);
      }
      onSaved(initial ? body.name : undefined);
    }
  };
  return html`<form class="card" onSubmit=${submit}>
    <h2>${initial ? 'Change trigger' : 'New trigger'}</h2>
    <${Field} label="Name" id=${px + 'name'} value=${t.name} onInput=${(v) => setT({ ...t, name: v })} required />
    <${Field} label="Condition" id=${px + 'condition'} type="textarea" rows="2" value=${t.condition}
      onInput=${(v) => setT({ ...t, condition: v })} required aria-describedby=${px + 'state'} placeholder="[/node/metric] > 10" />
    <p id=${px + 'state'} class=${valid === false ? 'error' : 'muted'} aria-live="polite">
      ${valid === true ? 'The condition is valid.' : valid === false ? 'The condition does not compile.' : ''}
      ${valid === false && conditionHint(t.condition) ? ' ' + conditionHint(t.condition) + '.' : ''}</p>
    ${unknown.length > 0 &&
    html`<p class="warn" role="status">No reading of ${unknown.join(', ')} has been seen: check the path. The rule waits for it until a device
      or another rule writes it.</p>`}
    ${paths.length > 0 &&
    html`<details><summary>Insert a metric path</summary><div class="chips">
      ${paths.map((p) => html`<button type="button" class="chip" onClick=${() => insert(p)}>${p}</button>`)}</div></details>`}
    <${Field} label="Evaluate on a schedule instead of on every reading" id=${px + 'schedule'} type="checkbox" value=${t.isSchedule}
      onInput=${(v) => setT({ ...t, isSchedule: v })} disabled=${!!initial} />
    ${t.isSchedule
      ? html`<div class="grid2">
          <${Select} label="Schedule" id=${px + 'freq'} value=${sc.frequencyType} onChange=${(v) => setSc('frequencyType', v)}
            options=${[['1', 'every…'], ['2', 'daily at…']]} />
          ${Number(sc.frequencyType) === 2
            ? html`<${Field} label="Time of day" id=${px + 'at'} type="time" value=${sc.at} onInput=${(v) => setSc('at', v)} required />`
            : html`<${Field} label="Every" id=${px + 'duration'} type="number" min="1" value=${sc.duration} onInput=${(v) => setSc('duration', v)} required />
                <${Select} label="Unit" id=${px + 'sunit'} value=${sc.unit} onChange=${(v) => setSc('unit', v)} options=${scheduleUnits} />`}
        </div>`
      : html`<div class="grid2">
          <${Field} label="Hold time" id=${px + 'timer'} type="number" min="0" value=${t.timer} onInput=${(v) => setT({ ...t, timer: v })} />
          <${Select} label="Hold time unit" id=${px + 'units'} value=${t.units} onChange=${(v) => setT({ ...t, units: v })}
            options=${[['0', 'seconds'], ['1', 'minutes']]} />
        </div>`}
    <${Field} label="Only within a daily time slot" id=${px + 'slot'} type="checkbox" value=${t.isTimeSlot}
      onInput=${(v) => setT({ ...t, isTimeSlot: v })} />
    ${t.isTimeSlot &&
    html`<div class="grid2">
      <${Field} label="Slot starts (local time)" id=${px + 'start'} type="time" value=${t.start} onInput=${(v) => setT({ ...t, start: v })} required />
      <${Field} label="Slot ends (local time)" id=${px + 'end'} type="time" value=${t.end} onInput=${(v) => setT({ ...t, end: v })} required />
    </div>`}
    <${Field} label="Enabled" id=${px + 'enabled'} type="checkbox" value=${t.is_en} onInput=${(v) => setT({ ...t, is_en: v })} />
    <${ErrorText} text=${readableError(error)} />
    <${Done} text=${done} />
    <div class="buttons">
      <button type="submit" disabled=${busy}>${initial ? 'Save trigger' : 'Create trigger'}</button>
      ${onCancel && html`<button type="button" class="secondary" onClick=${onCancel}>Cancel</button>`}
    </div>
  </form>`;
}

// The schema of a kind's options: the report kinds share the report schema, the Modbus and LabJack kinds
// the options of those collectors; a kind without one is edited as JSON.
const optionsSchema = (schemas, kind) =>
  (schemas &&
    ({ 11: schemas.modbus.modbus, 12: schemas.modbus.labjack, 13: schemas.report, 14: schemas.report }[kind] || schemas.actions[kind])) || {
    type: 'object',
  };
const parsedOptions = (o) => {
  if (typeof o !== 'string') return o || {};
  try {
    return JSON.parse(o || '{}');
  } catch {
    return {};
  }
};

// Creates an action, or changes the stored one `initial`: its name, its kind and its options, drawn from
// the kind's schema.
function ActionForm({ schemas, onSaved, initial: stored, onCancel }) {
  // options: null until edited, so that a new kind's defaults are its schema's even when that arrives later.
  const fresh = (kind) => ({ name: '', kind, options: null, jsonErr: '' });
  const [a, setA] = useState(() =>
    stored ? { name: stored.name, kind: String(stored.kind), options: parsedOptions(stored.options), jsonErr: '' } : fresh('2'),
  );
  const [tried, setTried] = useState(false);
  const [done, setDone] = useState('');
  const schema = optionsSchema(schemas, a.kind);
  // The server's refusal of what was last sent, shown at the fields it names until the next change.
  const [refused, setRefused] = useState('');
  const options = a.options ?? initial(schema);
  const local = check(schema, options, tried);
  const errors = { ...serverErrors(schema, refused), ...local };
  const px = stored ? 'edit-action-' + stored.id + '-' : 'action-';
  const [run, busy, error, setError] = useAction();
  const submit = async (e) => {
    e.preventDefault();
    setDone('');
    setTried(true);
    if (a.jsonErr) return setError('Options: ' + a.jsonErr);
    if (Object.keys(check(schema, options, true)).length) return;
    const body = { is_next: false, next_id: '', ...(stored || {}), name: a.name.trim(), kind: Number(a.kind), options };
    delete body.id;
    let why = '';
    const r = await run(() =>
      (stored ? put('/v1/rules/action/' + encodeURIComponent(stored.id), body) : post('/v1/rules/action', body)).catch((x) => {
        why = x.message;
        throw x;
      }),
    );
    setRefused(why);
    if (r !== undefined) {
      if (!stored) {
        setDone(`Action ${body.name} created`);
        setA(fresh(a.kind));
        setTried(false);
      }
      onSaved();
    }
  };
  return html`<form class="card" onSubmit=${submit}>
    <h2>${stored ? `Change action ${stored.name}` : 'New action'}</h2>
    <${Field} label="Name" id=${px + 'name'} value=${a.name} onInput=${(v) => setA({ ...a, name: v })} required />
    <${Select} label="Kind" id=${px + 'kind'} value=${a.kind} options=${kinds}
      onChange=${(k) => {
        setA({ ...a, kind: k, options: null, jsonErr: '' });
        setRefused('');
      }} />
    ${schemas &&
    html`<${SchemaForm} key=${a.kind} schema=${schema} value=${options} errors=${errors} idp=${px + 'opt-'} jsonLabel="Options (JSON)"
      onChange=${(options, jsonErr) => {
        setA({ ...a, options, jsonErr });
        setRefused('');
      }} />`}
    <${ErrorText} text=${tried && Object.keys(local).length ? 'Some fields need a change: see the marks above.' : readableError(error)} />
    ${done && html`<p class="ok" role="status">${done}</p>`}
    <div class="buttons">
      <button type="submit" disabled=${busy || !schemas}>${stored ? 'Save action' : 'Create action'}</button>
      ${onCancel && html`<button type="button" class="secondary" onClick=${onCancel}>Cancel</button>`}
    </div>
  </form>`;
}

// The options of an action in a line (secrets as the server masks them).
const optionsLine = (schemas, a) => summary(optionsSchema(schemas, String(a.kind)), parsedOptions(a.options));

// The author a trigger made on this screen notes in its UI context ('' when it has none).
function authorOf(t) {
  try {
    const c = JSON.parse(t.ui_context || '{}');
    return c && typeof c.author === 'string' ? c.author : '';
  } catch {
    return '';
  }
}

function ActionRow({ a, schemas, busy, onDelete, onSaved }) {
  const [editing, setEditing] = useState(false);
  if (editing) {
    return html`<tr><td colspan="4"><${ActionForm} schemas=${schemas} initial=${a} onCancel=${() => setEditing(false)}
      onSaved=${() => {
        setEditing(false);
        onSaved();
      }} /></td></tr>`;
  }
  return html`<tr data-action=${a.name}><td data-label="Name">${a.name}</td><td data-label="Kind">${kindName(a.kind)}</td><td class="muted summary">${optionsLine(schemas, a)}</td>
    <td class="buttons">${isAdmin() && html`<button disabled=${busy} onClick=${() => setEditing(true)}>Edit</button>
      <button class="danger" disabled=${busy} onClick=${onDelete}>Delete</button>`}</td></tr>`;
}

// The metric an action writes, when it writes one: set-metric and the two counters.
function outputOf(a) {
  const o = optionsOf(a.options);
  if (a.kind === 10 && o.nodeID && o.metricName) return { kind: 10, path: `/${o.nodeID}/${o.metricName}`, name: a.name };
  if ((a.kind === 101 || a.kind === 102) && o.id && o.metricName) return { kind: a.kind, path: `/${o.id}/${o.metricName}`, name: a.name };
  return null;
}

// The error-log records that name a trigger (by its identifier, or its name as a word).
export function recordsOf(t, log) {
  const esc = t.name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const word = new RegExp(`(^|[^\\w])${esc}($|[^\\w])`);
  return (log || []).filter((r) => r && typeof r.message === 'string' && (r.message.includes(t.id) || (t.name && word.test(r.message))));
}

const when = (text) => {
  const d = new Date(text);
  return isNaN(d) ? '' : d.toLocaleString();
};

// What the server holds about a trigger's firings: the values its actions wrote (the event counter's is
// the number of firings since its last reset) and the error-log records that name it.
function Activity({ t, linked, log, writers }) {
  const outputs = (linked || []).map(outputOf).filter(Boolean);
  const key = outputs.map((o) => o.path).join('\n');
  const [vals, setVals] = useState({});
  const [info] = useLoad(() => metricInfo(), []);
  usePoll(async () => {
    if (!outputs.length) return;
    const rows = await post('/v1/dashboard/data', outputs.map((o) => ({ name: o.path })));
    setVals(Object.fromEntries((rows || []).map((r) => [r.name, r])));
  }, 5000, [key]);
  const errors = recordsOf(t, log);
  const last = errors[errors.length - 1];
  return html`<div class="activity">
    ${outputs.map((o) => {
      const v = vals[o.path];
      const seen = v && v.time && v.time !== 'NA';
      // Another trigger writes the same metric: its value says nothing of this trigger's own firings.
      const others = writers ? writers(o.path, t.id) : [];
      if (others.length) {
        return html`<p data-output=${o.path} data-shared="true">Shared output: ${o.path} is written by this trigger and by ${others.join(', ')}.
          ${seen
            ? html` Last written by one of them: <span class="value">${formatValue(v.val, info && info.get(o.path))}</span> <span class="muted">at ${when(v.time)}</span>`
            : html` <span class="muted">Not written yet.</span>`}</p>`;
      }
      if (o.kind === 102) {
        return html`<p data-output=${o.path}>${seen ? `Fired ${formatValue(v.val)} times since the count's last reset` : 'No firing counted yet'}
          <span class="muted"> (${o.name}, ${o.path}${seen ? ', ' + when(v.time) : ''})</span></p>`;
      }
      if (o.kind === 101) {
        return html`<p data-output=${o.path}>${seen ? `${formatValue(v.val)} devices counted` : 'No device counted yet'}
          <span class="muted"> (${o.name}, ${o.path})</span></p>`;
      }
      return html`<p data-output=${o.path}>${seen
        ? html`Last output: ${o.path} = <span class="value">${formatValue(v.val, info && info.get(o.path))}</span> <span class="muted">at ${when(v.time)}</span>`
        : html`${o.path} <span class="muted">not written yet</span>`}</p>`;
    })}
    ${errors.length
      ? html`<p class="error" data-errors=${errors.length}>${errors.length} ${errors.length === 1 ? 'error' : 'errors'} in the log; latest${last.timestamp ? ' ' + when(last.timestamp) : ''}: ${last.message.trim()}</p>`
      : html`<p class="muted">No error of this trigger in the log.</p>`}
  </div>`;
}

// Who may do what with a trigger: its author or an administrator changes it; an administrator attaches
// and detaches actions, and only to a rule whose author may run them (an administrator: actions run on
// the author's behalf). `admins` is the set of administrators' logins, known to administrators only.
function TriggerRow({ t, actions, features, known, log, admins, onChange, onLinked, writers }) {
  const admin = isAdmin();
  const author = authorOf(t);
  const mine = admin || (author !== '' && author === tokenClaims().id);
  const attachable = admin && (author === '' || (admins && admins.has(author)));
  const [editing, setEditing] = useState(false);
  const [linked, , reloadLinked] = useLoad(() => get(`/v1/rules/trigger/${encodeURIComponent(t.id)}/actionsinfo`), [t.id]);
  useEffect(() => {
    if (linked && onLinked) onLinked(t.id, linked);
  }, [linked]);
  const [pick, setPick] = useState('');
  const [run, busy, error] = useAction();
  const [saved, setSaved] = useState('');
  const act = async (fn) => {
    if ((await run(fn)) !== undefined) {
      reloadLinked();
      onChange();
    }
  };
  const id = encodeURIComponent(t.id);
  if (editing) {
    return html`<li><${TriggerForm} features=${features} known=${known} initial=${t} onCancel=${() => setEditing(false)}
      onSaved=${async () => {
        setEditing(false);
        // The card shows the trigger as the server lists it after the save.
        setSaved('Saved. Shown as the server stored it.');
        onChange();
      }} /></li>`;
  }
  return html`<li class="card" data-trigger=${t.name}>
    <header><h3>${t.name}</h3><span class=${'pill ' + (t.is_en ? 'on' : 'off')}>${t.is_en ? 'enabled' : 'disabled'}</span></header>
    <code>${t.condition}</code>${t.timer ? html` <span class="muted">held ${t.timer} ${t.units === 1 ? 'min' : 's'}</span>` : ''}
    ${t.isTimeSlot && html` <span class="muted">between ${shiftTime(t.start, false)} and ${shiftTime(t.end, false)}</span>`}
    ${t.isSchedule && t.schedulerConfig && html` <span class="muted">${t.schedulerConfig.frequencyType === 2
      ? 'daily at ' + t.schedulerConfig.at
      : `every ${t.schedulerConfig.duration} ${(scheduleUnits.find(([v]) => Number(v) === t.schedulerConfig.unit) || [, ''])[1]}`}</span>`}
    <p>Actions: ${(linked || []).length === 0 ? html`<span class="muted">none</span>` : ''}
      ${(linked || []).map(
        (a) => html`<span class="chip">${a.name}
          ${admin && html`<button class="link" aria-label=${'Detach ' + a.name} onClick=${() => act(() => del(`/v1/rules/trigger/${id}/action/${encodeURIComponent(a.id)}`))}>✕</button>`}</span>`,
      )}</p>
    <${Activity} t=${t} linked=${linked} log=${log} writers=${writers} />
    <${Done} text=${saved} />
    ${!attachable && html`<${AdminsOnly} what=${admin ? "Actions on a user's rule" : 'Attaching actions'} />`}
    ${!mine && html`<${AdminsOnly} what="Changing another user's trigger" />`}
    <div class="buttons">
      ${attachable && html`<${Select} label="Attach action" id=${'attach-' + t.id} value=${pick} onChange=${setPick}
        options=${[['', 'Choose…'], ...(actions || []).map((a) => [a.id, a.name])]} />
      <button disabled=${busy || !pick} onClick=${() => act(() => post(`/v1/rules/trigger/${id}/action/${encodeURIComponent(pick)}`))}>Attach</button>`}
      ${mine && html`<button disabled=${busy} onClick=${() => setEditing(true)}>Edit</button>
      <button disabled=${busy} onClick=${() => act(() => post(`/v1/rules/trigger/${id}/${t.is_en ? 'disable' : 'enable'}`))}>
        ${t.is_en ? 'Disable' : 'Enable'}</button>
      <button class="danger" disabled=${busy} onClick=${() => confirm(`Delete trigger ${t.name}?`) && act(() => del(`/v1/rules/trigger/${id}`))}>Delete</button>`}
    </div>
    <${ErrorText} text=${readableError(error)} />
  </li>`;
}

export function RulesView() {
  const [triggers, tErr, reloadTriggers] = useLoad(() => get('/v1/rules/trigger'));
  const [actions, aErr, reloadActions] = useLoad(() => get('/v1/rules/action'));
  const [features] = useLoad(() => get('/v1/rules/features'));
  const [schemas, schemaErr] = useLoad(async () => {
    const [actions, report, modbus] = await Promise.all(['actions.json', 'report.schema.json', 'modbus.json'].map(loadSchema));
    return { actions, report, modbus };
  });
  const [known, , reloadKnown] = useLoad(() => knownPaths(true));
  const admin = isAdmin();
  const [admins] = useLoad(async () =>
    admin ? new Set(((await get('/v1/users/get')) || []).filter((u) => u.role & 1 && u.status).map((u) => u.id)) : new Set(),
  );
  const [log, setLog] = useState([]);
  usePoll(async () => {
    const r = await get('/v1/rlog/westore').catch(() => []);
    setLog(Array.isArray(r) ? r : r && Array.isArray(r.records) ? r.records : []);
  }, 10000);
  const changed = () => {
    reloadTriggers();
    reloadKnown();
  };
  // The actions attached to each trigger, as the trigger cards load them; and the other triggers whose
  // actions write a metric path.
  const [links, setLinks] = useState({});
  const onLinked = (id, list) => setLinks((l) => ({ ...l, [id]: list }));
  const writers = (path, self) =>
    (triggers || []).filter((x) => x.id !== self && (links[x.id] || []).some((a) => (outputOf(a) || {}).path === path)).map((x) => x.name);
  const [run, busy, error] = useAction();
  return html`<section>
    <h1>Rules</h1>
    <${ErrorText} text=${tErr || aErr || schemaErr || error} />
    ${triggers === undefined && !tErr && html`<${Busy} on=${true} label="Loading…" />`}
    <h2>Triggers</h2>
    ${triggers && triggers.length === 0 && html`<p class="muted">No trigger yet.</p>`}
    <ul class="plain">${(triggers || []).map((t) => html`<${TriggerRow} key=${t.id} t=${t} actions=${actions} features=${features} known=${known} log=${log} admins=${admins} onChange=${changed} onLinked=${onLinked} writers=${writers} />`)}</ul>
    <${TriggerForm} features=${features} known=${known} onSaved=${changed} />
    <h2>Actions</h2>
    <div class="scroll"><table class="stack">
      <thead><tr><th scope="col">Name</th><th scope="col">Kind</th><th scope="col">Options</th><th scope="col"><span class="sr">Operations</span></th></tr></thead>
      <tbody>${(actions || []).map(
        (a) => html`<${ActionRow} key=${a.id} a=${a} schemas=${schemas} busy=${busy} onSaved=${() => {
          reloadActions();
          reloadKnown();
        }}
          onDelete=${async () =>
            confirm(`Delete action ${a.name}?`) && (await run(() => del('/v1/rules/action/' + encodeURIComponent(a.id)))) !== undefined && reloadActions()} />`,
      )}</tbody>
    </table></div>
    ${admin
      ? html`<${ActionForm} schemas=${schemas} onSaved=${() => {
          reloadActions();
          reloadKnown();
        }} />`
      : html`<${AdminsOnly} what="Adding, changing and deleting actions" />`}
  </section>`;
}

