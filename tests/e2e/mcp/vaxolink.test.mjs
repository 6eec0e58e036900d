// vaxolink between the official MCP SDK's stdio client and the running server: tool calls pass through,
// the bridge answers for a server that is gone, asks for a new session after the server came back, and
// ends with status 0 on SIGTERM; large lines and answers too large to carry are each answered and the
// session goes on; requests in flight when the server is killed are answered by the bridge.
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
  // The data listener too gets a port of the test's own: left at its default, it would be the same for
  // every server the tests start at once, and all but the first would run without one.
  const dapiPort = await testPort();
  fs.writeFileSync(
    path.join(app, 'trvaxo.toml'),
    `[AppConfig]\nmanagement_port = "127.0.0.1:${webPort}"\nmcp_port = "${mcpPort}"\n` +
      `[HTTPListener]\naddr = "127.0.0.1"\nport = "${dapiPort}"\n` +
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

// The client's own limit for one call of the large-message tests: each call carries a megabyte or more
// through the bridge and the sanitizer build, which a loaded machine takes well over the SDK's default
// minute for; the test's own time limit still bounds a call that never ends.
const callLimit = { timeout: 200000 };

// A bridge started by the SDK's stdio client, as an assistant host starts it.
async function bridgeClient(name) {
  // The bridge's log is kept with the servers' output in the build's test log folder.
  const logs = process.env.VAXO_TEST_LOGS || work;
  fs.mkdirSync(logs, { recursive: true });
  const log = path.join(logs, `vaxolink.test.bridge-${name}.log`);
  fs.rmSync(log, { force: true });
  const t = new StdioClientTransport({
    command: path.join(bin, 'vaxolink'),
    args: ['-server', `http://127.0.0.1:${mcpPort}/mcp`, '-initial-retry', '200ms', '-max-retry', '1s', '-log-file', log],
    stderr: 'ignore',
  });
  const c = new Client({ name: 'vaxolink-e2e', version: '1.0.0' });
  await c.connect(t);
  return { c, log };
}

// The text of a tool's answer that must not be an error.
async function text(c, name, args) {
  const r = await c.callTool({ name, arguments: args }, undefined, callLimit);
  assert.equal(r.isError, undefined, `${name}: ${JSON.stringify(r.content).slice(0, 300)}`);
  return r.structuredContent.text;
}

test('large messages: each is answered and the bridge goes on', { timeout: 240000 }, async () => {
  const { c } = await bridgeClient('vl-large');
  try {
    // 1 MiB of markup, the most the file tool takes: quotes and line feeds make its line longer still.
    const chunk = '<p class="x">a "quoted" line & more</p>\n';
    const mib = chunk.repeat(Math.ceil(1048576 / chunk.length)).slice(0, 1048576);
    assert.equal(JSON.parse(await text(c, 'write_dashboard_file', { path: 'big/one.html', content: mib })).bytesWritten, 1048576);
    assert.equal(fs.readFileSync(path.join(app, 'webapps', 'big', 'one.html'), 'utf8'), mib);
    // Twice that: the tool's own refusal.
    const two = await c.callTool({ name: 'write_dashboard_file', arguments: { path: 'big/two.html', content: mib + mib } }, undefined, callLimit);
    assert.equal(two.isError, true);
    assert.match(two.content[0].text, /^content size 2097152 bytes exceeds the 1048576-byte \(1 MB\) limit/);
    // A line longer than the bridge carries: an error for that request alone.
    await assert.rejects(
      c.callTool({ name: 'write_dashboard_file', arguments: { path: 'big/three.html', content: 'x'.repeat(9 << 20) } }, undefined, callLimit),
      (e) => {
        assert.ok(e instanceof McpError, String(e));
        assert.equal(e.code, -32000);
        assert.match(e.message, /message too large: \d+ bytes, more than the 8388608 bytes one line may hold/);
        return true;
      },
    );
    assert.ok(!fs.existsSync(path.join(app, 'webapps', 'big', 'three.html')));

    // 700 KB of markup on one line: written, but its answer would be several times its size, too large to
    // carry; the answer says how to read less and the session goes on.
    const cell = '<td><a href="#r">&lt;v&gt;</a></td>';
    const markup = cell.repeat(Math.ceil(700000 / cell.length)).slice(0, 700000);
    assert.equal(JSON.parse(await text(c, 'write_dashboard_file', { path: 'markup/one.html', content: markup })).bytesWritten, 700000);
    const big = await c.callTool({ name: 'read_dashboard_file', arguments: { path: 'markup/one.html' } }, undefined, callLimit);
    assert.equal(big.isError, true);
    assert.match(
      big.content[0].text,
      /^answer too large: \d+ bytes, more than the 3145728 bytes one answer may carry; read the file in pages of lines with offset and limit, or split it into smaller files$/,
    );
    // The same markup in lines reads back whole, page by page.
    const lines = Array.from({ length: 700 }, (_, i) => markup.slice(i * 1000, (i + 1) * 1000) + '\n').join('');
    await text(c, 'write_dashboard_file', { path: 'markup/lines.html', content: lines });
    let back = '';
    for (let offset = 1; ; ) {
      const page = JSON.parse(await text(c, 'read_dashboard_file', { path: 'markup/lines.html', offset, limit: 100 }));
      back += page.content;
      if (!page.hasMore) break;
      offset = page.nextOffset;
    }
    assert.equal(back, lines);

    // A metric path without its leading slash is refused, naming the path; nothing is reported written.
    const noslash = await c.callTool({
      name: 'write_metric_data',
      arguments: { data: [{ metric: 'pyclient/noslash', timestamp: Date.now(), value: 1 }] },
    });
    assert.equal(noslash.isError, true);
    assert.equal(noslash.content[0].text, 'metric path "pyclient/noslash" does not begin with a slash; write it as /node/metric');

    const { tools } = await c.listTools();
    assert.equal(tools.length, 13);
  } finally {
    await c.close();
  }
});

test('requests in flight when the server is killed are answered -32000', { timeout: 240000 }, async () => {
  const { c, log } = await bridgeClient('vl-kill');
  try {
    // A file of 1,000 lines whose every read takes the server a while: the requests queue up behind it.
    // Each answer is about 1 MB, which the sanitizer build of the bridge takes a while to pass on under
    // load, and the lost requests are answered after the answers before them: ten requests, not more.
    const page = Array.from({ length: 1000 }, (_, i) => `${i}`.padEnd(999, 'a') + '\n').join('');
    await text(c, 'write_dashboard_file', { path: 'slow/page.html', content: page });
    let first;
    const firstAnswer = new Promise((r) => (first = r));
    const calls = Array.from({ length: 10 }, () =>
      c
        .callTool({ name: 'read_dashboard_file', arguments: { path: 'slow/page.html', limit: 1000 } }, undefined, callLimit)
        .then(
          (ok) => {
            first();
            return { ok };
          },
          (err) => {
            first();
            return { err };
          },
        ),
    );
    await firstAnswer;
    const killed = Date.now();
    await stopServer('SIGKILL');
    // A killed process keeps its sockets open until the kernel has taken back its memory, which for the
    // sanitizer build on a loaded machine can take seconds: until then the bridge cannot know.
    const gone = Date.now();
    assert.ok(server.signalCode === 'SIGKILL', `the server did not end within 30 s of its SIGKILL`);
    const results = await Promise.all(calls);
    const lost = results.filter((r) => r.err);
    // Within the bridge's reconnect time-out (30 s by default), never the client's own.
    assert.ok(Date.now() - gone < 30000, `answered ${Date.now() - gone} ms after the server ended (${gone - killed} ms ` +
      `after its SIGKILL; ${results.length - lost.length} answered, ${lost.length} lost)`);
    assert.ok(lost.length > 0);
    for (const { err } of lost) {
      assert.ok(err instanceof McpError, String(err));
      assert.equal(err.code, -32000);
      assert.equal(err.message, 'MCP error -32000: VAXO Server is not available');
    }
    for (const { ok } of results.filter((r) => r.ok)) assert.equal(ok.isError, undefined);
    // Those already posted were answered by the bridge when their session was lost.
    await waitFor(() => fs.readFileSync(log, 'utf8').includes('"msg":"Request lost with its session"'), 10000, 'lost-session log');
  } finally {
    await c.close();
    await startServer();
  }
});
