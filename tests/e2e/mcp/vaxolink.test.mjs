// vaxolink between the official MCP SDK's stdio client and the running server: tool calls pass through,
// the bridge answers for a server that is gone, asks for a new session after the server came back, and
// ends with status 0 on SIGTERM.
//
// Needs VAXO_BIN (the build's bin folder, with vaxo and vaxolink). Every wait has a bound.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { portOpen, serverOutput, testPort, waitFor } from './support.mjs';
import { McpError, InitializeResultSchema, LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

const bin = process.env.VAXO_BIN;
assert.ok(bin, 'VAXO_BIN must name the build bin folder');

let work, app, webPort, mcpPort, server, client, transport;

async function startServer() {
  const out = serverOutput();
  server = spawn('./vaxo', ['-noshell'], { cwd: app, env: { ...process.env, TMPDIR: app }, stdio: ['ignore', out, out] });
  await waitFor(() => portOpen(mcpPort), 60000, 'MCP port');
}

async function stopServer(signal) {
  if (!server || server.exitCode !== null || server.signalCode !== null) return;
  const exited = new Promise((r) => server.once('exit', r));
  server.kill(signal);
  await Promise.race([exited, new Promise((r) => setTimeout(r, 30000))]);
}

async function rejectsWith(promise, message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof McpError, String(e));
    assert.equal(e.code, -32000);
    assert.ok(e.message.endsWith(message), e.message);
    return true;
  });
}

const writeValue = (value) =>
  client.callTool({
    name: 'write_metric_data',
    arguments: { data: [{ metric: '/bridge/level', timestamp: Date.now(), value }] },
  });

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vaxolink-e2e-'));
  app = path.join(work, 'app');
  fs.mkdirSync(app);
  fs.copyFileSync(path.join(bin, 'vaxo'), path.join(app, 'vaxo'));
  fs.chmodSync(path.join(app, 'vaxo'), 0o755);
  webPort = await testPort();
  mcpPort = await testPort();
  fs.writeFileSync(
    path.join(app, 'trvaxo.toml'),
    `[AppConfig]\nmanagement_port = "127.0.0.1:${webPort}"\nmcp_port = "${mcpPort}"\n` +
      `[MDNS]\nenabled = false\nudp_discovery_enabled = false\n`,
  );
  await startServer();
});

after(async () => {
  if (client) await client.close().catch(() => {});
  await stopServer('SIGTERM');
  if (server && server.exitCode === null && server.signalCode === null) server.kill('SIGKILL');
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('tool calls pass through, the bridge answers while the server is away, and a new session is asked for', { timeout: 240000 }, async () => {
  const log = path.join(work, 'vl.log');
  const statusFile = path.join(work, 'status');
  // bash runs vaxolink as its child and writes down its exit status.
  transport = new StdioClientTransport({
    command: 'bash',
    args: [
      '-c', '"$@"; echo $? > "$VL_STATUS"', 'bash', path.join(bin, 'vaxolink'),
      '-server', `http://127.0.0.1:${mcpPort}/mcp`, '-initial-retry', '200ms', '-max-retry', '1s', '-log-file', log,
    ],
    env: { ...process.env, VL_STATUS: statusFile },
    stderr: 'ignore',
  });
  client = new Client({ name: 'vaxolink-e2e', version: '1.0.0' });
  await client.connect(transport);

  const { tools } = await client.listTools();
  assert.equal(tools.length, 13);
  const written = await writeValue(1.5);
  assert.equal(written.isError, undefined, JSON.stringify(written));
  assert.equal(written.structuredContent.text, 'Successfully wrote 1 data points to VAXO');

  await stopServer('SIGKILL');
  await rejectsWith(writeValue(2), 'VAXO Server is not available');

  await startServer();
  await rejectsWith(writeValue(3), 'VAXO Server was reconnected. Please refresh the session.');
  const init = await client.request(
    {
      method: 'initialize',
      params: { protocolVersion: LATEST_PROTOCOL_VERSION, capabilities: {}, clientInfo: { name: 'vaxolink-e2e', version: '1.0.0' } },
    },
    InitializeResultSchema,
  );
  assert.ok(init.serverInfo, JSON.stringify(init));
  await client.notification({ method: 'notifications/initialized' });
  const again = await writeValue(4);
  assert.equal(again.structuredContent.text, 'Successfully wrote 1 data points to VAXO');

  // SIGTERM to vaxolink (bash's child) ends it with status 0.
  const children = fs.readFileSync(`/proc/${transport.pid}/task/${transport.pid}/children`, 'utf8').trim();
  assert.match(children, /^\d+$/);
  process.kill(Number(children), 'SIGTERM');
  const status = await waitFor(() => fs.existsSync(statusFile) && fs.readFileSync(statusFile, 'utf8').trim(), 20000, 'vaxolink exit');
  assert.equal(status, '0');
  await client.close();
  client = null;

  const records = fs
    .readFileSync(log, 'utf8')
    .trim()
    .split('\n')
    .map((l) => {
      try {
        return JSON.parse(l);
      } catch (e) {
        throw new Error(`not a JSON line in vl.log: ${l}`);
      }
    });
  const msgs = records.map((r) => r.msg);
  for (const m of ['Starting Vaxolink', 'Protocol Transaction', 'Gateway state transition', 'Received shutdown signal']) {
    assert.ok(msgs.includes(m), `${m} missing from the log`);
  }
  assert.ok(records.some((r) => r.msg === 'Protocol Transaction' && r.method === 'tools/call' && r.direction === 'stdio -> sse'));
  assert.equal(records.find((r) => r.msg === 'Received shutdown signal').signal, 'terminated');
  assert.equal(records.find((r) => r.msg === 'Starting Vaxolink').version, '4.0.1');
});
