// Who may do what, as the web UI shows it: a plain user presses every visible, enabled button of every
// screen (confirm dialogs accepted) and the server refuses none of them (no 403); an administrator sees
// the controls that the user does not.
//
// Needs VAXO_BIN (the build's bin folder); CHROMIUM names the browser (default /usr/bin/chromium).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startVaxo, launchBrowser, watchAnswers, screenDir as out, postReading } from './lib.mjs';

let vaxo, browser, web;
let rootToken, bobToken;
const screens = ['Devices', 'History', 'Dashboards', 'Collectors', 'Transforms', 'Rules', 'Users', 'System', 'Storage'];

async function call(method, p, body, tok) {
  const res = await fetch(web(p), {
    method,
    headers: { 'Content-Type': 'application/json', ...(tok ? { Authorization: `Bearer ${tok}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60000),
  });
  const text = await res.text();
  assert.ok(res.status < 300, `${method} ${p}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

const trigger = (name, condition, author) => ({
  name, condition, is_en: true, timer: 0, units: 0, resetTimer: false, isTimeSlot: false, isServerTime: false, start: '',
  end: '', isSchedule: false, schedulerConfig: { frequencyType: 1, at: '', unit: 1, duration: 0 }, isConditionValid: true,
  ui_context: JSON.stringify({ author }),
});

// A page signed in as `id`, with every answer of the server recorded.
async function signedIn(id, password) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  // Generous: under load the sanitizer build takes seconds per answer; a control that never comes still fails.
  page.setDefaultTimeout(45000);
  watchAnswers(page);
  const answers = [];
  page.on('response', (r) => answers.push(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`));
  page.on('dialog', (d) => d.accept());
  await page.goto(web('/signin'));
  await page.getByLabel('Login name').fill(id);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { level: 1, name: 'Devices' }).waitFor();
  return { page, answers };
}

const go = (page, name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('link', { name, exact: true }).click();
const heading = (page, name) => page.getByRole('heading', { level: 1, name }).waitFor();
// Waits until the screen has loaded what it lists (no "Loading…" left).
const settled = (page) => page.getByText('Loading…').first().waitFor({ state: 'hidden' });

before(async () => {
  vaxo = await startVaxo();
  ({ web } = vaxo);
  rootToken = (await call('POST', '/onboarding', { adminCredentials: { id: 'root', password: 'rootpw1' } })).payload.token;
  await call('POST', '/v1/users/user', { id: 'bob', password: 'bobpw12', role: 0 }, rootToken);
  bobToken = (await call('POST', '/users/signin', { id: 'bob', password: 'bobpw12' })).token;
  // Something on every screen: a device, a dashboard, a transform, root's rule with an action, bob's rule.
  postReading(web, '/boiler/temp', 21);
  await call('POST', '/v1/dashboard', { name: 'bob board', type: 'grid', desc: '', settings: { widgets: [] }, default: false, groups: [] }, bobToken);
  const rootRule = await call('POST', '/v1/rules/trigger', trigger('root hot', '[/boiler/temp] > 90', 'root'), rootToken);
  const action = await call('POST', '/v1/rules/action', {
    name: 'alarm', kind: 10, is_next: false, next_id: '',
    options: JSON.stringify({ nodeID: 'alarms', metricName: 'hot', datatype: 'number', rhs: '1' }),
  }, rootToken);
  await call('POST', `/v1/rules/trigger/${rootRule}/action/${action}`, undefined, rootToken);
  await call('POST', '/v1/rules/trigger', trigger('bob warm', '[/boiler/temp] > 30', 'bob'), bobToken);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (vaxo) await vaxo.stop();
});

test('a plain user presses every button the screens show him and is refused nothing', async () => {
  const { page, answers } = await signedIn('bob', 'bobpw12');
  const pressed = [];
  for (const screen of screens) {
    await go(page, screen);
    await heading(page, screen);
    await settled(page);
    await page.screenshot({ path: path.join(out, `rights-user-${screen.toLowerCase()}.png`), fullPage: true });
    // Buttons come and go as they are pressed (an edit form opens, a row goes), and a screen that
    // refreshes what it lists draws its buttons anew: walk them by position, counting anew after each
    // press, and take the button found at that position again when it was redrawn under the pointer.
    for (let i = 0, redrawn = 0; i < 80; i++) {
      await heading(page, screen);
      const buttons = page.locator('main button:visible');
      if (i >= (await buttons.count())) break;
      const b = await buttons.nth(i).elementHandle({ timeout: 10000 }).catch(() => null);
      try {
        if (!b) throw new Error('redrawn');
        if (!(await b.isEnabled())) continue;
        const label = (await b.textContent()).trim() || (await b.getAttribute('aria-label'));
        await b.click({ timeout: 30000 });
        pressed.push(`${screen}: ${label}`);
      } catch (e) {
        // Only a button the screen replaced is taken again, a few times at most; anything else fails.
        if (!/redrawn|not attached|detached/i.test(String(e)) || ++redrawn > 20) throw e;
        i--;
        continue;
      }
      await settled(page);
    }
  }
  assert.ok(pressed.length >= 10, `pressed only: ${pressed.join(', ')}`);
  for (const what of ['Rules: Edit', 'Dashboards: ', 'System: Refresh']) {
    assert.ok(pressed.some((p) => p.startsWith(what)), `${what} not pressed: ${pressed.join(', ')}`);
  }
  assert.deepEqual(answers.filter((a) => a.startsWith('403 ')), [], `pressed: ${pressed.join(', ')}`);
  assert.equal(await page.getByText('Access denied').count(), 0);
  await page.close();
});

test('a plain user sees what is for administrators only, and his own account alone', async () => {
  const { page } = await signedIn('bob', 'bobpw12');
  const note = (what) => page.getByText(`${what}: administrators only.`).first().waitFor();
  await go(page, 'Collectors');
  await note('Adding, changing and deleting collectors');
  assert.equal(await page.getByRole('button', { name: 'Add collector' }).count(), 0);
  await go(page, 'Rules');
  await note('Adding, changing and deleting actions');
  await note("Changing another user's trigger");
  assert.equal(await page.getByRole('button', { name: 'Attach' }).count(), 0);
  await go(page, 'Users');
  await heading(page, 'Users');
  await page.getByRole('cell', { name: 'bob', exact: true }).waitFor();
  assert.equal(await page.getByRole('cell', { name: 'root', exact: true }).count(), 0);
  await note('Creating, disabling and deleting accounts');
  await go(page, 'System');
  await note('Clearing the log and deleting records');
  await go(page, 'Storage');
  await note('Changing the history settings');
  await page.close();
});

test('an administrator sees every control', async () => {
  const { page } = await signedIn('root', 'rootpw1');
  const sees = async (screen, names) => {
    await go(page, screen);
    await heading(page, screen);
    await settled(page);
    for (const name of names) await page.getByRole('button', { name, exact: true }).first().waitFor();
    assert.equal(await page.getByText(/: administrators only\.$/).filter({ hasNotText: "user's rule" }).count(), 0, screen);
  };
  await sees('Collectors', ['Disable', 'Delete', 'Check configuration', 'Add collector']);
  await sees('Rules', ['Attach', 'Edit', 'Disable', 'Delete', 'Create trigger', 'Create action']);
  await sees('Users', ['Create user', 'Disable', 'Delete']);
  await sees('System', ['Refresh', 'Clear the log']);
  await sees('Storage', ['Save settings']);
  await page.screenshot({ path: path.join(out, 'rights-admin-storage.png'), fullPage: true });
  await page.close();
});
