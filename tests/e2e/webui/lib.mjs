// What the browser tests share: a fresh vaxo on free loopback ports in a temporary application folder, a
// headless chromium, bounded waits and a reading posted with curl as a device would. Every test file
// starts its own server, so the files run side by side.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, serverOutput, testPort, waitFor } from '../mcp/support.mjs';

// The MCP tests' own ports, server output and bounded wait, for the browser tests too.
export { freePort, serverOutput, testPort, waitFor };

// Where screenshots go: VAXO_WEBUI_OUT (the build's e2e-webui folder under ctest), else a temporary folder.
export const screenDir = process.env.VAXO_WEBUI_OUT || path.join(os.tmpdir(), 'vaxo-webui-screens');
fs.mkdirSync(screenDir, { recursive: true });

// Starts the build's vaxo (VAXO_BIN) with its web server, MCP server and data listener on loopback ports of
// the test file's own (testPort), mDNS and UDP discovery off, its output in the build's test log folder
// (serverOutput). Returns { web(path), webPort, mcpPort, dapiPort, app, stop() };
// stop() ends the server (SIGTERM, then SIGKILL after 20 s) and removes its folder.
export async function startVaxo() {
  const bin = process.env.VAXO_BIN;
  assert.ok(bin, 'VAXO_BIN must name the build bin folder');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vaxo-webui-e2e-'));
  const app = path.join(work, 'app');
  fs.mkdirSync(app);
  fs.copyFileSync(path.join(bin, 'vaxo'), path.join(app, 'vaxo'));
  fs.chmodSync(path.join(app, 'vaxo'), 0o755);
  const webPort = await testPort();
  const mcpPort = await testPort();
  const dapiPort = await testPort();
  fs.writeFileSync(
    path.join(app, 'trvaxo.toml'),
    `[AppConfig]\nmanagement_port = "127.0.0.1:${webPort}"\nmcp_port = "${mcpPort}"\n` +
      `[HTTPListener]\naddr = "127.0.0.1"\nport = "${dapiPort}"\n[MDNS]\nenabled = false\nudp_discovery_enabled = false\n`,
  );
  const out = serverOutput();
  const server = spawn('./vaxo', ['-noshell'], { cwd: app, env: { ...process.env, TMPDIR: app }, stdio: ['ignore', out, out] });
  const web = (p) => `http://127.0.0.1:${webPort}${p}`;
  await waitFor(async () => (await fetch(web('/onboarding'), { signal: AbortSignal.timeout(2000) })).ok, 60000, 'web server');
  async function stop() {
    if (server.exitCode === null && server.signalCode === null) {
      server.kill('SIGTERM');
      await waitFor(() => server.exitCode !== null || server.signalCode !== null, 20000, 'server exit').catch(() =>
        server.kill('SIGKILL'),
      );
    }
    fs.rmSync(work, { recursive: true, force: true });
  }
  return { web, webPort, mcpPort, dapiPort, app, server, stop };
}

// A headless chromium (CHROMIUM names it, default /usr/bin/chromium).
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox'],
    timeout: 60000,
  });
}

// Notes what the server refused a page (answers of 400 and above, with the start of their text) and the
// requests that got no answer; when the test file fails they are printed with the failure, so that a wait
// that ran out says whether the server said no or the page never asked.
const refusals = [];
export function watchAnswers(page) {
  const t0 = Date.now();
  const at = () => `${((Date.now() - t0) / 1000).toFixed(1)} s`;
  page.on('response', async (r) => {
    if (r.status() < 400) return;
    const text = await r.text().catch(() => '');
    refusals.push(`${at()} ${r.request().method()} ${new URL(r.url()).pathname} ${r.status()} ${text.slice(0, 200)}`);
  });
  page.on('requestfailed', (r) => refusals.push(`${at()} ${r.method()} ${new URL(r.url()).pathname} failed: ${r.failure()?.errorText}`));
}
process.on('exit', (code) => {
  if (code !== 0 && refusals.length) fs.writeSync(2, `---- what the server refused the pages, or left unanswered (the last 80):\n${refusals.slice(-80).join('\n')}\n`);
});

// A reading posted as a device would, with curl to the open metric API of the server at web().
export function postReading(web, metric, value) {
  const body = JSON.stringify({ dataFormat: 'datapoint', data: [{ metric, value }] });
  const status = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '10', '-X', 'POST',
    '-H', 'Content-Type: application/json', '--data', body, web('/v1/data')]).toString();
  assert.equal(status, '200');
}
