// A new installation walked by its users in a real browser against a fresh server, at 1280 and 390 px:
// the administrator manages accounts (groups, role, a password reset) and the notification settings; a
// plain user in a group makes and sees a dashboard and changes their own profile and password; then the
// devices' numbers, an alias said before it renames, a control on an aliased metric, the simulator once
// devices exist, the collector check, shared rule outputs, the System and Storage screens in words, and
// the phone layout of the tables. Screenshots go to VAXO_WEBUI_OUT.
//
// Needs VAXO_BIN (the build's bin folder); CHROMIUM names the browser (default /usr/bin/chromium).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startVaxo, launchBrowser, watchAnswers, waitFor, screenDir as out, postReading as post } from './lib.mjs';

let vaxo, browser, context, page, web;
const pageErrors = [];
const heading = (text) => page.getByRole('heading', { level: 1, name: text });
const go = async (name) => {
  const nav = page.getByRole('navigation', { name: 'Screens' });
  if (!(await nav.isVisible())) await page.getByRole('button', { name: 'Menu' }).click();
  await nav.getByRole('link', { name, exact: true }).click();
};
const phone = () => page.setViewportSize({ width: 390, height: 844 });
const desktop = () => page.setViewportSize({ width: 1280, height: 900 });

async function shots(name) {
  await page.screenshot({ path: path.join(out, `acc-${name}.png`), fullPage: true });
  await phone();
  await page.screenshot({ path: path.join(out, `acc-${name}-phone.png`), fullPage: true });
  await desktop();
}

// The page's width and how far right a locator reaches, at a phone's width.
async function fitsPhone(locator, what) {
  await phone();
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `${what}: the page is ${width} px wide`);
  if (locator) {
    const box = await locator.boundingBox();
    assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `${what}: reaches to ${box && box.x + box.width} px`);
  }
  await desktop();
}

const token = () => page.evaluate(() => sessionStorage.getItem('vaxo.token'));
async function call(method, p, body, tok) {
  const res = await fetch(web(p), {
    method,
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${tok || (await token())}` },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60000),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

async function signIn(id, password) {
  await page.goto(web('/signin'));
  await page.getByLabel('Login name').fill(id);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await heading('Devices').waitFor();
}
const signOut = async () => {
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
};

before(async () => {
  vaxo = await startVaxo();
  ({ web } = vaxo);
  browser = await launchBrowser();
  // A 24-hour locale: the chart's axis and its pointer read alike.
  context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-GB' });
  page = await context.newPage();
  // Generous: under load the sanitizer build takes seconds per answer; a control that never comes still fails.
  page.setDefaultTimeout(45000);
  watchAnswers(page);
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('dialog', (d) => d.accept());
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (vaxo) await vaxo.stop();
});

test('the administrator edits a user, resets their password and sets notifications; the user in a group sees the dashboard they make and changes their own password', async () => {
  await page.goto(web('/'));
  await heading('Welcome to Vaxo').waitFor();
  await page.getByLabel('Login name').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill('adminpw1');
  await page.getByLabel('Repeat password').fill('adminpw1');
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await heading('Devices').waitFor();

  // A user in the group "operators", then their groups widened and a new password set for them.
  await go('Users');
  await heading('Users').waitFor();
  await page.locator('#user-id').fill('op1');
  await page.locator('#user-password').fill('op1pass1');
  await page.locator('#user-groups').fill('operators');
  await page.getByRole('button', { name: 'Create user' }).click();
  const row = page.locator('tr[data-user="op1"]');
  await row.waitFor();
  await row.getByRole('button', { name: 'Edit' }).click();
  await page.locator('#edit-user-groups').fill('operators, night');
  await page.locator('#edit-user-phone').fill('+41 79 555 00 11');
  await page.getByRole('button', { name: 'Save user' }).click();
  await page.getByRole('status').filter({ hasText: 'User op1 saved.' }).waitFor();
  await row.locator('td', { hasText: 'operators, night' }).waitFor();
  await row.getByRole('button', { name: 'Edit' }).click();
  await page.getByLabel('New password for op1').fill('op1pass2');
  await page.getByRole('button', { name: 'Set password' }).click();
  await page.getByRole('status').filter({ hasText: 'New password set for op1' }).waitFor();
  const op1 = (await call('GET', '/v1/users/get/op1')).body;
  assert.deepEqual(op1.groups, ['operators', 'night']);
  assert.equal(op1.phone, '+41 79 555 00 11');
  await fitsPhone(row.getByRole('button', { name: 'Delete' }), 'Users');
  await shots('01-users');

  // Notification settings: mail by SMTP, errors sent by mail; the password is kept and never shown.
  await go('Notifications');
  await heading('Notifications').waitFor();
  await page.getByLabel('Mail sending').selectOption('smtp');
  await page.getByLabel('Mail server').fill('smtp.example.com');
  await page.getByLabel('Port (465: TLS from the start)').fill('587');
  await page.getByLabel('Sender address (also the login)').fill('vaxo@example.com');
  await page.locator('#mail-password').fill('mail-secret-1');
  await page.getByLabel('Errors by mail').check();
  await page.getByRole('button', { name: 'Save notification settings' }).click();
  await page.getByRole('status').filter({ hasText: 'Notification settings saved.' }).waitFor();
  await page.reload();
  await heading('Notifications').waitFor();
  await page.getByText('A password is stored; leave the field as it is to keep it.').waitFor();
  assert.equal(await page.getByLabel('Mail server').inputValue(), 'smtp.example.com');
  assert.ok(await page.getByLabel('Errors by mail').isChecked());
  const stored = (await call('GET', '/v1/config/notification')).body;
  assert.equal(stored.emailConfig.serverPort, 587);
  assert.notEqual(stored.emailConfig.senderPassword, 'mail-secret-1');
  assert.equal((await call('GET', '/v1/config/rlog')).body.notifyEmailOnError, true);
  // Saving again with the placeholder keeps the password, which a second save must not replace.
  await page.getByRole('button', { name: 'Save notification settings' }).click();
  await page.getByRole('status').filter({ hasText: 'Notification settings saved.' }).waitFor();
  assert.equal((await call('GET', '/v1/config/notification')).body.emailConfig.senderPassword, stored.emailConfig.senderPassword);
  await fitsPhone(page.getByRole('button', { name: 'Save notification settings' }), 'Notifications');
  await shots('02-notifications');
  await signOut();

  // The user signs in with the password the administrator set: no dashboard yet, and says so.
  await signIn('op1', 'op1pass2');
  await go('Dashboards');
  await heading('Dashboards').waitFor();
  await page.getByText('No dashboard to show for your groups (operators, night) yet. Create one below.').waitFor();
  // A blank name is refused in words, and is not a server error.
  await page.locator('#new-dashboard-name').fill('   ');
  await page.getByRole('button', { name: 'Create dashboard' }).click();
  await page.getByRole('alert').filter({ hasText: 'name must not be blank' }).waitFor();
  assert.equal(await page.locator('#new-dashboard-groups').inputValue(), 'operators, night');
  await page.locator('#new-dashboard-name').fill('My view');
  await page.getByRole('button', { name: 'Create dashboard' }).click();
  await heading('My view').waitFor();
  await page.getByRole('button', { name: 'Edit dashboard' }).click();
  await page.locator('#dash-groups').fill('managers');
  await page.getByText('You are in operators, night: with these groups you will no longer see this dashboard.').waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();
  await go('Dashboards');
  await page.getByRole('link', { name: 'My view' }).waitFor();
  const mine = (await call('GET', '/v1/dashboards')).body;
  assert.deepEqual(mine.map((d) => d.name), ['My view']);
  // Made through the API without groups, it is theirs too.
  const viaApi = await call('POST', '/v1/dashboard', { name: 'Plain', type: 'grid' });
  assert.equal(viaApi.status, 201);
  assert.deepEqual((await call('GET', '/v1/dashboards')).body.map((d) => d.name), ['My view', 'Plain']);
  await shots('03-dashboards-user');

  // Their own profile and password.
  await go('My profile');
  await heading('My profile').waitFor();
  await page.getByText('Signed in as op1 · user · groups operators, night').waitFor();
  await page.getByLabel('Company').fill('Greenhouse Ltd');
  await page.getByRole('button', { name: 'Save profile' }).click();
  await page.getByRole('status').filter({ hasText: 'Profile saved.' }).waitFor();
  await page.getByLabel('Current password').fill('wrongpw1');
  await page.getByLabel('New password', { exact: true }).fill('op1pass3');
  await page.getByLabel('New password again').fill('op1pass3');
  await page.getByRole('button', { name: 'Change password' }).click();
  await page.getByRole('alert').filter({ hasText: 'The current password is not right.' }).waitFor();
  await page.getByLabel('Current password').fill('op1pass2');
  await page.getByRole('button', { name: 'Change password' }).click();
  await page.getByRole('status').filter({ hasText: 'Password changed.' }).waitFor();
  const me = (await call('GET', '/v1/users/get/op1')).body;
  assert.equal(me.company, 'Greenhouse Ltd');
  assert.deepEqual(me.groups, ['operators', 'night'], 'the profile keeps the groups');
  await fitsPhone(page.getByRole('button', { name: 'Change password' }), 'My profile');
  await shots('04-profile');
  await signOut();
  await signIn('op1', 'op1pass3');
  await signOut();
  await signIn('admin', 'adminpw1');

  // The System screen in words; the user's blank name is not in the error log.
  await go('System');
  await heading('System').waitFor();
  const status = page.locator('article.card', { hasText: 'Status' });
  await status.getByRole('row', { name: 'Server running' }).waitFor();
  await status.getByRole('row', { name: /^User accounts 2$/ }).waitFor();
  assert.equal(await status.getByText('ServerStatus').count(), 0);
  const log = (await call('GET', '/v1/rlog/westore')).body || [];
  assert.equal(log.filter((r) => /dashboard/i.test(r.message)).length, 0, JSON.stringify(log));
  // A build with the board bridge warns that its socket is missing on this machine, and the log says why.
  if (log.some((r) => /arduino-router/.test(r.message))) {
    await page.getByText('on any other machine this warning is expected').waitFor();
  }
  await page.locator('td.wrap .pill', { hasText: /^info$/ }).first().waitFor();
  assert.equal(await page.getByText('level: Info').count(), 0);
  assert.deepEqual(pageErrors, []);
});

test('numbers read well, an alias says what it renames, a control writes the metric it shows, the simulator runs beside devices, and collectors, rules, storage and the icon answer as they should', async () => {
  post(web, '/greenhouse/co2', 417.590163426);
  post(web, '/tank-7/valve.pos', 3);
  await go('Devices');
  const co2 = page.locator('article.device[data-device="greenhouse"] tr[data-path="/greenhouse/co2"] td.value');
  await co2.filter({ hasText: /^417\.59$/ }).waitFor();
  await page.getByLabel('Filter').fill('no-such-device');
  await page.getByRole('status').filter({ hasText: 'No device matches "no-such-device".' }).waitFor();
  await page.getByLabel('Filter').fill('');

  // The simulator, started and stopped beside the devices.
  const sim = page.locator('details.simulator');
  await sim.locator('summary').click();
  await sim.getByRole('button', { name: 'Start the simulator' }).click();
  await sim.locator('summary', { hasText: 'simulator running, device vSensor, every 1s' }).waitFor();
  await sim.getByRole('button', { name: 'Stop the simulator' }).click();
  await sim.locator('summary', { hasText: 'simulator stopped' }).waitFor();
  assert.equal((await call('GET', '/v1/simulator/status')).body.running, false);

  // An alias is the data name: what saving changes is said first.
  await page.goto(web('/devices/tank-7'));
  await heading('Device tank-7').waitFor();
  // The registry named it valve_pos (a dot is no path character); the user renames it.
  assert.equal(await page.getByLabel('valve.pos alias').inputValue(), 'valve_pos');
  await page.getByLabel('valve.pos alias').fill('valve_position');
  const notice = page.getByRole('note');
  await notice.getByText('/tank-7/valve_pos becomes /tank-7/valve_position').waitFor();
  await notice.getByText('the history stored so far stays under the old one').waitFor();
  await page.getByLabel('Round valve.pos to').check();
  await fitsPhone(page.getByLabel('valve.pos decimals'), 'a device');
  await page.getByRole('button', { name: 'Save device' }).click();
  await page.getByRole('status').filter({ hasText: 'Saved' }).waitFor();
  assert.equal(await page.getByRole('note').count(), 0, 'nothing more to rename');

  // A set-value widget on the aliased metric writes that metric, not a second one.
  const id = (
    await call('POST', '/v1/dashboard', {
      name: 'Tank',
      type: 'grid',
      settings: { widgets: [{ kind: 'setvalue', title: 'Valve', path: '/tank-7/valve_position' }] },
    })
  ).body;
  await page.goto(web('/dashboards/' + encodeURIComponent(id)));
  const valve = page.locator('article.widget.setvalue');
  await valve.getByLabel('New value of Valve').fill('42');
  await valve.getByRole('button', { name: 'Set' }).click();
  await valve.getByRole('status').filter({ hasText: 'Sent 42' }).waitFor();
  await waitFor(async () => (await call('GET', '/v1/dashboard/data/tank-7/valve_position')).body.Val === 42, 10000, 'the valve at 42');
  assert.deepEqual(Object.keys((await call('GET', '/v1/device/tank-7')).body.metrics), ['valve.pos']);

  // Check and add give one verdict on a port out of range, naming the field.
  const broker = (port) => ({ Name: 'broker', Type: 8, IsEnable: false, Config: { controller: { options: { isHost: true, port } } } });
  const checked = await call('POST', '/v1/datacollector/config/validate/new', { ...broker('99999'), Config: JSON.stringify(broker('99999').Config) });
  const added = await call('POST', '/v1/datacollector', broker('99999'));
  assert.equal(checked.status, 500);
  assert.equal(checked.body, 'Invalid configuration provided: TCP port must be a port from 1 to 65535, not "99999"');
  assert.deepEqual([added.status, added.body], [checked.status, checked.body]);
  await go('Collectors');
  await heading('Collectors').waitFor();
  await page.getByLabel('Type').selectOption({ label: 'MQTT Broker' });
  await page.getByLabel('TCP port').fill('99999');
  await page.getByRole('button', { name: 'Check configuration' }).click();
  await page.getByText('A port from 1 to 65535').waitFor();
  assert.equal(await page.getByText('Valid configuration').count(), 0);
  await fitsPhone(page.locator('table.stack tbody tr').first().getByRole('button', { name: 'Delete' }), 'Collectors');
  await shots('05-collectors');

  // Two triggers writing one metric: neither card claims the other's firing as its own.
  const action = (
    await call('POST', '/v1/rules/action', {
      name: 'boiler temp', kind: 10, is_next: false, next_id: '',
      options: { nodeID: 'boiler', metricName: 'temp_f', datatype: 'number', rhs: 'expr://137.66' },
    })
  ).body;
  for (const [name, condition] of [['Greenhouse cold', '[/greenhouse/co2] < 0'], ['Greenhouse warm', '[/greenhouse/co2] > 0']]) {
    const t = (
      await call('POST', '/v1/rules/trigger', {
        name, condition, is_en: true, timer: 0, units: 0, resetTimer: false, isTimeSlot: false, isServerTime: false, start: '', end: '',
        isSchedule: false, schedulerConfig: { frequencyType: 1, at: '', unit: 1, duration: 0 }, isConditionValid: true,
      })
    ).body;
    assert.equal((await call('POST', `/v1/rules/trigger/${t}/action/${action}`)).status, 200);
  }
  post(web, '/greenhouse/co2', 418);
  await waitFor(async () => (await call('GET', '/v1/dashboard/data/boiler/temp_f')).body.Val === 137.66, 10000, 'the warm trigger fired');
  await go('Rules');
  const cold = page.locator('li[data-trigger="Greenhouse cold"]');
  await cold.locator('[data-shared="true"]', { hasText: 'written by this trigger and by Greenhouse warm' }).waitFor();
  assert.equal(await cold.getByText('Last output:').count(), 0);
  // A condition that does not compile says where, when the page can tell.
  const triggerForm = page.locator('form', { has: page.getByRole('heading', { name: 'New trigger' }) });
  await triggerForm.getByLabel('Condition').fill('[/greenhouse/co2] > (');
  await triggerForm.getByText('The condition does not compile. Column 21: "(" is not closed.').waitFor();
  // A value expression that does not compile is said so, with the server's reason.
  const actionForm = page.locator('form', { has: page.getByRole('heading', { name: 'New action' }) });
  await actionForm.getByLabel('Name', { exact: true }).fill('bad value');
  await actionForm.getByLabel('Kind').selectOption({ label: 'Set metric' });
  await actionForm.getByLabel('Node ID').fill('boiler');
  await actionForm.getByLabel('Metric *', { exact: true }).fill('x');
  await actionForm.getByLabel('Value *', { exact: true }).fill('expr://21 * (');
  await actionForm.getByRole('button', { name: 'Create action' }).click();
  const refusal = actionForm.getByRole('alert');
  await refusal.waitFor();
  assert.match(await refusal.textContent(), /^The expression does not compile: \S/);
  await fitsPhone(page.locator('tr[data-action="boiler temp"]').getByRole('button', { name: 'Delete' }), 'Rules');
  await shots('06-rules');

  // Storage's folders as a tree with sizes; the chart's pointer reads the time as its axis does.
  await go('Storage');
  await page.locator('.tree li[data-folder="greenhouse"]').first().waitFor();
  assert.equal(await page.getByText('absPath').count(), 0);
  assert.match(await page.locator('.tree li[data-folder="greenhouse"] .muted').first().textContent(), /\d+(\.\d)? (B|KB)/);
  await page.goto(web('/history?path=' + encodeURIComponent('/greenhouse/co2')));
  const chart = page.locator('.chart .u-over').first();
  await chart.waitFor();
  const box = await chart.boundingBox();
  await page.mouse.move(box.x + box.width - 5, box.y + box.height / 2);
  const hover = await page.locator('.u-legend .u-series').first().textContent();
  assert.doesNotMatch(hover, /am|pm/i, hover);
  assert.match(hover, /\d{2}:\d{2}:\d{2}/, hover);

  const icon = await fetch(web('/favicon.ico'));
  assert.equal(icon.status, 404);
  assert.doesNotMatch(await icon.text(), /<title>/);
  assert.deepEqual(pageErrors, []);
});
