// Drives `vesk mcp` with the official MCP TypeScript SDK client over stdio:
// the handshake, the tool list, every tool, messages taken once acknowledged,
// calls aborted or timed out by the client, calls served while a read waits,
// malformed input and the end of standard input.
//
//   node sdk_test.mjs <path of the built vesk>
//
// Run by CTest from <build>/mcp-sdk, where `npm ci` installed the pinned SDK
// of package-lock.json.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const vesk = process.argv[2];
assert.ok(vesk, 'give the path of the built vesk');

const home = mkdtempSync(join(tmpdir(), 'vesk-mcp-'));
const env = { ...process.env, HOME: home, TROV_HOME: join(home, 'trov'), NO_COLOR: '1' };
for (const name of ['XDG_DATA_HOME', 'VESK_REDIS_URL', 'VESK_REDIS_PASSWORD', 'TROV_TRACE'])
  delete env[name];

const clients = [];
const children = [];
after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  for (const p of children) p.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
});

async function server(id) {
  const args = id ? ['mcp', '--id', id] : ['mcp'];
  const transport = new StdioClientTransport({ command: vesk, args, env, stderr: 'inherit' });
  const client = new Client({ name: 'vesk-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  clients.push(client);
  return { client, transport };
}

const call = (client, name, args = {}) => client.callTool({ name, arguments: args });
const text = (result) => result.content.map((c) => c.text).join('\n');

async function eventually(check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) assert.fail('the condition did not come true in time');
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('handshake: server info, tools capability, a ping', async () => {
  const { client } = await server('hs');
  assert.equal(client.getServerVersion().name, 'vesk');
  assert.ok(client.getServerCapabilities().tools);
  assert.ok(client.getInstructions().includes('send_message'));
  assert.deepEqual(await client.ping(), {});
});

test('the tool list: every tool with input and output schemas and a description', async () => {
  const { client } = await server('tl');
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(),
    ['cancel_alarm', 'list_agents', 'list_alarms', 'read_messages', 'send_message', 'set_alarm']);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object', t.name);
    assert.equal(t.outputSchema.type, 'object', t.name);
    assert.ok(t.description.length > 60, t.name);
  }
  const send = tools.find((t) => t.name === 'send_message');
  assert.deepEqual(send.inputSchema.required, ['to', 'body']);
});

const send = (to, body, from = 'dan') => execFileSync(vesk, ['send', to, '--from', from, body], { env, stdio: 'pipe' });

test('a message sent by one server is read by another until acknowledged, and never again', async () => {
  const alice = await server('alice');
  const bob = await server('bob');
  const sent = await call(alice.client, 'send_message', { to: 'bob', body: 'hello bob' });
  assert.ok(!sent.isError, text(sent));
  assert.equal(sent.structuredContent.outcome, 'spooled');
  assert.match(sent.structuredContent.message_id, /^[0-9a-f]{32}$/);

  const read = await call(bob.client, 'read_messages');
  assert.ok(!read.isError, text(read));
  assert.equal(read.structuredContent.messages.length, 1);
  const m = read.structuredContent.messages[0];
  assert.equal(m.id, sent.structuredContent.message_id);
  assert.equal(m.type, 'msg');
  assert.equal(m.from, 'alice');
  assert.equal(m.body, 'hello bob');
  assert.ok(text(read).includes('hello bob'));
  assert.ok(text(read).includes(read.structuredContent.cursor));

  const acked = await call(bob.client, 'read_messages', { ack: read.structuredContent.cursor });
  assert.equal(acked.structuredContent.acknowledged, 1);
  assert.deepEqual(acked.structuredContent.messages, []);
  assert.deepEqual((await call(bob.client, 'read_messages')).structuredContent.messages, []);
  // Another server of the same id finds nothing either.
  const bob2 = await server('bob');
  assert.deepEqual((await call(bob2.client, 'read_messages')).structuredContent.messages, []);
});

test('a message sent by vesk send is read through the tool; a waiting read returns when it arrives', async () => {
  const carol = await server('carol');
  send('carol', 'first');
  const first = await call(carol.client, 'read_messages');
  assert.deepEqual(first.structuredContent.messages.map((m) => [m.from, m.body]), [['dan', 'first']]);

  const waiting = call(carol.client, 'read_messages', { wait_seconds: 60, ack: first.structuredContent.cursor });
  setTimeout(() => send('carol', 'second'), 500);
  const second = await waiting;
  assert.deepEqual(second.structuredContent.messages.map((m) => m.body), ['second']);
});

test('a read aborted by its signal or ended by its timeout loses nothing', async () => {
  const { client } = await server('kim');
  const read = (args, options) => client.callTool({ name: 'read_messages', arguments: args }, undefined, options);
  const controller = new AbortController();
  const aborted = read({ wait_seconds: 120 }, { signal: controller.signal });
  setTimeout(() => controller.abort(new Error('the host gave up')), 300);
  await assert.rejects(aborted);
  send('kim', 'after the abort');
  assert.deepEqual((await read({})).structuredContent.messages.map((m) => m.body), ['after the abort']);

  const { client: other } = await server('lee');
  await assert.rejects(other.callTool({ name: 'read_messages', arguments: { wait_seconds: 120 } }, undefined,
    { timeout: 1000 }), (e) => e.code === -32001);
  send('lee', 'after the timeout');
  const next = await other.callTool({ name: 'read_messages', arguments: {} });
  assert.deepEqual(next.structuredContent.messages.map((m) => m.body), ['after the timeout']);
});

test('a ping and another call return while a read waits', async () => {
  const { client } = await server('max');
  let done = false;
  const waiting = call(client, 'read_messages', { wait_seconds: 120 }).then((r) => { done = true; return r; });
  assert.deepEqual(await client.ping(), {});
  const [alarms, agents] = await Promise.all([call(client, 'list_alarms'), call(client, 'list_agents')]);
  assert.deepEqual(alarms.structuredContent.alarms, []);
  assert.ok(Array.isArray(agents.structuredContent.agents));
  assert.equal(done, false);
  send('max', 'ends the wait');
  assert.deepEqual((await waiting).structuredContent.messages.map((m) => m.body), ['ends the wait']);
});

test('list_agents shows a running listener; it gets messages delivered and keeps them from read_messages', async () => {
  const listener = spawn(vesk, ['poll', 'erin', 'msg', '--format', 'jsonl'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(listener);
  let out = '';
  listener.stdout.on('data', (d) => { out += d; });
  const { client } = await server('frank');
  await eventually(async () => {
    const r = await call(client, 'list_agents');
    return r.structuredContent.agents.some((a) => a.id === 'erin' && a.live);
  });
  const sent = await call(client, 'send_message', { to: 'erin', body: 'to the listener' });
  assert.equal(sent.structuredContent.outcome, 'delivered', text(sent));

  const erin = await server('erin');
  const read = await call(erin.client, 'read_messages');
  assert.equal(read.structuredContent.listener_running, true);
  assert.deepEqual(read.structuredContent.messages, []);
  assert.match(text(read), /listener/);
  await eventually(async () => out.includes('to the listener'));
});

test('alarms: set, listed, cancelled', async () => {
  const { client } = await server('gina');
  const set = await call(client, 'set_alarm', { in: '10m', message: 'stretch' });
  assert.ok(!set.isError, text(set));
  const epoch = set.structuredContent.target_epoch;
  const at = await call(client, 'set_alarm', { at_epoch: epoch + 60, message: 'later' });
  assert.ok(!at.isError, text(at));

  const listed = await call(client, 'list_alarms');
  assert.deepEqual(listed.structuredContent.alarms.map((a) => [a.target_epoch, a.message]),
    [[epoch, 'stretch'], [epoch + 60, 'later']]);
  const cancelled = await call(client, 'cancel_alarm', { epoch, message: 'stretch' });
  assert.equal(cancelled.structuredContent.cancelled, 1);
  assert.equal((await call(client, 'list_alarms')).structuredContent.alarms.length, 1);
  const none = await call(client, 'cancel_alarm', { epoch });
  assert.equal(none.isError, true);
  assert.match(text(none), /no pending alarm/);

  // Without a listener, a due alarm comes back through read_messages.
  await call(client, 'set_alarm', { at_epoch: Math.floor(Date.now() / 1000) - 5, message: 'due now' });
  const fired = await call(client, 'read_messages');
  assert.deepEqual(fired.structuredContent.messages.map((m) => [m.type, m.from, m.body]), [['alarm', 'gina', 'due now']]);
});

test('bad arguments and malformed lines get errors, and the server goes on', async () => {
  const { client, transport } = await server('hank');
  const bad = [
    ['send_message', { to: 'a/b', body: 'x' }, /invalid listener id/],
    ['send_message', { to: 'bob' }, /'body' is required/],
    ['set_alarm', { message: 'no time' }, /exactly one/],
    ['set_alarm', { in: 'later', message: 'x' }, /in/],
    ['read_messages', { max: 0 }, /'max' must be from 1/],
    ['cancel_alarm', { epoch: 'soon' }, /whole number/],
  ];
  for (const [name, args, says] of bad) {
    const r = await call(client, name, args);
    assert.equal(r.isError, true, name);
    assert.match(text(r), says, name);
  }
  await assert.rejects(call(client, 'no_such_tool'), (e) => e.code === -32602);

  // Lines no client would send, written straight to the server's input.
  const errors = [];
  transport.onerror = (e) => errors.push(e);
  transport._process.stdin.write('this is not JSON\n{"jsonrpc":"2.0","id":{"x":1},"method":"ping"}\n\n');
  assert.deepEqual(await client.ping(), {});
  assert.ok(!(await call(client, 'list_agents')).isError);
});

test('the server ends with status 0 when its standard input closes', async () => {
  const p = spawn(vesk, ['mcp', '--id', 'ivy'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  const code = new Promise((resolve) => p.on('exit', (c) => resolve(c)));
  p.stdin.end('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",' +
    '"capabilities":{},"clientInfo":{"name":"raw","version":"1"}}}\n');
  assert.equal(await code, 0);
  const lines = out.trim().split('\n');
  assert.equal(lines.length, 1);
  assert.equal(JSON.parse(lines[0]).result.protocolVersion, '2025-06-18');
});
