// What the web UI tells its user, in a real browser against a fresh server: the next steps on an empty
// install (a curl write that works as shown, the simulator, a profile), the outputs of rules on every
// screen that lists metrics, a trigger's firings, a condition naming a path nothing writes, values
// without binary noise, exports by metric path, and why a session ended. Screenshots at 1280 and 390 px
// go to VAXO_WEBUI_OUT.
//
// Needs VAXO_BIN (the build's bin folder); CHROMIUM names the browser (default /usr/bin/chromium).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startVaxo, launchBrowser, watchAnswers, waitFor, serverOutput, screenDir as out, postReading as post } from './lib.mjs';

let vaxo, browser, page, web;
let restarted = null; // the server started again by the sign-out test
const pageErrors = [];
// The page's requests under way, and when the last one ended.
const inFlight = new Set();
let lastRequestEnd = 0;
const postReading = (metric, value) => post(web, metric, value);
const heading = (text) => page.getByRole('heading', { level: 1, name: text });

// A screenshot at the desktop width and one at a phone's.
async function shots(name) {
  await page.screenshot({ path: path.join(out, `fb-${name}.png`), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(out, `fb-${name}-phone.png`), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
}

const token = () => page.evaluate(() => sessionStorage.getItem('vaxo.token'));
async function call(method, p, body, tok) {
  const res = await fetch(web(p), {
    method,
    headers: { 'Content-Type': 'application/json', ...(tok ? { Authorization: `Bearer ${tok}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60000),
  });
  const text = await res.text();
  assert.equal(res.status, 200, `${method} ${p}: ${text}`);
  return text ? JSON.parse(text) : null;
}

// The main menu's link (behind the menu button at a phone's width).
const go = (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('link', { name, exact: true }).click();

before(async () => {
  vaxo = await startVaxo();
  ({ web } = vaxo);
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  // Generous: under load the sanitizer build takes seconds per answer; a control that never comes still fails.
  page.setDefaultTimeout(45000);
  watchAnswers(page);
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('request', (r) => inFlight.add(r));
  const ended = (r) => {
    inFlight.delete(r);
    lastRequestEnd = Date.now();
  };
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (restarted && restarted.exitCode === null) {
    restarted.kill('SIGTERM');
    await waitFor(() => restarted.exitCode !== null || restarted.signalCode !== null, 20000, 'restarted server exit').catch(() =>
      restarted.kill('SIGKILL'),
    );
  }
  if (vaxo) await vaxo.stop();
});

test('a fresh install shows the password rule, and history offers a curl write that works, the simulator and a profile', async () => {
  await page.goto(web('/'));
  await heading('Welcome to Vaxo').waitFor();
  await page.getByText('At least 6 characters, no spaces.').waitFor();
  await page.getByLabel('Login name').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill('adminpw1');
  await page.getByLabel('Repeat password').fill('adminpw1');
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await heading('Devices').waitFor();

  await go('History');
  await page.getByRole('heading', { name: 'No data yet' }).waitFor();
  const start = page.getByRole('button', { name: 'Start the simulator' });
  const apply = page.getByRole('button', { name: 'Apply the profile' });
  assert.ok(await start.isEnabled());
  assert.ok(await apply.isVisible());
  await shots('01-empty-history');

  // The command as shown writes a reading.
  const cmd = (await page.getByLabel('Command that writes a reading').textContent()).trim();
  assert.match(cmd, /^curl .*\/v1\/data$/);
  assert.equal(execFileSync('sh', ['-c', `${cmd} -s -o /dev/null -w '%{http_code}' --max-time 10`]).toString(), '200');
  const tok = await token();
  await waitFor(async () => (await call('GET', '/v1/dashboard/data/greenhouse/temp', undefined, tok)).Val === 21.5, 10000, 'the curl reading');

  await start.click();
  await page.getByText(/^Simulator started successfully: device vSensor sends a reading every 1s\.$/).waitFor();
  assert.equal((await call('GET', '/v1/simulator/status', undefined, tok)).running, true);
  await call('POST', '/v1/simulator/stop', {}, tok);

  const profiles = (await call('GET', '/v1/profiles', undefined, tok)).profiles;
  const chosen = profiles.find((p) => p.resources && p.resources.dashboards > 0);
  await page.getByLabel('Profile').selectOption(chosen.profile_id);
  await apply.click();
  await page.getByText(/^Applied: .*dashboards/).waitFor();
  await shots('02-started');
  assert.ok((await call('GET', '/v1/dashboards', undefined, tok)).length >= chosen.resources.dashboards);
});

test('a set-metric rule\'s output and its firing count show on the rules screen, in history and in the widget picker', async () => {
  const tok = await token();
  const fahrenheit = await call('POST', '/v1/rules/action', {
    name: 'to fahrenheit', kind: 10, is_next: false, next_id: '',
    options: { nodeID: 'calc', metricName: 'tempF', datatype: 'number', rhs: 'expr://21.11 * 1.8 + 32' },
  }, tok);
  const counter = await call('POST', '/v1/rules/action', {
    name: 'firings', kind: 102, is_next: false, next_id: '',
    options: { id: 'calc', metricName: 'firings', resetConfig: { frequencyType: 2, at: '00:00', unit: 4, duration: 1 } },
  }, tok);
  const warm = await call('POST', '/v1/rules/trigger', {
    name: 'warm', condition: '[/greenhouse/temp] > 20', is_en: true, timer: 0, units: 0, resetTimer: false, isTimeSlot: false,
    isServerTime: false, start: '', end: '', isSchedule: false, schedulerConfig: { frequencyType: 1, at: '', unit: 1, duration: 0 },
    isConditionValid: true,
  }, tok);
  await call('POST', `/v1/rules/trigger/${warm}/action/${fahrenheit}`, undefined, tok);
  await call('POST', `/v1/rules/trigger/${warm}/action/${counter}`, undefined, tok);
  postReading('/greenhouse/temp', 22.5);
  await waitFor(async () => (await call('GET', '/v1/dashboard/data/calc/firings', undefined, tok)).Val === 1, 10000, 'first firing');
  postReading('/greenhouse/temp', 23.5);
  await waitFor(async () => (await call('GET', '/v1/dashboard/data/calc/firings', undefined, tok)).Val === 2, 10000, 'second firing');
  // The server holds the sum with its binary noise; the screens show it without.
  assert.equal((await call('GET', '/v1/dashboard/data/calc/tempF', undefined, tok)).Val, 69.99799999999999);

  await go('Rules');
  const card = page.locator('li[data-trigger="warm"]');
  await card.getByText('Fired 2 times since the count\'s last reset').waitFor();
  await card.locator('[data-output="/calc/tempF"]', { hasText: 'Last output: /calc/tempF = 69.998 at' }).waitFor();
  await card.getByText('No error of this trigger in the log.').waitFor();
  await shots('03-rule-activity');

  await go('History');
  await heading('History').waitFor();
  await waitFor(async () => (await page.locator('#paths option[value="/calc/tempF"]').count()) === 1, 10000, 'rule output suggested');
  assert.equal(await page.locator('#paths option[value="/calc/firings"]').count(), 1);
  await page.getByLabel('Metric path').fill('/calc/tempF');
  await page.getByRole('button', { name: 'Show' }).click();
  await page.getByText(/points of \/calc\/tempF/).waitFor();
  await shots('04-history-output');

  await go('Dashboards');
  await page.getByLabel('Name', { exact: true }).fill('Outputs');
  await page.getByRole('button', { name: 'Create dashboard' }).click();
  await heading('Outputs').waitFor();
  await page.getByLabel('Device').selectOption('calc');
  await page.getByLabel('Metric').selectOption('tempF');
  assert.equal(await page.locator('#widget-metric option[value="tempF"]').textContent(), 'tempF (rule action to fahrenheit)');
  await page.getByRole('button', { name: 'Add widget' }).click();
  await page.locator('article.widget[data-path="/calc/tempF"] .big', { hasText: /^69\.998$/ }).waitFor();
  await shots('05-widget-output');
});

test('a condition naming a path nothing has written is flagged; a created and a saved trigger say what the server holds', async () => {
  await go('Rules');
  await heading('Rules').waitFor();
  const form = page.locator('form', { has: page.getByRole('heading', { name: 'New trigger' }) });
  const warning = form.getByText(/^No reading of/);
  const condition = form.getByLabel('Condition');
  // A typo compiles, so the compile check alone lets it pass.
  await condition.fill('[/greenhouse/tmep] > 23');
  await form.getByText('The condition is valid.').waitFor();
  await form.getByText('No reading of /greenhouse/tmep has been seen: check the path.', { exact: false }).waitFor();
  await shots('06-unknown-path');
  // A device's metric, a rule's output and a wildcard over known metrics are not flagged.
  for (const c of ['[/greenhouse/temp] > 23', '[/calc/tempF] > 50', '[/*/temp] > 23']) {
    await condition.fill(c);
    await form.getByText('The condition is valid.').waitFor();
    await waitFor(async () => (await warning.count()) === 0, 5000, `no warning for ${c}`);
  }
  await condition.fill('[/*/tmep] > 23');
  await form.getByText('No reading of /*/tmep has been seen', { exact: false }).waitFor();

  await condition.fill('[/greenhouse/tmep] > 23');
  await form.getByLabel('Name', { exact: true }).fill('typo');
  await form.getByRole('button', { name: 'Create trigger' }).click();
  await form.getByText('Trigger typo created.').waitFor();
  const card = page.locator('li[data-trigger="typo"]');
  await card.getByRole('button', { name: 'Edit' }).click();
  const edited = page.locator('form', { has: page.getByRole('heading', { name: 'Change trigger' }) });
  await edited.getByLabel('Condition').fill('[/greenhouse/temp] > 23');
  await edited.getByRole('button', { name: 'Save trigger' }).click();
  await card.getByText('Saved. Shown as the server stored it.').waitFor();
  await card.locator('code', { hasText: /^\[\/greenhouse\/temp\] > 23$/ }).waitFor();
  await shots('07-saved-trigger');
});

test('an export by metric path says when the range holds no data, and downloads as CSV or JSON', async () => {
  await go('Storage');
  await heading('Storage').waitFor();
  const metric = page.getByLabel('Metric path');
  const exportButton = page.getByRole('button', { name: 'Export' });
  await metric.fill('/greenhouse/nothing');
  await exportButton.click();
  await page.getByText('No data of /greenhouse/nothing in this range.').waitFor();
  await shots('08-export-empty');

  await metric.fill('/greenhouse/temp');
  await exportButton.click();
  await page.getByText(/^\d+ samples of \/greenhouse\/temp:/).waitFor();
  const [csv] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Download CSV' }).click()]);
  const lines = fs.readFileSync(await csv.path(), 'utf8').trim().split('\n');
  assert.equal(lines[0], 'time,"/greenhouse/temp"');
  assert.ok(lines.slice(1).some((l) => l.endsWith(',22.5')), lines.join('\n'));
  const [json] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Download JSON' }).click()]);
  const series = JSON.parse(fs.readFileSync(await json.path(), 'utf8'));
  assert.equal(series.name, '/greenhouse/temp');
  assert.ok(series.data.some(([, v]) => v === 23.5));

  // What a rule writes exports too.
  await metric.fill('/calc/tempF');
  await exportButton.click();
  await page.getByText(/^\d+ samples of \/calc\/tempF:/).waitFor();
  await shots('09-export');
});

test('list Delete buttons look destructive, and the System screen asks for the branding once a session', async () => {
  await go('Dashboards');
  const del = page.locator('ul.rows li', { hasText: 'Outputs' }).getByRole('button', { name: 'Delete' });
  assert.equal(await del.evaluate((b) => getComputedStyle(b).color), 'rgb(180, 35, 24)');
  const asked = [];
  page.on('request', (r) => r.url().endsWith('/oeminfo') && asked.push(r.url()));
  await go('System');
  await heading('System').waitFor();
  await page.getByRole('heading', { name: 'Status' }).waitFor();
  await go('Rules');
  await go('System');
  await page.getByRole('heading', { name: 'Status' }).waitFor();
  assert.ok(asked.length <= 1, asked.join(', '));
});

test('the sign-in page says why the session ended: the same user signed in elsewhere, the server restarted, or signed out', async () => {
  // Signed in elsewhere: the same user signs in with curl; five seconds later the page's token is refused.
  await go('Rules');
  await heading('Rules').waitFor();
  const old = await token();
  const fresh = JSON.parse(
    execFileSync('curl', ['-s', '--max-time', '10', '-H', 'Content-Type: application/json', '--data', '{"id":"admin","password":"adminpw1"}',
      web('/users/signin')]).toString(),
  );
  assert.ok(fresh.token);
  await waitFor(async () => (await fetch(web('/v1/rules/trigger'), { headers: { Authorization: `Bearer ${old}` } })).status === 401, 15000, 'old token refused');
  // The Rules screen's own refresh may meet the refused token first and leave the menu; otherwise the
  // next screen does.
  const signIn = page.getByRole('heading', { name: 'Sign in' });
  if (!(await signIn.isVisible())) {
    await page.getByRole('navigation', { name: 'Screens' }).getByRole('link', { name: 'System', exact: true })
      .click({ timeout: 3000 }).catch(() => {});
  }
  await signIn.waitFor();
  await page.getByText('admin signed in elsewhere (another browser or device), which ends the session here. Sign in again.').waitFor();
  await shots('10-signed-in-elsewhere');

  await page.getByLabel('Login name').fill('admin');
  await page.getByLabel('Password').fill('adminpw1');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await heading('System').waitFor();
  await page.getByRole('heading', { name: 'Status' }).waitFor();
  // The screen's own requests are answered first: a stopping server forgets the signed-in users before
  // it closes its listener, so a request still under way then would be answered 401 and sign the page
  // out before the server is gone. The page's load state cannot tell: it went idle once, at the first
  // page load, and a screen change within the app does not reset it. The requests are counted instead.
  await waitFor(() => inFlight.size === 0 && Date.now() - lastRequestEnd >= 500, 30000, 'the System screen\'s requests answered');

  // A restart: the page finds the server gone, then refused by the new one.
  vaxo.server.kill('SIGTERM');
  await waitFor(() => vaxo.server.exitCode !== null || vaxo.server.signalCode !== null, 20000, 'server exit');
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.getByText('The server cannot be reached').first().waitFor();
  const output = serverOutput('restarted');
  restarted = spawn('./vaxo', ['-noshell'], { cwd: vaxo.app, env: { ...process.env, TMPDIR: vaxo.app }, stdio: ['ignore', output, output] });
  await waitFor(async () => (await fetch(web('/onboarding'), { signal: AbortSignal.timeout(2000) })).ok, 60000, 'restarted server');
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.getByText('The server restarted, which ends every session. Sign in again.').waitFor();
  await shots('11-server-restarted');

  await page.getByLabel('Login name').fill('admin');
  await page.getByLabel('Password').fill('adminpw1');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await heading('System').waitFor();
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByText('You signed out.').waitFor();
  assert.deepEqual(pageErrors, []);
});
