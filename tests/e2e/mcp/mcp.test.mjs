// The MCP endpoint of the running server, with the official MCP TypeScript SDK as the client: the tool
// and prompt listings, the metric tools against the REST data path, the web-app file and dashboard tools
// against the web server, argument checks, the transport's own answers and the shell's status row.
//
// Needs VAXO_BIN (the build's bin folder). Every wait has a bound.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { portOpen, serverOutput, testPort, waitFor } from './support.mjs';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const bin = process.env.VAXO_BIN;
assert.ok(bin, 'VAXO_BIN must name the build bin folder');

let work, app, webPort, mcpPort, server, token, client;
const web = (p) => `http://127.0.0.1:${webPort}${p}`;

async function rest(method, p, body) {
  const res = await fetch(web(p), {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(10000),
  });
  const text = await res.text();
  return { status: res.status, text };
}

function curlStatus(args) {
  return execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '10', ...args]).toString();
}

async function call(name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, undefined, `${name} failed: ${JSON.stringify(r.content)}`);
  // The text output: structured content and one text part holding the same JSON.
  assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
  return r.structuredContent.text;
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vaxo-mcp-e2e-'));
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
  const out = serverOutput();
  server = spawn('./vaxo', ['-noshell'], { cwd: app, env: { ...process.env, TMPDIR: app }, stdio: ['ignore', out, out] });
  await waitFor(async () => (await fetch(web('/onboarding'), { signal: AbortSignal.timeout(2000) })).ok, 60000, 'web server');
  // The MCP listener opens after the web server's, in the next step of the start sequence.
  await waitFor(() => portOpen(mcpPort), 60000, 'MCP listener');
  const onboarded = await rest('POST', '/onboarding', { adminCredentials: { id: 'root', password: 'rootpw1' } });
  token = JSON.parse(onboarded.text).payload.token;
  assert.ok(token, onboarded.text);

  client = new Client({ name: 'vaxo-e2e', version: '1.0.0' });
  await client.connect(new SSEClientTransport(new URL(`http://127.0.0.1:${mcpPort}/mcp`)));
});

after(async () => {
  if (client) await client.close().catch(() => {});
  if (server && server.exitCode === null) {
    server.kill('SIGTERM');
    await waitFor(() => server.exitCode !== null || server.signalCode !== null, 20000, 'server exit').catch(() =>
      server.kill('SIGKILL'),
    );
  }
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('lists 13 tools sorted by name and one prompt', async () => {
  const { tools } = await client.listTools();
  assert.equal(tools.length, 13);
  assert.equal(tools[0].name, 'compare_metric_periods');
  assert.equal(tools.at(-1).name, 'write_metric_data');
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, [...names].sort());
  const { prompts } = await client.listPrompts();
  assert.deepEqual(prompts.map((p) => p.name), ['create_webapp_dashboard']);
});

test('metric tools see REST data and write values the web server serves', async () => {
  const posted = await rest('POST', '/v1/data', { dataFormat: 'datapoint', data: [{ metric: 'boiler/temp', value: 21.5 }] });
  assert.equal(posted.status, 200, posted.text);
  const listing = await waitFor(async () => {
    const t = await call('list_metrics', {});
    return t.includes('/boiler/temp') ? t : null;
  }, 20000, 'boiler/temp in list_metrics');
  assert.match(listing, /Node: boiler\n/);
  assert.match(listing, /\n=== JSON Data ===\n\{\n {2}"metrics": \[/);
  // The device is listed once the normaliser has seen the post; its value reaches the live cache a moment
  // later, through the data path. The tool's own write below must come after it, or the posted value lands
  // on top of it.
  await waitFor(async () => {
    const t = await call('get_metric_latest_values', { metrics: ['/boiler/temp'] });
    return /\/boiler\/temp: 21\.5 /.test(t) ? t : null;
  }, 20000, 'the posted boiler/temp in the live cache');

  const ts = Date.now();
  assert.equal(
    await call('write_metric_data', { data: [{ metric: '/boiler/temp', timestamp: ts, value: 42.25 }] }),
    'Successfully wrote 1 data points to VAXO',
  );
  const latest = await call('get_metric_latest_values', { metrics: ['/boiler/temp'] });
  assert.match(latest, /^Latest values \(1 metrics\):\n\n\/boiler\/temp: 42\.25 \(at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)\n$/);
  const served = await rest('GET', '/v1/dashboard/data/boiler/temp');
  assert.equal(served.status, 200, served.text);
  assert.equal(JSON.parse(served.text).Val, 42.25);
});

test('web-app files are served and a registered folder becomes a webapp dashboard', async () => {
  const html = '<!doctype html><title>demo</title><p>hello</p>\n';
  const written = JSON.parse(await call('write_dashboard_file', { path: 'demo/index.html', content: html }));
  assert.deepEqual(written, { bytesWritten: html.length, path: 'demo/index.html' });
  const page = await fetch(web('/webapps/demo/index.html'), { signal: AbortSignal.timeout(10000) });
  assert.equal(page.status, 200);
  assert.equal(await page.text(), html);

  const refused = await client.callTool({ name: 'write_dashboard_file', arguments: { path: '../escape.html', content: 'x' } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, 'path "../escape.html" escapes the webapps directory');

  const registered = await call('register_create_dashboard', { name: 'Demo App', directoryName: 'demo', description: 'e2e' });
  const id = registered.match(/- ID: (\S+)\n/)[1];
  const dashboards = JSON.parse((await rest('GET', '/v1/dashboards')).text);
  const mine = dashboards.find((d) => d.id === id);
  assert.ok(mine, JSON.stringify(dashboards));
  assert.equal(mine.type, 'webapp');
  assert.equal(mine.name, 'Demo App');
  const listed = await call('list_vaxo_dashboards', {});
  assert.ok(listed.includes(`/webapps-dashboard?id=${id}`), listed);
});

test('the prompt and the argument checks', async () => {
  const prompt = await client.getPrompt({ name: 'create_webapp_dashboard', arguments: { dashboardPurpose: 'boiler room' } });
  const text = prompt.messages[0].content.text;
  assert.ok(text.startsWith('USER REQUEST: Build a VAXO webapp dashboard for: **boiler room**\n'), text.slice(0, 120));
  assert.ok(!/\[BT\]|\[WEBAPPS_DIR\]|\[DAPI_PORT\]/.test(text));
  await assert.rejects(client.callTool({ name: 'get_dashboard_guide', arguments: { section: 'bogus' } }), (e) => {
    assert.ok(e instanceof McpError, String(e));
    assert.equal(e.code, -32602);
    return true;
  });
  const guide = await call('get_dashboard_guide', { section: 'testing' });
  assert.ok(!/\[BT\]|\[WEBAPPS_DIR\]|\[DAPI_PORT\]/.test(guide));
});

test('the transport answers malformed requests itself', () => {
  const base = `http://127.0.0.1:${mcpPort}`;
  assert.equal(curlStatus(['-X', 'POST', '-d', '{}', `${base}/mcp`]), '400');
  assert.equal(curlStatus(['-X', 'POST', '-d', '{}', `${base}/mcp?sessionid=nosuch`]), '404');
  assert.equal(curlStatus(['-X', 'PUT', `${base}/mcp`]), '405');
  assert.equal(curlStatus([`${base}/x`]), '404');
});

test('an answer too large for the event stream is refused with isError and the session goes on', async () => {
  // The pattern comes back in the answer's heading, twice over: several MiB.
  const r = await client.callTool({ name: 'search_metrics', arguments: { pattern: 'x'.repeat(2621440) } });
  assert.equal(r.isError, true);
  assert.match(
    r.content[0].text,
    /^answer too large: \d+ bytes, more than the 3145728 bytes one answer may carry; use a shorter, more specific pattern or a smaller limit$/,
  );
  const { tools } = await client.listTools();
  assert.equal(tools.length, 13);
});

// The store takes readings of the current hour only (a few seconds of jitter aside), so the three points
// lie 250, 180 and 10 seconds back inside the current hour: in an hour's first minutes the test waits.
// They are a minute apart or more, so the comparison's one-minute buckets hold one point each.
test('analytics tools read the history written through write_metric_data', { timeout: 420000 }, async () => {
  const intoHour = Date.now() % 3600000;
  if (intoHour < 260000) await new Promise((r) => setTimeout(r, 261000 - intoHour));
  const now = Date.now();
  const data = [250, 180, 10].map((back, i) => ({ metric: '/hist/temp', timestamp: now - back * 1000, value: [2, 4, 9][i] }));
  assert.equal(await call('write_metric_data', { data }), 'Successfully wrote 3 data points to VAXO');

  const stats = await waitFor(async () => {
    const t = await call('get_metric_aggregations', { metrics: ['/hist/temp', '/hist/none'], timeRange: 'last 1 hour' });
    if (t.includes('Count: 3')) return t;
    throw new Error(t);
  }, 60000, 'three points in the history');
  assert.equal(
    stats,
    'Statistics for Last 1 hour:\n\nMetric: /hist/temp\n  Count: 3\n  Min: 2.00\n  Max: 9.00\n  Avg: 5.00\n' +
      '  Latest: 9.00\n\nMetric: /hist/none\n  No data points\n\n',
  );
  assert.ok(!stats.includes('=== JSON Data ==='));

  const csv = await call('get_metric_history', { metrics: ['/hist/temp'], timeRange: 'last 1 hour' });
  assert.ok(
    csv.startsWith(
      '\u2139\ufe0f  Auto-selected CSV format for large dataset\n' +
        '   (Estimated 14400 data points, CSV is 60-70% more compact than JSON)\n\nQuery Results\nTime Range: Last 1 hour\n',
    ),
    csv,
  );
  const lines = csv.split('\n=== CSV Data ===\n')[1].trimEnd().split('\n');
  assert.equal(lines[0], 'timestamp,/hist/temp');
  assert.deepEqual(lines.slice(1).map((l) => l.split(',')[1]), ['2', '4', '9']);

  const filtered = await call('get_metric_history', {
    metrics: ['/hist/temp'],
    timeRange: 'last 1 hour',
    outputFormat: 'json',
    filters: { expressions: ["metric('/hist/temp') > 3"] },
  });
  const doc = JSON.parse(filtered.split('\n=== JSON Data ===\n')[1]);
  assert.equal(doc.pagination.total, 2);
  assert.deepEqual(doc.rawData.Data, [[4, 9]]);
  assert.equal(doc.aggregation, null);

  const counted = await call('get_metric_history', {
    metrics: ['/hist/temp'],
    timeRange: 'last 1 hour',
    outputFormat: 'json',
    aggregation: 'count',
    interval: '1h',
  });
  assert.ok(counted.includes('\nAggregation: count every 1h\n\n'), counted);
  assert.deepEqual(JSON.parse(counted.split('\n=== JSON Data ===\n')[1]).rawData.Data, [[3]]);

  const compared = await call('compare_metric_periods', {
    metrics: ['/hist/temp'],
    current: 'last 2 minutes',
    reference: 'last 1 hour',
  });
  assert.ok(
    compared.startsWith(
      'Comparison: Last 2 minutes vs Last 1 hour\n\nComparison for /hist/temp:\n\n  Current: 9.00\n' +
        '  Reference: 5.00\n  Delta: +4.00\n  Change: +80.00%\n  Trend: increasing\n\n\n=== JSON Data ===\n',
    ),
    compared,
  );

  const refused = await client.callTool({
    name: 'get_metric_aggregations',
    arguments: { metrics: ['/hist/temp'], timeRange: 'last 3 years' },
  });
  assert.equal(refused.isError, true);
  assert.equal(
    refused.content[0].text,
    'failed to parse time range: unable to parse time expression: "last 3 years". Supported: last X ' +
      'minutes/hours/days/weeks/months, previous X hour/minute window, today, yesterday, this/last week/month/year',
  );
});

test('the shell lists the MCP server', { timeout: 120000 }, async () => {
  await client.close();
  client = null;
  server.kill('SIGTERM');
  await waitFor(() => server.exitCode !== null || server.signalCode !== null, 30000, 'server exit');
  const run = spawnSync('./vaxo', [], {
    cwd: app,
    env: { ...process.env, TMPDIR: app },
    input: 'servers\nquit\n',
    timeout: 100000,
  });
  const out = run.stdout.toString();
  assert.match(out, new RegExp(`MCP Server +Integration +Running +http://localhost:${mcpPort}/mcp`), out);
});
