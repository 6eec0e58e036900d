// Forms drawn from JSON schemas: a field per property in the schema's order (`ui:schema` `ui:order`),
// labelled with its `ui:label` or title, with its placeholder, help text and an input that fits its
// type; per-field errors that say what a value must look like; and the whole value as JSON in an
// "advanced" view. The server checks what is sent; the checks here only name the field that is wrong.
import { useState } from 'preact/hooks';
import { html } from './ui.js';

const uiOf = (s) => (s && s['ui:schema']) || {};
const typeOf = (s) => (Array.isArray(s.type) ? s.type[0] : s.type);
const labelOf = (s, key) => uiOf(s)['ui:label'] || s.title || key;
const hidden = (s) => s.const !== undefined || uiOf(s)['ui:widget'] === 'hidden';
// Whether a field applies to what its siblings hold: `ui:showIf` {key: value or list of values} shows it
// only then (its value is kept, and sent, either way).
const applies = (s, parent) =>
  Object.entries(uiOf(s)['ui:showIf'] || {}).every(([k, v]) => (Array.isArray(v) ? v : [v]).includes((parent || {})[k] ?? null));

// The properties of an object schema as [key, schema] in the order to show them.
export function properties(schema) {
  return Object.entries((schema && schema.properties) || {})
    .map(([k, s], i) => [k, s, uiOf(s)['ui:order'] ?? 1000 + i])
    .sort((a, b) => a[2] - b[2])
    .map(([k, s]) => [k, s]);
}

// The starting value of a schema: its default, its constant, an object of its members' starting values
// (a required text member starts empty), an empty list.
export function initial(schema, required = false) {
  if (schema.default !== undefined) return JSON.parse(JSON.stringify(schema.default));
  if (schema.const !== undefined) return schema.const;
  const t = typeOf(schema);
  if (t === 'object') {
    const o = {};
    const req = schema.required || [];
    for (const [k, s] of properties(schema)) {
      const v = initial(s, req.includes(k));
      if (v !== undefined) o[k] = v;
    }
    return o;
  }
  if (t === 'array') return required ? [] : undefined;
  if (t === 'string' && required && !schema.enum) return '';
  if (schema.enum && required) return schema.enum[0];
  return undefined;
}

const list = (words) => (words.length < 2 ? words.join('') : words.slice(0, -1).join(', ') + ' and ' + words[words.length - 1]);

// What a pattern allows, in words, for the usual "one or more of these characters" pattern; otherwise
// the pattern itself.
export function explainPattern(p, help) {
  const m = /^\^\[([^\]]+)\][+*]\$$/.exec(p);
  if (!m) return help ? `Not in the expected form: ${help[0].toLowerCase() + help.slice(1)}` : `Must match the pattern ${p}`;
  let rest = m[1];
  const words = [];
  for (const [re, word] of [
    [/a-zA-Z|A-Za-z/, 'letters'], [/a-z/, 'lower-case letters'], [/A-Z/, 'capital letters'], [/0-9|\\d/, 'digits'],
    [/_/, 'underscores'], [/\\s/, 'spaces'], [/\\-|-/, 'hyphens'], [/\\\.|\./, 'dots'], [/ /, 'spaces'], [/@/, '@'],
  ]) {
    if (re.test(rest)) {
      words.push(word);
      rest = rest.replace(re, '');
    }
  }
  if (rest) words.push(...[...rest].map((c) => `"${c}"`));
  return `Only ${list(words)} are allowed`;
}

// The problems of a value against a schema, as {path: message}; a path is "/" and the keys (and list
// positions) down to the field. Missing required members are reported only with `required` set (after
// a first attempt to send), so that a fresh form is not red all over.
export function check(schema, value, required = true, path = '', out = {}) {
  if (value === undefined || value === null || value === '') return out;
  const t = typeOf(schema);
  const put = (m) => (out[path] = out[path] || m);
  if (schema.enum && !schema.enum.some((e) => e === value)) put(`Choose one of ${schema.enum.join(', ')}`);
  if (t === 'object' && typeof value === 'object' && !Array.isArray(value)) {
    for (const k of schema.required || []) {
      const v = value[k];
      if (schema.properties && schema.properties[k] && !applies(schema.properties[k], value)) continue;
      if (required && (v === undefined || v === null || v === '')) out[path + '/' + k] = 'Required';
    }
    for (const [k, s] of properties(schema)) if (applies(s, value)) check(s, value[k], required, path + '/' + k, out);
  } else if (t === 'array' && Array.isArray(value)) {
    const entries = (n) => `${n} ${n === 1 ? 'entry' : 'entries'}`;
    if (schema.maxItems !== undefined && value.length > schema.maxItems) put(`At most ${entries(schema.maxItems)}`);
    if (schema.minItems !== undefined && value.length < schema.minItems) put(`At least ${entries(schema.minItems)}`);
    const items = schema.items || {};
    value.forEach((v, i) => {
      const sub = check(items, v, required, `${path}/${i}`, {});
      // A list of texts is one field: its entries' problems are the field's.
      if (typeOf(items) === 'object') Object.assign(out, sub);
      else for (const m of Object.values(sub)) put(`"${v}": ${m}`);
    });
  } else if (t === 'string') {
    if (typeof value !== 'string') put('Must be text');
    else if (schema.minLength !== undefined && value.length < schema.minLength) put(`At least ${schema.minLength} characters`);
    else if (schema.maxLength !== undefined && value.length > schema.maxLength) put(`At most ${schema.maxLength} characters`);
    else if (schema.pattern && !new RegExp(schema.pattern).test(value)) put(explainPattern(schema.pattern, uiOf(schema)['ui:help']));
    else if (schema.format === 'port' && !(Number(value) >= 1 && Number(value) <= 65535)) put('A port from 1 to 65535');
    else if (schema.format === 'host' && !/^[A-Za-z0-9._:%[\]-]*$/.test(value)) put('An address or a host name, without blanks or a scheme');
  } else if (t === 'integer' || t === 'number') {
    if (typeof value !== 'number' || !isFinite(value)) put(t === 'integer' ? 'Must be a whole number' : 'Must be a number');
    else if (t === 'integer' && !Number.isInteger(value)) put('Must be a whole number');
    else if (schema.minimum !== undefined && value < schema.minimum) put(`At least ${schema.minimum}`);
    else if (schema.maximum !== undefined && value > schema.maximum) put(`At most ${schema.maximum}`);
  } else if (t === 'boolean' && typeof value !== 'boolean') put('Must be on or off');
  return out;
}

// A value in a line: each field set as "label: value", in the schema's order (keys it does not know
// after them).
export function summary(schema, value) {
  const props = Object.fromEntries(properties(schema));
  const order = Object.keys(props);
  const rank = (k) => (order.includes(k) ? order.indexOf(k) : order.length);
  return Object.entries(value || {})
    .sort(([x], [y]) => rank(x) - rank(y))
    .filter(([, v]) => v !== '' && v !== null && v !== undefined && !(Array.isArray(v) && v.length === 0))
    .map(([k, v]) => `${props[k] ? labelOf(props[k], k) : k}: ${typeof v === 'object' ? JSON.stringify(v) : v}`)
    .join(' · ');
}

// The lines of a server's refusal that name a field by its title (as the server's schema check words
// them: "Transform Name has invalid format ..."), as {path: line}, so that they show at their fields.
export function serverErrors(schema, text) {
  const out = {};
  const walk = (s, path) => {
    for (const [k, sub] of properties(s)) {
      for (const line of String(text || '').split('\n').map((l) => l.replace(/^[^:\n]* : /, ''))) {
        if (sub.title && line.startsWith(sub.title + ' ') && !out[path + '/' + k]) out[path + '/' + k] = line;
      }
      if (typeOf(sub) === 'object') walk(sub, path + '/' + k);
    }
  };
  walk(schema, '');
  return out;
}

// A copy of `obj` with `key` set to `v`, or without it when `v` is nothing (an optional field left empty
// is not sent).
function withKey(obj, key, v, keepEmpty) {
  const o = Array.isArray(obj) ? [...obj] : { ...(obj || {}) };
  if (!keepEmpty && (v === undefined || v === '')) delete o[key];
  else o[key] = v;
  return o;
}

function Input({ s, id, value, onChange, required, describedBy, invalid }) {
  const ui = uiOf(s);
  const t = typeOf(s);
  // Required fields are marked and checked here, not by the browser, so that every field's problem shows
  // the same way.
  const common = { id, 'aria-required': required ? 'true' : undefined, 'aria-describedby': describedBy, 'aria-invalid': invalid ? 'true' : undefined, placeholder: ui['ui:placeholder'] };
  if (s.enum) {
    return html`<select ...${common} value=${value ?? ''} onChange=${(e) => {
      const i = e.target.selectedIndex - (required ? 0 : 1);
      onChange(i < 0 ? undefined : s.enum[i]);
    }}>
      ${!required && html`<option value="">—</option>`}
      ${s.enum.map((v, i) => html`<option value=${String(v)} selected=${v === value}>${(ui['ui:enumNames'] || [])[i] ?? String(v)}</option>`)}
    </select>`;
  }
  if (t === 'integer' || t === 'number') {
    return html`<input ...${common} type="number" inputmode=${t === 'integer' ? 'numeric' : 'decimal'} step=${t === 'integer' ? 1 : 'any'}
      min=${s.minimum} max=${s.maximum} value=${value ?? ''}
      onInput=${(e) => {
        const text = e.target.value.trim();
        onChange(text === '' ? undefined : isFinite(Number(text)) ? Number(text) : text);
      }} />`;
  }
  if (t === 'array') {
    // A list of texts, typed as one line with commas between the entries.
    return html`<input ...${common} value=${Array.isArray(value) ? value.join(', ') : ''}
      onChange=${(e) => onChange(e.target.value.split(',').map((x) => x.trim()).filter((x) => x !== ''))} />`;
  }
  if (ui['ui:widget'] === 'textarea') {
    return html`<textarea ...${common} rows="3" value=${value ?? ''} onInput=${(e) => onChange(e.target.value)}></textarea>`;
  }
  return html`<input ...${common} type=${ui['ui:widget'] === 'password' ? 'password' : 'text'} autocomplete="off"
    value=${value === undefined || value === null ? '' : typeof value === 'object' ? JSON.stringify(value) : String(value)}
    onInput=${(e) => onChange(e.target.value)} />`;
}

// The fields of an object schema bound to `value`; `errors` from `check`.
export function Fields({ schema, value, onChange, errors, idp, path = '' }) {
  const req = schema.required || [];
  return properties(schema)
    .filter(([, s]) => !hidden(s) && applies(s, value))
    .map(([k, s]) => {
      const id = idp + k;
      const p = path + '/' + k;
      const v = value ? value[k] : undefined;
      const set = (nv) => onChange(withKey(value, k, nv, req.includes(k)));
      const t = typeOf(s);
      const help = uiOf(s)['ui:help'] || s.description;
      const label = labelOf(s, k);
      if (t === 'object' && s.properties) {
        return html`<fieldset key=${k}><legend>${label}</legend>
          ${errors[p] && html`<small class="error">${errors[p]}</small>`}
          <${Fields} schema=${s} value=${v || {}} onChange=${set} errors=${errors} idp=${id + '-'} path=${p} /></fieldset>`;
      }
      if (t === 'array' && typeOf(s.items || {}) === 'object') {
        const rows = Array.isArray(v) ? v : [];
        const itemTitle = s.items.title && labelOf(s.items).toLowerCase();
        return html`<fieldset key=${k}><legend>${label}</legend>
          ${help && html`<small class="muted">${help}</small>`}
          ${errors[p] && html`<small class="error">${errors[p]}</small>`}
          ${rows.map(
            (row, i) => html`<div class="row-item">
              <${Fields} schema=${s.items} value=${row} errors=${errors} idp=${`${id}-${i}-`} path=${`${p}/${i}`}
                onChange=${(nr) => set(rows.map((r, j) => (j === i ? nr : r)))} />
              <button type="button" class="danger" onClick=${() => set(rows.filter((_, j) => j !== i))}>
                ${itemTitle ? `Remove ${itemTitle} ${i + 1}` : `Remove entry ${i + 1} of ${label}`}</button>
            </div>`,
          )}
          <button type="button" onClick=${() => set([...rows, initial(s.items)])}>${itemTitle ? `Add ${itemTitle}` : `Add to ${label}`}</button>
        </fieldset>`;
      }
      const err = errors[p];
      const describedBy = [help && id + '-help', err && id + '-err'].filter(Boolean).join(' ') || undefined;
      const hint = html`${help && html`<small id=${id + '-help'} class="muted">${help}</small>`}
        ${err && html`<small id=${id + '-err'} class="error">${err}</small>`}`;
      if (t === 'boolean') {
        return html`<div class="field" key=${k}><label class="check" for=${id}><input id=${id} type="checkbox" checked=${!!v}
          aria-describedby=${describedBy} onChange=${(e) => set(e.target.checked)} /> ${label}</label>${hint}</div>`;
      }
      return html`<div class="field" key=${k}><label for=${id}>${label}${req.includes(k) ? ' *' : ''}</label>
        <${Input} s=${s} id=${id} value=${v} onChange=${set} required=${req.includes(k)} describedBy=${describedBy} invalid=${!!err} />${hint}</div>`;
    });
}

// The form of one object schema with its "advanced" JSON view. `onChange(value, jsonError)`: the value
// as edited, and while the JSON text cannot be read, the reason (the value then stays the last good one).
export function SchemaForm({ schema, value, onChange, errors = {}, idp, jsonLabel = 'Configuration (JSON)' }) {
  // A schema that does not describe its fields (a kind whose options are not known here) is edited as
  // JSON only.
  const noFields = !schema.properties;
  const [text, setText] = useState(noFields ? JSON.stringify(value ?? {}, null, 2) : null); // the JSON text while the advanced view is open
  const [jsonErr, setJsonErr] = useState('');
  const toJSON = () => setText(JSON.stringify(value ?? {}, null, 2));
  const toForm = () => {
    setText(null);
    setJsonErr('');
    onChange(value, '');
  };
  return html`<div class="schema-form">
    ${!noFields && html`<p class="buttons"><button type="button" class="link" aria-pressed=${text !== null} onClick=${text === null ? toJSON : toForm}
      disabled=${text !== null && !!jsonErr}>${text === null ? 'Advanced: edit as JSON' : 'Back to the form'}</button></p>`}
    ${text === null
      ? properties(schema).length
        ? html`<${Fields} schema=${schema} value=${value} onChange=${(v) => onChange(v, '')} errors=${errors} idp=${idp} />`
        : html`<p class="muted">Nothing more to set here.</p>`
      : html`<div class="field"><label for=${idp + 'json'}>${jsonLabel}</label>
          <textarea id=${idp + 'json'} rows="10" spellcheck="false" value=${text} aria-invalid=${jsonErr ? 'true' : undefined}
            onInput=${(e) => {
              setText(e.target.value);
              try {
                const v = JSON.parse(e.target.value);
                if (typeof v !== 'object' || v === null || Array.isArray(v)) throw new Error('The configuration must be a JSON object');
                setJsonErr('');
                onChange(v, '');
              } catch (x) {
                setJsonErr(x.message);
                onChange(value, x.message);
              }
            }}></textarea>
          ${jsonErr && html`<small class="error">${jsonErr}</small>`}
          ${Object.entries(errors).map(([p, m]) => html`<small class="error">${p.slice(1)}: ${m}</small>`)}</div>`}
  </div>`;
}

// Loads a schema file of the UI (web/static/schemas, beside this module, so under the same versioned
// address and caching) once per page.
const cache = new Map();
export function loadSchema(name) {
  if (!cache.has(name)) {
    cache.set(
      name,
      fetch(new URL('../schemas/' + name, import.meta.url)).then((r) => {
        if (!r.ok) throw new Error(`Cannot load the form description (HTTP ${r.status})`);
        return r.json();
      }).catch((e) => {
        cache.delete(name);
        throw e;
      }),
    );
  }
  return cache.get(name);
}
