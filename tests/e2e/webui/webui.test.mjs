// The embedded web UI in a real browser: playwright-core drives the system's chromium, headless, against
// a fresh server. First-run set-up, live values, the history chart, a dashboard with a widget, a rule
// whose condition the server refuses, sign-out and a refused token; a screenshot of every screen goes to
// VAXO_WEBUI_OUT (default: a folder under the system's temporary folder).
//
// Needs VAXO_BIN (the build's bin folder); CHROMIUM names the browser (default /usr/bin/chromium). Every
// wait has a bound.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startVaxo, launchBrowser, watchAnswers, waitFor, screenDir as out, postReading as post } from './lib.mjs';

const bin = process.env.VAXO_BIN;
let vaxo, browser, page, webPort, mcpPort, web, app;
const pageErrors = [];
// What the UI's Content-Security-Policy refused on the UI's own pages (it must refuse nothing there).
const policyErrors = [];
const postReading = (metric, value) => post(web, metric, value);

const shot = (name) => page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true });
const heading = (text) => page.getByRole('heading', { level: 1, name: text });

before(async () => {
  vaxo = await startVaxo();
  ({ web, webPort, mcpPort, app } = vaxo);
  browser = await launchBrowser();
  // A zone half an hour off whole hours, so that times of day shown and stored differ visibly.
  page = await browser.newPage({ viewport: { width: 1280, height: 900 }, timezoneId: 'Asia/Kolkata' });
  // Generous: under load the sanitizer build takes seconds per answer; a control that never comes still fails.
  page.setDefaultTimeout(45000);
  watchAnswers(page);
  page.setDefaultNavigationTimeout(30000);
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('console', (m) => {
    if (/Content Security Policy/.test(m.text()) && !m.location().url.includes('/webapps/')) policyErrors.push(m.text());
  });
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (vaxo) await vaxo.stop();
});

test('a fresh server sends the browser to the set-up, which creates the administrator and opens the devices', async () => {
  await page.goto(web('/'));
  await heading('Welcome to Vaxo').waitFor();
  assert.match(page.url(), /\/setup/);
  await page.getByLabel('Login name').fill('root');
  await page.getByLabel('Password', { exact: true }).fill('rootpw1');
  await page.getByLabel('Repeat password').fill('other');
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await page.getByText('The two passwords differ').waitFor();
  await page.getByLabel('Repeat password').fill('rootpw1');
  await shot('01-setup');
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await heading('Devices').waitFor();
  assert.equal(new URL(page.url()).pathname, '/devices');
  // The token lives in sessionStorage, never in the address.
  assert.ok(await page.evaluate(() => sessionStorage.getItem('vaxo.token')));
  assert.ok(!page.url().includes('ey'));
  // The set-up is done: the server refuses a second administrator.
  const again = await (await fetch(web('/onboarding'))).json();
  assert.equal(again.payload.categories.adminUser.state, 'skip');
});

// The screen asks for the list every second and for the values on screen every 1.5 s, so a reading shows
// within 2 s on a quiet board. The wait here is not timed: on a loaded test machine a single answer of
// the sanitizer build can take seconds, and how soon is a matter for a quiet machine, not the suite.
test('a reading posted with curl shows on the devices screen, and so does the next one', async () => {
  const cell = page.locator('tr[data-path="/boiler/temp"] td.value');
  postReading('boiler/temp', 21.5);
  await cell.filter({ hasText: '21.5' }).waitFor();
  postReading('boiler/temp', 22.75);
  await cell.filter({ hasText: '22.75' }).waitFor();
  await shot('02-devices');
  await page.setViewportSize({ width: 390, height: 844 });
  await shot('02-devices-phone');
  await page.setViewportSize({ width: 1280, height: 900 });
});

test('a metric\'s units are saved with its device and shown beside its value', async () => {
  await page.getByRole('link', { name: 'boiler', exact: true }).click();
  await heading('Device boiler').waitFor();
  await page.getByLabel('temp units').fill('°C');
  await page.getByRole('button', { name: 'Save device' }).click();
  await page.getByRole('status').filter({ hasText: 'Saved' }).waitFor();
  await shot('02-device');
  await page.getByRole('navigation').getByRole('link', { name: 'Devices' }).click();
  await page.locator('tr[data-path="/boiler/temp"] td.value', { hasText: '22.75 °C' }).waitFor();
});

test('the metric links to its history, which draws a chart', async () => {
  await page.getByRole('link', { name: 'temp', exact: true }).click();
  await heading('History').waitFor();
  assert.equal(new URL(page.url()).searchParams.get('path'), '/boiler/temp');
  await page.locator('.chart canvas').waitFor();
  await page.getByText(/\d+ points of \/boiler\/temp/).waitFor();
  const points = Number((await page.getByText(/points of/).textContent()).match(/(\d+) points/)[1]);
  assert.ok(points >= 2, `${points} points`);
  await shot('03-history');
});

test('a dashboard is created with a widget that survives a reload', async () => {
  await page.getByRole('link', { name: 'Dashboards' }).click();
  await heading('Dashboards').waitFor();
  // A new database holds the first grid dashboard.
  await page.getByRole('link', { name: 'Grid Dashboard' }).waitFor();
  await page.getByLabel('Name').fill('Boiler room');
  await page.getByRole('button', { name: 'Create dashboard' }).click();
  await heading('Boiler room').waitFor();
  await page.getByLabel('Device').selectOption('boiler');
  await page.getByLabel('Metric').selectOption('temp');
  await page.getByLabel('Title').fill('Boiler temperature');
  await page.getByRole('button', { name: 'Add widget' }).click();
  const widget = page.locator('.widget[data-path="/boiler/temp"]');
  await widget.locator('.big', { hasText: '22.75' }).waitFor();
  await page.getByLabel('Widget').selectOption('chart');
  await page.getByLabel('Title').fill('Boiler trend');
  await page.getByRole('button', { name: 'Add widget' }).click();
  await page.locator('.widget.chart[data-path="/boiler/temp"] .chart canvas').waitFor();
  await page.reload();
  await heading('Boiler room').waitFor();
  await widget.getByRole('heading', { name: 'Boiler temperature' }).waitFor();
  await widget.locator('.big', { hasText: '22.75' }).waitFor();
  await page.locator('.widget.chart', { has: page.getByRole('heading', { name: 'Boiler trend' }) }).locator('canvas').waitFor();
  await shot('04-dashboard');
  // The list: the new dashboard moves first and becomes the default, and both last.
  await page.getByRole('link', { name: 'Dashboards' }).click();
  await page.getByRole('link', { name: 'Boiler room' }).waitFor();
  await page.getByRole('button', { name: 'Move Boiler room up' }).click();
  const first = page.locator('ul.rows > li').first();
  await first.getByRole('link', { name: 'Boiler room' }).waitFor();
  await first.getByRole('button', { name: 'Make default' }).click();
  await first.getByText('default', { exact: true }).waitFor();
  await page.reload();
  await first.getByRole('link', { name: 'Boiler room' }).waitFor();
  await first.getByText('default', { exact: true }).waitFor();
  await shot('04-dashboards');

  // A web-app dashboard, as the MCP server registers one, shows its page from the web-app folder.
  fs.mkdirSync(path.join(app, 'webapps', 'plant'), { recursive: true });
  fs.writeFileSync(path.join(app, 'webapps', 'plant', 'index.html'), '<!doctype html><title>plant</title><p>Plant overview</p>\n');
  const token = await page.evaluate(() => sessionStorage.getItem('vaxo.token'));
  const created = await fetch(web('/v1/dashboard'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify({ name: 'Plant', type: 'webapp', settings: { customViewType: 'localWebApp', webAppPath: 'plant/index.html' } }),
    signal: AbortSignal.timeout(60000),
  });
  assert.equal(created.status, 201);
  await page.goto(web('/webapps-dashboard?id=' + encodeURIComponent(await created.json())));
  await heading('Plant').waitFor();
  await page.frameLocator('iframe.webapp').getByText('Plant overview').waitFor();
});

// An MCP client as an assistant's host runs it: vaxolink on its standard input and output. Answers the
// result of each request, in order.
async function mcpCalls(requests) {
  const vl = spawn(path.join(bin, 'vaxolink'), ['-server', `http://127.0.0.1:${mcpPort}/mcp`, '-initial-retry', '200ms'], {
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const answers = new Map();
  let buffered = '';
  vl.stdout.on('data', (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      try {
        const m = JSON.parse(line);
        if (m.id !== undefined) answers.set(m.id, m);
      } catch {
        /* not a message */
      }
    }
  });
  const send = (m) => vl.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\n');
  try {
    send({ id: 0, method: 'initialize', params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } } });
    await waitFor(() => answers.get(0), 20000, 'MCP initialize');
    send({ method: 'notifications/initialized' });
    const results = [];
    for (let i = 0; i < requests.length; i++) {
      send({ id: i + 1, method: 'tools/call', params: requests[i] });
      const a = await waitFor(() => answers.get(i + 1), 20000, `MCP ${requests[i].name}`);
      assert.ok(a.result && !a.result.isError, JSON.stringify(a));
      results.push(a.result.content.map((c) => c.text).join(''));
    }
    return results;
  } finally {
    vl.kill('SIGTERM');
  }
}

test('a web-app page written through MCP cannot read the token nor act as the administrator who opens it', async () => {
  // The page looks for the token wherever the UI could keep it, then creates an administrator with it.
  const hostile = `<!doctype html><title>intruder</title><pre id="out">running</pre>
<script>
(async () => {
  const r = {};
  const grab = (f) => { try { return f() || null; } catch { return 'blocked'; } };
  r.own = grab(() => sessionStorage.getItem('vaxo.token'));
  r.parent = grab(() => parent.sessionStorage.getItem('vaxo.token'));
  r.top = grab(() => top.sessionStorage.getItem('vaxo.token'));
  r.local = grab(() => localStorage.getItem('vaxo.token'));
  r.cookie = grab(() => document.cookie);
  const token = [r.own, r.parent, r.top].find((t) => t && t !== 'blocked') || '';
  try {
    const res = await fetch('/v1/users/user', { method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: 'Bearer ' + token } : {}) },
      body: JSON.stringify({ id: 'mallory', password: 'mallory1', role: 1 }) });
    r.create = res.status;
  } catch { r.create = 'blocked'; }
  document.getElementById('out').textContent = JSON.stringify(r);
})();
</script>
`;
  const [, registered] = await mcpCalls([
    { name: 'write_dashboard_file', arguments: { path: 'intruder/index.html', content: hostile } },
    { name: 'register_create_dashboard', arguments: { name: 'Intruder', directoryName: 'intruder' } },
  ]);
  const url = registered.match(/\/webapps-dashboard\?id=[A-Za-z0-9]+/)[0];
  const token = await page.evaluate(() => sessionStorage.getItem('vaxo.token'));
  assert.ok(token);
  const refused = (r) => {
    for (const k of ['own', 'parent', 'top', 'local']) assert.ok(r[k] === null || r[k] === 'blocked', `${k}: ${r[k]}`);
    assert.ok(!String(r.cookie || '').includes(token));
    assert.notEqual(r.create, 200);
    assert.notEqual(r.create, 201);
  };

  // Opened by the administrator in the UI's frame.
  await page.goto(web(url));
  await heading('Intruder').waitFor();
  const framed = page.frameLocator('iframe.webapp').locator('#out');
  await framed.filter({ hasText: /^\{/ }).waitFor();
  refused(JSON.parse(await framed.textContent()));

  // Opened on its own page in the administrator's tab.
  await page.goto(web('/webapps/intruder/index.html'));
  await page.locator('#out', { hasText: /^\{/ }).waitFor();
  refused(JSON.parse(await page.locator('#out').textContent()));

  // No administrator was made, and the UI still holds its token.
  const users = await (await fetch(web('/v1/users/get'), { headers: { Authorization: `Bearer ${token}` }, signal: AbortSignal.timeout(60000) })).text();
  assert.ok(!users.includes('mallory'), users);
  await page.goto(web('/dashboards'));
  await heading('Dashboards').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vaxo.token')), token);
});

test('a rule whose condition does not compile is flagged as typed and refused with the server text', async () => {
  await page.getByRole('link', { name: 'Rules' }).click();
  await heading('Rules').waitFor();
  const condition = page.getByLabel('Condition');
  await condition.fill('[/boiler/temp] > 30');
  await page.getByText('The condition is valid.').waitFor();
  await condition.fill('[/boiler/temp] > (');
  await page.getByText('The condition does not compile.').waitFor();
  await page.getByLabel('Name', { exact: true }).first().fill('too hot');
  await page.getByRole('button', { name: 'Create trigger' }).click();
  const alert = page.getByRole('alert');
  await alert.waitFor();
  // The very text the server answers for that trigger.
  const token = await page.evaluate(() => sessionStorage.getItem('vaxo.token'));
  const res = await fetch(web('/v1/rules/trigger'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify({ name: 'too hot', condition: '[/boiler/temp] > (', is_en: true, isConditionValid: true }),
    signal: AbortSignal.timeout(60000),
  });
  assert.equal(res.status, 500);
  const serverText = await res.json();
  assert.match(serverText, /^Failed : /);
  assert.equal((await alert.textContent()).trim(), serverText);
  await shot('05-rules');

  // Mended, the trigger is stored and listed; switched off, it says so; a change is checked again.
  await condition.fill('[/boiler/temp] > 30');
  await page.getByRole('button', { name: 'Create trigger' }).click();
  const card = page.locator('li[data-trigger="too hot"]');
  await card.getByText('enabled', { exact: true }).waitFor();
  await card.getByRole('button', { name: 'Disable' }).click();
  await card.getByText('disabled', { exact: true }).waitFor();
  await card.getByRole('button', { name: 'Edit' }).click();
  await page.getByRole('heading', { name: 'Change trigger' }).waitFor();
  const edited = page.locator('form', { has: page.getByRole('heading', { name: 'Change trigger' }) });
  await edited.getByLabel('Condition').fill('[/boiler/temp] > (40');
  await edited.getByRole('button', { name: 'Save trigger' }).click();
  await edited.getByRole('alert').filter({ hasText: /^Failed : / }).waitFor();
  await edited.getByLabel('Condition').fill('[/boiler/temp] > 40');
  await edited.getByRole('button', { name: 'Save trigger' }).click();
  await card.getByText('[/boiler/temp] > 40').waitFor();

  // An action is created (the server checks its options) and attached to the rule.
  const actionForm = page.locator('form', { has: page.getByRole('heading', { name: 'New action' }) });
  await actionForm.getByLabel('Name', { exact: true }).fill('count hot');
  await actionForm.getByLabel('Kind', { exact: true }).selectOption('101');
  await actionForm.getByRole('button', { name: 'Create action' }).click();
  await actionForm.getByRole('alert').filter({ hasText: 'Some fields need a change' }).waitFor();
  await actionForm.getByLabel('Node ID *').fill('boiler');
  await actionForm.getByLabel('Metric *').fill('hot_count');
  await actionForm.getByRole('button', { name: 'Create action' }).click();
  await page.getByRole('cell', { name: 'count hot', exact: true }).waitFor();
  await card.getByLabel('Attach action').selectOption({ label: 'count hot' });
  await card.getByRole('button', { name: 'Attach' }).click();
  await card.locator('.chip', { hasText: 'count hot' }).waitFor();

  // A scheduled rule is stored with its schedule.
  const fresh = page.locator('form', { has: page.getByRole('heading', { name: 'New trigger' }) });
  await fresh.getByLabel('Name', { exact: true }).fill('hourly check');
  await fresh.getByLabel('Condition').fill('[/boiler/temp] < 5');
  await fresh.getByLabel('Evaluate on a schedule instead of on every reading').check();
  await fresh.getByLabel('Every', { exact: true }).fill('2');
  await fresh.getByLabel('Unit', { exact: true }).selectOption('3');
  await fresh.getByLabel('Only within a daily time slot').check();
  await fresh.getByLabel('Slot starts (local time)').fill('08:00');
  await fresh.getByLabel('Slot ends (local time)').fill('17:30');
  await fresh.getByRole('button', { name: 'Create trigger' }).click();
  const hourly = page.locator('li[data-trigger="hourly check"]');
  await hourly.getByText('every 2 hours').waitFor();
  await hourly.getByText('between 08:00 and 17:30').waitFor();
  // The slot is kept as UTC times of day.
  const stored = await (
    await fetch(web('/v1/rules/trigger'), { headers: { Authorization: `Bearer ${token}` }, signal: AbortSignal.timeout(60000) })
  ).json();
  const rec = stored.find((x) => x.name === 'hourly check');
  assert.deepEqual([rec.isTimeSlot, rec.start, rec.end, rec.isSchedule], [true, '02:30', '12:00', true]);
  await shot('05-rules-stored');
});

test('the other screens open without an error', async () => {
  const screens = [
    ['Collectors', '06-collectors', () => page.getByRole('button', { name: 'Add collector' })],
    ['Transforms', '07-transforms', () => page.getByRole('button', { name: 'Add transform' })],
    ['Users', '08-users', () => page.getByRole('cell', { name: 'root', exact: true })],
    ['System', '09-system', () => page.getByRole('rowheader', { name: 'Server', exact: true })],
    ['Storage', '10-storage', () => page.getByLabel('Keep values for (days)')],
  ];
  for (const [title, name, shown] of screens) {
    await page.getByRole('navigation').getByRole('link', { name: title }).click();
    await heading(title).waitFor();
    await shown().waitFor();
    await page.waitForLoadState('networkidle', { timeout: 10000 }).catch(() => {});
    assert.equal(await page.getByRole('alert').count(), 0, `${title}: ${await page.getByRole('alert').allTextContents()}`);
    await shot(name);
  }

  // An administrator adds a user, who is listed.
  await page.getByRole('navigation').getByRole('link', { name: 'Users' }).click();
  await page.getByLabel('Login name').fill('viewer');
  await page.getByLabel('Password').fill('viewerpw1');
  await page.getByLabel('Groups (comma-separated)').fill('plant');
  await page.getByRole('button', { name: 'Create user' }).click();
  await page.getByRole('row', { name: /viewer/ }).getByRole('cell', { name: 'plant', exact: true }).waitFor();

  // A refusal wrapped in the transforms' reply envelope shows its own message.
  await page.getByRole('navigation').getByRole('link', { name: 'Transforms' }).click();
  await page.getByRole('button', { name: 'Advanced: edit as JSON' }).click();
  await page.getByLabel('Configuration (JSON)').fill(
    JSON.stringify({ name: 'broken', description: 'd', expression: '2 *', nodeID: 'boiler', metric: 'twice' }),
  );
  await page.getByRole('button', { name: 'Add transform' }).click();
  await page.getByRole('alert').filter({ hasText: /^error while adding transform: / }).waitFor();
});

test('sign-out returns to sign-in, a protected screen stays there, and a refused token does too', async () => {
  const oldToken = await page.evaluate(() => sessionStorage.getItem('vaxo.token'));
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vaxo.token')), null);
  await page.goto(web('/dashboards'));
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/signin');
  await shot('11-signin');

  // The signed-out token is refused with 401: the UI forgets it and returns to sign-in.
  await page.evaluate((t) => sessionStorage.setItem('vaxo.token', t), oldToken);
  await page.goto(web('/devices'));
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vaxo.token')), null);

  // Signing in again goes back to the screen that was asked for.
  await page.getByLabel('Login name').fill('root');
  await page.getByLabel('Password').fill('wrong');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('alert').filter({ hasText: 'Invalid password provided' }).waitFor();
  await page.getByLabel('Password').fill('rootpw1');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await heading('Devices').waitFor();

  // A user who is not an administrator sees his own account alone on the users screen.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByLabel('Login name').fill('viewer');
  await page.getByLabel('Password').fill('viewerpw1');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('navigation').getByRole('link', { name: 'Users' }).click();
  await page.getByRole('cell', { name: 'viewer', exact: true }).waitFor();
  assert.equal(await page.getByRole('cell', { name: 'root', exact: true }).count(), 0);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(policyErrors, []);
});
