// Helpers shared by the MCP end-to-end tests (and the browser tests, through webui/lib.mjs).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// Ports of this test file's own. No test picks a free port and hands the number over later: another
// test can be handed the same number in between, or an outgoing connection can take it. Every test
// program leases a block of ports outside the kernel's ephemeral range for as long as it runs and hands
// out ports from it only. The layout is tests/e2e/lib.sh's (port_lease), where it is described; change
// it there, here and in src/platform/testing/port.cpp together.
const leases = process.env.VAXO_TEST_PORT_LEASES || '/tmp/vaxo-test-ports';
const blockSize = 40;
let block = null; // { next, last, fd }
let leasing = null;

function portRange() {
  let low = 32768;
  let high = 60999;
  try {
    [low, high] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  } catch {
    // the usual Linux range
  }
  if (65535 - high >= 1000) return { first: high + 1, count: 65535 - high };
  return { first: 10000, count: low - 10000 };
}

// Node has no flock: the lease file's open description is handed to flock(1) as its descriptor 3, and the
// lock it takes stays with that description, open in this process until it ends.
async function leaseBlock() {
  const { first, count } = portRange();
  const blocks = Math.floor(count / blockSize);
  fs.mkdirSync(leases, { recursive: true });
  const end = Date.now() + 60000;
  for (;;) {
    const start = Math.floor(Math.random() * blocks);
    for (let i = 0; i < blocks; i++) {
      const base = first + ((start + i) % blocks) * blockSize;
      const fd = fs.openSync(path.join(leases, String(base)), 'a');
      const r = spawnSync('flock', ['-n', '3'], { stdio: ['ignore', 'ignore', 'inherit', fd] });
      if (r.status === 0) return { next: base, last: base + blockSize - 1, fd };
      fs.closeSync(fd);
    }
    if (Date.now() >= end) throw new Error(`no block of test ports came free in ${leases} within a minute`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

function listenable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// The next port of this file's block that nothing listens on (a program outside the tests may use one).
export async function testPort() {
  if (!block) block = await (leasing ??= leaseBlock());
  while (block.next <= block.last) {
    const port = block.next++;
    if (await listenable(port)) return port;
  }
  throw new Error(`the test's ports (up to ${block.last}) are used up`);
}

// The former name of testPort, for tests not yet moved to it.
export const freePort = testPort;

// Where a server's output goes: a file in the build's test log folder (VAXO_TEST_LOGS, else the temporary
// folder) named after the test file, `name` and how many came before it ("mcp.test.server-1.log").
// Returns a descriptor to hand a child as its standard output and error. When the test file fails, the
// end of every such file is printed with the failure.
const outputs = [];
export function serverOutput(name = 'server') {
  const dir = process.env.VAXO_TEST_LOGS || path.join(os.tmpdir(), 'vaxo-test-logs');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${path.basename(process.argv[1] ?? 'test', '.mjs')}.${name}-${outputs.length + 1}.log`);
  outputs.push(file);
  return fs.openSync(file, 'w');
}

process.on('exit', (code) => {
  if (code === 0) return;
  for (const file of outputs) {
    let text = '';
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch (e) {
      text = String(e);
    }
    const tail = text.split('\n').slice(-100).join('\n');
    fs.writeSync(2, `---- ${path.basename(file)}: last 100 lines (all of it: ${file})\n${tail}\n`);
  }
});

// Whether something accepts connections on 127.0.0.1:`port`.
export function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

// Polls `fn` until it returns a truthy value, for at most `limitMs`.
export async function waitFor(fn, limitMs = 30000, what = 'condition') {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}: ${last}`);
}
