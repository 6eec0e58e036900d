// What the web UI costs on the wire: a byte-counting TCP relay sits between a headless chromium and a
// fresh vaxo, and counts every byte both ways (request and answer, headers and bodies). Measures
//   - the first load: a new browser with an empty cache opening the signed-in Devices screen;
//   - a warm reload of the same screen;
//   - the Devices screen left open for a minute while 44 devices post three readings each per second
//     (posted straight to the server, not through the relay), at a desktop window (1280x900).
// Usage: node bench/webui_bytes.mjs BIN_FOLDER [seconds]   (BIN_FOLDER holds vaxo; seconds default 60)
// Needs tests/e2e/webui's node_modules (npm ci there) and chromium (CHROMIUM, default /usr/bin/chromium).
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = await import(path.join(here, '../tests/e2e/webui/lib.mjs'));
const { startVaxo, launchBrowser, waitFor, freePort } = lib;

process.env.VAXO_BIN = path.resolve(process.argv[2] || process.env.VAXO_BIN || '');
const seconds = Number(process.argv[3] || 60);
const DEVICES = 44;

// A relay from a free loopback port to the server's, counting the bytes that pass each way.
async function relay(targetPort) {
  const port = await freePort();
  const count = { up: 0, down: 0, connections: 0 };
  const server = net.createServer((client) => {
    count.connections++;
    const upstream = net.connect(targetPort, '127.0.0.1');
    client.on('data', (b) => {
      count.up += b.length;
      upstream.write(b);
    });
    upstream.on('data', (b) => {
      count.down += b.length;
      client.write(b);
    });
    const end = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('close', end);
    upstream.on('close', end);
    client.on('error', end);
    upstream.on('error', end);
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return {
    url: (p) => `http://127.0.0.1:${port}${p}`,
    take() {
      const t = { ...count, total: count.up + count.down };
      count.up = count.down = count.connections = 0;
      return t;
    },
    close: () => server.close(),
  };
}

const kb = (n) => (n / 1000).toFixed(1) + ' KB';

const vaxo = await startVaxo();
const browser = await launchBrowser();
let poster;
try {
  const json = { 'Content-Type': 'application/json' };
  const signup = await fetch(vaxo.web('/users/signup'), {
    method: 'POST',
    headers: json,
    body: JSON.stringify({ id: 'bench', password: 'bench-pw-1' }),
  });
  const { token } = await signup.json();
  if (!token) throw new Error('sign-up gave no token');

  // 44 devices, three readings each, every second.
  const names = Array.from({ length: DEVICES }, (_, i) => `bench-dev-${String(i + 1).padStart(2, '0')}`);
  let tick = 0;
  const postAll = async () => {
    tick++;
    const data = names.flatMap((n, i) => [
      { metric: `${n}/temperature`, value: 20 + ((i + tick) % 50) / 10 },
      { metric: `${n}/humidity`, value: 40 + ((i * 3 + tick) % 200) / 10 },
      { metric: `${n}/battery`, value: 3.3 - (tick % 10) / 100 },
    ]);
    await fetch(vaxo.web('/v1/data'), { method: 'POST', headers: json, body: JSON.stringify({ dataFormat: 'datapoint', data }) });
  };
  await postAll();
  poster = setInterval(() => postAll().catch(() => {}), 1000);
  const base = `http://127.0.0.1:${vaxo.webPort}`;
  await waitFor(async () => {
    const r = await fetch(base + '/v1/devices', { headers: { Authorization: `Bearer ${token}` } });
    return (await r.json()).length >= DEVICES;
  }, 30000, 'the devices registered');

  const wire = await relay(vaxo.webPort);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript((t) => sessionStorage.setItem('vaxo.token', t), token);
  const page = await context.newPage();
  const settled = async () => {
    await page.getByRole('heading', { level: 1, name: 'Devices' }).waitFor({ timeout: 30000 });
    await page.locator('article.device td.value').first().waitFor({ timeout: 30000 });
    await waitFor(async () => !(await page.locator('article.device td.value').first().innerText()).includes('—'), 30000, 'values');
  };

  wire.take();
  await page.goto(wire.url('/devices'));
  await settled();
  const first = wire.take();
  await page.reload();
  await settled();
  const warm = wire.take();
  await new Promise((r) => setTimeout(r, seconds * 1000)); // a benchmark: the screen is left open on purpose
  const open = wire.take();

  console.log(`first load (empty cache, Devices screen): ${kb(first.total)} on the wire (${kb(first.down)} down, ${kb(first.up)} up)`);
  console.log(`warm reload: ${kb(warm.total)} (${kb(warm.down)} down, ${kb(warm.up)} up)`);
  console.log(
    `Devices screen open ${seconds} s at ${DEVICES} devices: ${kb(open.total)}, ${kb((open.total * 60) / seconds)} per minute, ` +
      `${kb(open.total / seconds)}/s (${open.connections} connections)`,
  );
  wire.close();
} finally {
  clearInterval(poster);
  await browser.close().catch(() => {});
  await vaxo.stop();
}
