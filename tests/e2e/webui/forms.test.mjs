// Configuration through forms drawn from schemas, in a real browser against a fresh server: a collector
// added through its fields (a wrong value marked at its field, then mended), a transform, an action
// created and then changed, and a storage setting; each checked against what the server stored, and
// shot at desktop and phone widths into VAXO_WEBUI_OUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startVaxo, launchBrowser, watchAnswers, screenDir as out } from './lib.mjs';

let vaxo, browser, page, web;
const pageErrors = [];
const heading = (text) => page.getByRole('heading', { level: 1, name: text });

// A screenshot at the desktop width and one at a phone's.
async function shots(name) {
  await page.screenshot({ path: path.join(out, `forms-${name}.png`), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(out, `forms-${name}-phone.png`), fullPage: true });
  // Nothing on the phone is wider than the screen.
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= 390, `the page is ${wide} px wide at 390 px`);
  await page.setViewportSize({ width: 1280, height: 900 });
}

// The server's answer to GET `p` with the page's own token.
async function stored(p) {
  const token = await page.evaluate(() => sessionStorage.getItem('vaxo.token'));
  const r = await fetch(web(p), { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(r.status, 200, p);
  return r.json();
}

async function go(screen, title) {
  await page.getByRole('link', { name: screen, exact: true }).click();
  await heading(title).waitFor();
}

before(async () => {
  vaxo = await startVaxo();
  web = vaxo.web;
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  // Generous: under load the sanitizer build takes seconds per answer; a control that never comes still fails.
  page.setDefaultTimeout(45000);
  watchAnswers(page);
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(web('/'));
  await heading('Welcome to Vaxo').waitFor();
  await page.getByLabel('Login name').fill('root');
  await page.getByLabel('Password', { exact: true }).fill('rootpw1');
  await page.getByLabel('Repeat password').fill('rootpw1');
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await heading('Devices').waitFor();
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (vaxo) await vaxo.stop();
});

test('a collector is added through its fields: a wrong device ID is marked and explained, then mended', async () => {
  await go('Collectors', 'Collectors');
  await page.getByLabel('Name', { exact: true }).fill('sim');
  await page.getByLabel('Type').selectOption({ label: 'Virtual Sensor' });
  // The type's fields, with the schema's default filled in.
  assert.equal(await page.getByLabel('Seconds between rows').inputValue(), '5');
  await page.getByLabel('Device ID *').fill('green house');
  const fieldError = page.locator('#collector-opt-devID-err');
  await fieldError.filter({ hasText: 'Only letters, digits, underscores and hyphens are allowed' }).waitFor();
  assert.equal(await page.getByLabel('Device ID *').getAttribute('aria-invalid'), 'true');
  // Both buttons refuse the same way while a field is wrong, and name the missing field.
  await page.getByRole('button', { name: 'Check configuration' }).click();
  await page.getByText('Some fields need a change').waitFor();
  await page.locator('#collector-opt-csvData-err').filter({ hasText: 'Required' }).waitFor();
  await shots('collector-field-error');

  await page.getByLabel('Device ID *').fill('greenhouse');
  await page.getByLabel('CSV rows *').fill('temp\n21.5\n22.5');
  assert.equal(await fieldError.count(), 0);
  // The advanced view holds the same options as JSON, and a change there shows in the form.
  await page.getByRole('button', { name: 'Advanced: edit as JSON' }).click();
  const json = page.getByLabel('Options (JSON)');
  const options = JSON.parse(await json.inputValue());
  assert.deepEqual(options, { devID: 'greenhouse', sampleRate: 5, csvData: 'temp\n21.5\n22.5' });
  await json.fill(JSON.stringify({ ...options, sampleRate: 7 }));
  await page.getByRole('button', { name: 'Back to the form' }).click();
  assert.equal(await page.getByLabel('Seconds between rows').inputValue(), '7');

  await page.getByRole('button', { name: 'Check configuration' }).click();
  await page.getByRole('status').filter({ hasText: 'Valid configuration' }).waitFor();
  await page.getByRole('button', { name: 'Add collector' }).click();
  await page.locator('tr[data-collector="sim"]').waitFor();
  await page.getByRole('status').filter({ hasText: 'Collector sim added' }).waitFor();
  const list = await stored('/v1/datacollectors');
  const sim = list.find((c) => c.name === 'sim');
  assert.equal(sim.type, 9);
  assert.deepEqual(sim.controller.options, { devID: 'greenhouse', sampleRate: 7, csvData: 'temp\n21.5\n22.5' });
  await shots('collector-added');
  assert.deepEqual(pageErrors, []);
});

test('a transform is added through the fields of its kind, drawn from the schema the server checks with', async () => {
  await go('Transforms', 'Transforms');
  const form = page.locator('form', { has: page.getByRole('heading', { name: 'Add a transform' }) });
  await form.getByLabel('Name *').waitFor(); // the kinds come with the schema
  assert.equal(await form.getByLabel('Kind').inputValue(), 'compute');
  await form.getByLabel('Name *').fill('F conv');
  await form.getByLabel('Description *').fill('Fahrenheit');
  await form.getByLabel('Node ID *').fill('greenhouse');
  await form.getByLabel('Metric *').fill('temp/f');
  await form.getByLabel('Expression *').fill("metric('greenhouse', 'temp') * 1.8 + 32");
  // The number of decimals is asked for once the result is to be cut.
  assert.equal(await form.getByLabel('Precision', { exact: true }).count(), 0);
  await form.getByLabel('Set precision').check();
  await form.getByLabel('Precision', { exact: true }).fill('11');
  await form.locator('#transform-metric-err').filter({ hasText: 'Only letters, digits, underscores, hyphens and dots are allowed' }).waitFor();
  await form.locator('#transform-precision-err').filter({ hasText: 'At most 10' }).waitFor();
  await form.getByLabel('Metric *').fill('temp_f');
  await form.getByLabel('Precision', { exact: true }).fill('1');
  await form.getByRole('button', { name: 'Add transform' }).click();
  await form.getByRole('status').filter({ hasText: 'Transform F conv added' }).waitFor();
  await page.locator('li[data-transform="F conv"]').getByText('Name: F conv · Description: Fahrenheit · Node ID: greenhouse · Metric: temp_f').waitFor();
  const list = (await stored('/v1/transforms')).data;
  assert.equal(list.length, 1);
  assert.equal(list[0].transformType, 'compute');
  assert.deepEqual(list[0].config, {
    name: 'F conv', description: 'Fahrenheit', nodeID: 'greenhouse', metric: 'temp_f', expression: "metric('greenhouse', 'temp') * 1.8 + 32",
    resultType: 'number', setPrecision: true, precision: 1,
  });
  await shots('transform-added');
});

test('an action is created through the fields of its kind, its options are listed, and it is changed in place', async () => {
  await go('Rules', 'Rules');
  const form = page.locator('form', { has: page.getByRole('heading', { name: 'New action' }) });
  await form.getByLabel('Name', { exact: true }).fill('fan on');
  await form.getByLabel('Kind').selectOption({ label: 'Set metric' });
  await form.getByLabel('Node ID *').fill('greenhouse');
  await form.getByLabel('Metric *').fill('fan');
  await form.getByLabel('Value *').fill('1');
  await form.getByRole('button', { name: 'Create action' }).click();
  await form.getByRole('status').filter({ hasText: 'Action fan on created' }).waitFor();
  const row = page.locator('tr[data-action="fan on"]');
  await row.getByText('Node ID: greenhouse · Metric: fan · Type: number · Value: 1').waitFor();
  await shots('action-created');

  await row.getByRole('button', { name: 'Edit' }).click();
  const edit = page.locator('form', { has: page.getByRole('heading', { name: 'Change action fan on' }) });
  assert.equal(await edit.getByLabel('Value *').inputValue(), '1');
  await edit.getByLabel('Type').selectOption('bool');
  await edit.getByLabel('Value *').fill('expr://temp > 25');
  await shots('action-editing');
  await edit.getByRole('button', { name: 'Save action' }).click();
  await page.locator('tr[data-action="fan on"]').getByText('Type: bool · Value: expr://temp > 25').waitFor();
  const saved = (await stored('/v1/rules/action')).find((a) => a.name === 'fan on');
  assert.equal(saved.kind, 10);
  assert.deepEqual(JSON.parse(saved.options), { nodeID: 'greenhouse', metricName: 'fan', datatype: 'bool', rhs: 'expr://temp > 25' });
  await shots('action-changed');
});

test('a storage setting is changed through its field; a wrong duration is explained at its field', async () => {
  await go('Storage', 'Storage');
  const days = page.getByLabel('Keep values for (days)');
  assert.equal(await days.inputValue(), '7');
  await days.fill('30');
  await page.getByLabel('Flush interval').fill('fast');
  await page.locator('#storage-advanceSettings-flushInterval-err').filter({ hasText: 'Not in the expected form: a duration such as 500ms' }).waitFor();
  await shots('storage-field-error');
  await page.getByLabel('Flush interval').fill('200ms');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByRole('status').filter({ hasText: 'Saved' }).waitFor();
  const cfg = await stored('/v1/datastore/config');
  assert.equal(cfg.maxDays, 30);
  assert.equal(cfg.advanceSettings.flushInterval, '200ms');
  // The form shows what the server stored.
  assert.equal(await page.getByLabel('Keep values for (days)').inputValue(), '30');
  await shots('storage-saved');
  assert.deepEqual(pageErrors, []);
});

test('Check configuration and Add give the server\'s one verdict, and a refusal that names a field shows at it', async () => {
  // A Modbus collector without operations: both buttons show the server's same refusal.
  await go('Collectors', 'Collectors');
  const form = page.locator('form', { has: page.getByRole('heading', { name: 'Add a collector' }) });
  await form.getByLabel('Name', { exact: true }).fill('plc');
  await form.getByLabel('Type').selectOption({ label: 'Modbus Client' });
  assert.equal(await form.getByText('Modbus RTU (serial)').count(), 0);
  await form.getByLabel('Host').fill('127.0.0.1');
  await form.getByRole('button', { name: 'Check configuration' }).click();
  const refusal = await form.getByRole('alert').filter({ hasText: 'operation' }).textContent();
  const [added] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/datacollector' && r.request().method() === 'POST'),
    form.getByRole('button', { name: 'Add collector' }).click(),
  ]);
  assert.equal(added.status(), 500);
  assert.equal(await form.getByRole('alert').textContent(), refusal);
  assert.equal((await stored('/v1/datacollectors')).some((c) => c.name === 'plc'), false);
  // With an operation, the server takes it.
  await form.getByRole('button', { name: 'Add operation' }).click();
  await form.getByLabel('Result path *').fill('temp');
  await form.getByRole('button', { name: 'Check configuration' }).click();
  await form.getByRole('status').filter({ hasText: 'Valid configuration' }).waitFor();
  await shots('collector-modbus');
  await form.getByRole('button', { name: 'Add collector' }).click();
  await page.locator('tr[data-collector="plc"]').waitFor();

  // A CSV report action without its CSV reports: the schema check of the server names the field.
  await go('Rules', 'Rules');
  const action = page.locator('form', { has: page.getByRole('heading', { name: 'New action' }) });
  await action.getByLabel('Name', { exact: true }).fill('daily report');
  await action.getByLabel('Kind').selectOption({ label: 'Report' });
  await action.getByLabel('Report Name *').fill('Daily');
  await action.getByLabel('Report Format *').selectOption('csv');
  await action.getByRole('button', { name: 'Create action' }).click();
  await action.locator('fieldset', { hasText: 'CSV Reports' }).locator('small.error').filter({ hasText: 'CSV Reports is required' }).waitFor();
  await action.getByRole('alert').filter({ hasText: 'CSV Reports is required' }).waitFor();
  await shots('action-server-field-error');
});


test('the form\'s own checks word each kind of problem of the schemas\' fields', async () => {
  const cases = [
    // [schema, value, message or '' for none]
    [{ type: 'string', pattern: '^[a-zA-Z0-9_\\- ]+$' }, 'F/conv', 'Only letters, digits, underscores, hyphens and spaces are allowed'],
    [{ type: 'string', pattern: '^[a-zA-Z0-9_\\- ]+$' }, 'F conv-2_x', ''],
    [{ type: 'string', pattern: '^[a-zA-Z0-9_@.-]+$' }, 'a b', 'Only letters, digits, underscores, hyphens, dots and @ are allowed'],
    [{ type: 'string', pattern: '^[a-zA-Z0-9_\\s-]+$' }, 'Daily!', 'Only letters, digits, underscores, spaces and hyphens are allowed'],
    [{ type: 'string', pattern: '^[a-z]+$' }, 'A', 'Only lower-case letters are allowed'],
    [{ type: 'string', pattern: '^x{2}$' }, 'x', 'Must match the pattern ^x{2}$'],
    [{ type: 'string', pattern: '^[0-9]+h$', 'ui:schema': { 'ui:help': 'Hours such as 2h' } }, '2', 'Not in the expected form: hours such as 2h'],
    [{ type: 'string', maxLength: 3 }, 'abcd', 'At most 3 characters'],
    [{ type: 'integer', minimum: 0, maximum: 10 }, 11, 'At most 10'],
    [{ type: 'integer', minimum: 1 }, 0, 'At least 1'],
    [{ type: 'integer' }, 1.5, 'Must be a whole number'],
    [{ type: 'integer' }, '1e', 'Must be a whole number'],
    [{ type: 'number' }, 1.5, ''],
    [{ type: 'string', enum: ['a', 'b'] }, 'c', 'Choose one of a, b'],
    [{ type: 'array', maxItems: 1, items: { type: 'string' } }, ['a', 'b'], 'At most 1 entry'],
    [{ type: 'array', minItems: 2, items: { type: 'string' } }, ['a'], 'At least 2 entries'],
    [{ type: 'array', items: { type: 'string', pattern: '^[a-z]+$' } }, ['ok', 'Not ok'], '"Not ok": Only lower-case letters are allowed'],
  ];
  const got = await page.evaluate(async (cases) => {
    const { check } = await import('/static/app/schemaform.js');
    return cases.map(([s, v]) => check(s, v)[''] || '');
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  // Required members are named at their own path, and only once asked for.
  const required = await page.evaluate(async () => {
    const { check } = await import('/static/app/schemaform.js');
    const s = { type: 'object', required: ['a'], properties: { a: { type: 'string' }, o: { type: 'object', required: ['b'], properties: { b: { type: 'integer' } } } } };
    return [check(s, { a: '', o: {} }, true), check(s, { a: '', o: {} }, false)];
  });
  assert.deepEqual(required, [{ '/a': 'Required', '/o/b': 'Required' }, {}]);
});
