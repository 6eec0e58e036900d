// Charts, dashboards and the Devices screen as a user sees them, in a real browser against a fresh server:
// History with several metrics over a chosen time range (units on the axis, times in the browser's own
// locale), the time-range control, a dashboard's view and edit modes with a stale value, a gauge, a
// switch and a set-value widget that write, and a second metric drawn in a chart, and a long device list
// paged at phone width with only the cards on screen asked for. Screenshots at 1280x900 and 390x844 go
// to VAXO_WEBUI_OUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startVaxo, launchBrowser, watchAnswers, waitFor, screenDir as out } from './lib.mjs';

let vaxo, browser, context, page, token;
const pageErrors = [];
const desktop = { width: 1280, height: 900 };
const phone = { width: 390, height: 844 };

const heading = (text) => page.getByRole('heading', { level: 1, name: text });
// The screen at both widths, the phone one also checked for a page wider than the screen.
async function shots(name) {
  await page.setViewportSize(desktop);
  await page.screenshot({ path: path.join(out, `charts-${name}.png`), fullPage: true });
  await page.setViewportSize(phone);
  await page.screenshot({ path: path.join(out, `charts-${name}-phone.png`), fullPage: true });
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  await page.setViewportSize(desktop);
  assert.ok(wide <= phone.width, `${name}: the page is ${wide} px wide on a ${phone.width} px screen`);
}

async function call(method, p, body) {
  const res = await fetch(vaxo.web(p), {
    method,
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60000),
  });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${p}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Readings as a device posts them: [metric path without the leading slash, value, ms ago].
async function post(points) {
  const data = points.map(([metric, value, ago = 0]) => ({ metric, value, ...(ago ? { timestamp: Date.now() - ago } : {}) }));
  await call('POST', '/v1/data', { dataFormat: 'datapoint', data });
}

before(async () => {
  vaxo = await startVaxo();
  const res = await fetch(vaxo.web('/users/signup'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: 'admin', password: 'adminpw1' }),
  });
  ({ token } = await res.json());
  assert.ok(token, 'sign-up gave a token');
  browser = await launchBrowser();
  // A German locale in a zone half an hour off whole hours: axis times must follow both.
  context = await browser.newContext({ viewport: desktop, locale: 'de-DE', timezoneId: 'Asia/Kolkata' });
  await context.addInitScript((t) => sessionStorage.setItem('vaxo.token', t), token);
  page = await context.newPage();
  // Generous: under load the sanitizer build takes seconds per answer; a control that never comes still fails.
  page.setDefaultTimeout(45000);
  watchAnswers(page);
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (vaxo) await vaxo.stop();
});

test('History draws two metrics in one chart over the chosen range, with units and times in the browser\'s locale', async () => {
  await post([['room/temp', 20.5, 120000], ['room/door', false, 120000]]);
  await post([['room/temp', 21.25, 60000], ['room/door', true, 60000]]);
  await post([['room/temp', 22], ['room/door', false]]);
  const room = await waitFor(async () => {
    const d = await call('GET', '/v1/device/room');
    return d && d.metrics && d.metrics.temp && d.metrics.door ? d : null;
  }, 10000, 'the device with both metrics');
  room.metrics.temp.units = '°C';
  await call('PUT', '/v1/device/room', room);

  const opened = Date.now();
  await page.goto(vaxo.web('/history?path=' + encodeURIComponent('/room/temp') + '&path=' + encodeURIComponent('/room/door')));
  await heading('History').waitFor();
  await page.getByText(/\d+ points of \/room\/temp, \/room\/door/).waitFor();
  const chart = page.getByRole('img', { name: /^Chart of \/room\/temp, \/room\/door in °C from / });
  await chart.locator('canvas').waitFor();
  // The axis spans the last hour, written as a German reader writes dates and times (24-hour clock).
  const label = await chart.getAttribute('aria-label');
  const span = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short', timeZone: 'Asia/Kolkata' });
  // The page took its hour when it opened, somewhere between `opened` and now: any minute in between.
  const expectFrom = [];
  for (let t = opened - 60000; t <= Date.now() + 60000; t += 60000) expectFrom.push(span.format(new Date(t - 3600000)));
  assert.ok(expectFrom.some((f) => label.includes(`from ${f} to `)), `${label} starts an hour ago (${expectFrom})`);
  assert.doesNotMatch(label, /AM|PM/);
  // The legend names each series, the one with units with them.
  const legend = await chart.locator('.u-legend .u-series').allTextContents();
  assert.ok(legend.some((t) => t.includes('/room/temp (°C)')), legend.join(' | '));
  assert.ok(legend.some((t) => t.includes('/room/door')), legend.join(' | '));
  await shots('01-history-two-metrics');
  // A third metric joins through the field.
  await page.getByLabel('Metric path').fill('/room/temp');
  await page.getByRole('button', { name: 'Add another metric' }).click();
  await page.getByRole('button', { name: 'Remove /room/temp' }).waitFor();
});

test('the time-range control picks, zooms out and shifts the range the chart spans', async () => {
  const chart = page.locator('.chart[role="img"]');
  const range = page.locator('#history-range');
  await range.selectOption('360');
  await waitFor(async () => /from .* to /.test(await chart.getAttribute('aria-label')), 10000, 'a chart');
  const spanOf = async () => {
    const from = await page.locator('#history-range-from').inputValue();
    const to = await page.locator('#history-range-to').inputValue();
    return (new Date(to) - new Date(from)) / 3600000;
  };
  await page.getByRole('button', { name: 'Zoom out' }).click();
  assert.equal(await range.inputValue(), '720');
  assert.equal(await range.locator('option:checked').textContent(), 'Last 12 hours');
  // Earlier: half a span back, now a custom range of the same length.
  await page.getByRole('button', { name: 'Earlier' }).click();
  assert.equal(await range.inputValue(), 'custom');
  assert.equal(await spanOf(), 12);
  // The field holds the browser's local time.
  const to = await page.evaluate(() => new Date(document.querySelector('#history-range-to').value).getTime());
  assert.ok(Math.abs(to - (Date.now() - 6 * 3600000)) < 120000, 'the range ends six hours ago');
  await page.getByRole('button', { name: 'Later' }).click();
  assert.equal(await spanOf(), 12);
  await page.getByLabel('Auto-refresh').selectOption('10');
  await shots('02-time-range');
});

test('a dashboard shows its widgets without edit controls until edit mode; a stale value, a gauge, and a switch and a set value that write', async () => {
  await post([['plant/level', 42], ['plant/pump', false], ['plant/old', 7, 10 * 60000]]);
  const id = await call('POST', '/v1/dashboard', {
    name: 'Plant',
    type: 'grid',
    desc: '',
    default: false,
    groups: [],
    settings: {
      widgets: [
        { kind: 'gauge', title: 'Tank level', path: '/plant/level', min: 0, max: 200 },
        { kind: 'switch', title: 'Pump', path: '/plant/pump' },
        { kind: 'value', title: 'Old sensor', path: '/plant/old' },
        { kind: 'chart', title: 'Level trend', path: '/plant/level' },
        { kind: 'setvalue', title: 'Setpoint', path: '/plant/setpoint' },
      ],
    },
  });
  await page.goto(vaxo.web('/dashboards/' + encodeURIComponent(id)));
  await heading('Plant').waitFor();
  const gauge = page.locator('article.widget.gauge');
  await gauge.getByRole('img', { name: 'Tank level: 42 of 0 to 200' }).waitFor();
  const old = page.locator('article.widget.value');
  await old.locator('.big', { hasText: '7' }).waitFor();
  await old.getByRole('status').filter({ hasText: /^Stale: last value at / }).waitFor();
  assert.equal(await page.locator('article.widget.gauge .stale').count(), 0, 'a fresh value is not stale');
  await page.locator('article.widget.chart .chart canvas').waitFor();
  // View mode: no arranging, no widget form.
  assert.equal(await page.getByRole('button', { name: 'Remove Pump' }).count(), 0);
  assert.equal(await page.getByRole('heading', { name: 'Add a widget' }).count(), 0);
  await shots('03-dashboard-view');

  // The switch writes a reading through the metric API; the widget shows what the cache then holds.
  const pump = page.locator('article.widget.switch').getByRole('switch');
  await pump.check();
  await waitFor(async () => (await call('GET', '/v1/dashboard/data/plant/pump')).Val === true, 10000, 'the pump switched on');
  await page.locator('article.widget.switch', { hasText: 'On' }).waitFor();

  // A set-value widget refuses what is not a number and writes what is.
  const setpoint = page.locator('article.widget.setvalue');
  await setpoint.getByLabel('New value of Setpoint').fill('');
  await setpoint.getByRole('button', { name: 'Set' }).click();
  await setpoint.getByRole('alert').filter({ hasText: 'Type a number' }).waitFor();
  await setpoint.getByLabel('New value of Setpoint').fill('18.5');
  await setpoint.getByRole('button', { name: 'Set' }).click();
  await setpoint.getByRole('status').filter({ hasText: 'Sent 18.5' }).waitFor();
  await setpoint.locator('.big', { hasText: '18.5' }).waitFor();
  assert.equal((await call('GET', '/v1/dashboard/data/plant/setpoint')).Val, 18.5);

  await page.getByRole('button', { name: 'Edit widgets' }).click();
  await page.getByRole('heading', { name: 'Add a widget' }).waitFor();
  await page.getByRole('button', { name: 'Remove Old sensor' }).click();
  await page.locator('article.widget.value').waitFor({ state: 'detached' });
  // The pump's Booleans join the level's chart, as a second series of the same chart.
  await page.getByLabel('Widget').selectOption('chart');
  await page.getByLabel('Device').selectOption('plant');
  await page.getByLabel('Metric').selectOption('pump');
  await page.getByLabel('Draw in').selectOption({ label: 'The chart Level trend' });
  await page.getByRole('button', { name: 'Add to the chart' }).click();
  await page.getByRole('img', { name: /^Chart of \/plant\/level, \/plant\/pump from / }).locator('canvas').waitFor();
  await page.getByLabel('Widget').selectOption('gauge');
  await page.getByLabel('Gauge maximum').waitFor();
  await shots('04-dashboard-edit');
  await page.getByRole('button', { name: 'Done editing' }).click();
  await page.getByRole('heading', { name: 'Add a widget' }).waitFor({ state: 'detached' });
  const saved = await call('GET', '/v1/dashboard/' + encodeURIComponent(id));
  const widgets = (typeof saved.settings === 'string' ? JSON.parse(saved.settings) : saved.settings).widgets;
  assert.deepEqual(widgets.map((w) => w.kind), ['gauge', 'switch', 'chart', 'setvalue']);
  assert.deepEqual(widgets[2].also, ['/plant/pump']);
});

test('thirty devices are paged; at phone width only the cards on screen are asked for, and nothing is wider than the screen', async () => {
  const names = Array.from({ length: 30 }, (_, i) => `site-${String(i + 1).padStart(2, '0')}`);
  names[0] = 'site-01-with-a-very-long-name-that-does-not-fit-on-a-phone-screen';
  await post(names.flatMap((n, i) => [[`${n}/temp`, 20 + i], [`${n}/hum`, 40 + i]]));
  await page.setViewportSize(phone);
  const asked = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/v1/dashboard/data')) asked.push(JSON.parse(r.postData()).map((x) => x.name));
  });
  await page.goto(vaxo.web('/devices'));
  await heading('Devices').waitFor();
  const pager = page.getByRole('group', { name: 'Device pages' }).first();
  await pager.getByText(/^Devices 1–12 of 3\d$/).waitFor();
  assert.equal(await page.locator('article.device').count(), 12);
  await page.locator('article.device td.value').first().filter({ hasNotText: '—' }).waitFor();
  await page.screenshot({ path: path.join(out, 'charts-05-devices-phone.png'), fullPage: true });
  assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= phone.width, 'no card widens the page');
  // The last request named only cards that are on screen: fewer than the page's 12.
  asked.length = 0;
  await waitFor(() => asked.length > 0, 5000, 'a values request');
  const nodes = new Set(asked[asked.length - 1].map((p) => p.split('/')[1]));
  assert.ok(nodes.size > 0 && nodes.size < 12, `asked for ${[...nodes].join(', ')}`);
  for (const n of nodes) {
    const box = await page.locator(`article.device[data-device="${n}"]`).boundingBox();
    assert.ok(box && box.y < phone.height && box.y + box.height > 0, `${n} is on screen`);
  }
  await pager.getByRole('button', { name: 'Next' }).click();
  await pager.getByText(/^Devices 13–24 of 3\d$/).waitFor();
  await page.locator('article.device[data-device="site-13"] tr[data-path="/site-13/temp"] td.value', { hasText: '32' }).waitFor();
  await page.setViewportSize(desktop);
  await page.screenshot({ path: path.join(out, 'charts-05-devices.png'), fullPage: true });
  assert.deepEqual(pageErrors, []);
});
