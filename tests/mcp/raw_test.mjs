// Drives `vesk mcp` with raw JSON-RPC lines, as a host that gives up would:
// requests that wait while others are answered, cancellations, answers never
// acknowledged, a server killed between an answer and its acknowledgement,
// batches, and the end of standard input.
//
//   node raw_test.mjs <path of the built vesk>
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const vesk = process.argv[2];
assert.ok(vesk, 'give the path of the built vesk');

const home = mkdtempSync(join(tmpdir(), 'vesk-mcp-raw-'));
const env = { ...process.env, HOME: home, TROV_HOME: join(home, 'trov'), NO_COLOR: '1' };
for (const name of ['XDG_DATA_HOME', 'VESK_REDIS_URL', 'VESK_REDIS_PASSWORD', 'TROV_TRACE'])
  delete env[name];

const servers = [];
after(() => {
  for (const s of servers) s.proc.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
});

const send = (to, body) => execFileSync(vesk, ['send', to, '--from', 'raw', body], { env, stdio: 'pipe' });

// A server and the lines it wrote, each parsed; `next` waits for one that matches.
class Server {
  constructor(id) {
    this.proc = spawn(vesk, ['mcp', '--id', id], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    this.nextId = 1;
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
    let buffer = '';
    this.proc.stdout.on('data', (d) => {
      buffer += d;
      for (let at; (at = buffer.indexOf('\n')) >= 0;) {
        this.lines.push(JSON.parse(buffer.slice(0, at)));
        buffer = buffer.slice(at + 1);
        this.waiters = this.waiters.filter((w) => !w());
      }
    });
    servers.push(this);
  }
  write(message) { this.proc.stdin.write(JSON.stringify(message) + '\n'); }
  // The promise of a line never awaited (a cancelled request's answer) may
  // reject unobserved, and its timer keeps nothing alive.
  next(match, ms = 60000) {
    const line = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no such line in time')), ms);
      timer.unref();
      const check = () => {
        const found = this.lines.find(match);
        if (!found) return false;
        clearTimeout(timer);
        resolve(found);
        return true;
      };
      if (!check()) this.waiters.push(check);
    });
    line.catch(() => {});
    return line;
  }
  // Writes a request; its response, when it comes.
  request(method, params = {}) {
    const id = this.nextId++;
    this.write({ jsonrpc: '2.0', id, method, params });
    return { id, response: this.next((l) => l.id === id) };
  }
  async init(version = '2025-06-18') {
    const r = await this.request('initialize', { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } }).response;
    this.write({ jsonrpc: '2.0', method: 'notifications/initialized' });
    return r.result.protocolVersion;
  }
  call(name, args = {}, meta) {
    return this.request('tools/call', meta ? { name, arguments: args, _meta: meta } : { name, arguments: args });
  }
  async read(args = {}) { return (await this.call('read_messages', args).response).result.structuredContent; }
}

test('a cancelled read is never answered and takes nothing', async () => {
  const s = new Server('can');
  await s.init();
  const waiting = s.call('read_messages', { wait_seconds: 60 });
  s.write({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: waiting.id, reason: 'gave up' } });
  await s.request('ping').response;  // handled after the cancellation
  send('can', 'after the cancel');
  const next = await s.read({ wait_seconds: 60 });
  assert.deepEqual(next.messages.map((m) => m.body), ['after the cancel']);
  await s.request('ping').response;
  assert.equal(s.lines.filter((l) => l.id === waiting.id).length, 0, 'the cancelled read was answered');
});

test('an answer whose cancellation crossed it hands nothing out: its messages are no repeats', async () => {
  const s = new Server('crossed');
  await s.init();
  send('crossed', 'answered, then cancelled');
  const read = s.call('read_messages');
  const answered = (await read.response).result.structuredContent;
  assert.deepEqual(answered.messages.map((m) => m.body), ['answered, then cancelled']);
  // The host gave up on the call as the answer came: it drops the answer unread.
  s.write({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: read.id, reason: 'timed out' } });
  await s.request('ping').response;  // handled after the cancellation
  const next = await s.read();
  assert.deepEqual(next.messages.map((m) => [m.body, m.repeat]), [['answered, then cancelled', undefined]]);
  assert.equal((await s.read()).messages[0].repeat, true);
});

test('a ping and other calls are answered while a read waits; a waiting read reports progress', async () => {
  const s = new Server('busy');
  await s.init();
  const waiting = s.call('read_messages', { wait_seconds: 120 }, { progressToken: 'tok' });
  assert.deepEqual((await s.request('ping').response).result, {});
  const alarms = await s.call('list_alarms').response;
  assert.deepEqual(alarms.result.structuredContent.alarms, []);
  const progress = await s.next((l) => l.method === 'notifications/progress');
  assert.equal(progress.params.progressToken, 'tok');
  assert.equal(progress.params.total, 120);
  assert.equal(s.lines.filter((l) => l.id === waiting.id).length, 0);
  send('busy', 'ends the wait');
  const r = (await waiting.response).result.structuredContent;
  assert.deepEqual(r.messages.map((m) => m.body), ['ends the wait']);
});

test('a message comes again under its id until acknowledged, and never after', async () => {
  const s = new Server('ack');
  await s.init();
  send('ack', 'first');
  const one = await s.read();
  assert.equal(one.messages.length, 1);
  const again = await s.read();
  assert.deepEqual(again.messages.map((m) => [m.id, m.body, m.repeat]), [[one.messages[0].id, 'first', true]]);
  const acked = await s.read({ ack: again.cursor });
  assert.equal(acked.acknowledged, 1);
  assert.deepEqual(acked.messages, []);
  assert.deepEqual((await s.read()).messages, []);

  // Killed between the answer and its acknowledgement: the next server hands
  // it out again, as a repeat, and the dead server's cursor takes it there,
  // once; the newer cursor of the same message then takes nothing.
  send('ack', 'second');
  const handed = await s.read();
  assert.deepEqual(handed.messages.map((m) => m.body), ['second']);
  s.proc.kill('SIGKILL');
  await s.exited;
  const t = new Server('ack');
  await t.init();
  const back = await t.read();
  assert.deepEqual(back.messages.map((m) => [m.id, m.body, m.repeat]), [[handed.messages[0].id, 'second', true]]);
  assert.equal((await t.read({ ack: handed.cursor })).acknowledged, 1);
  assert.equal((await t.read({ ack: back.cursor })).acknowledged, 0);
  assert.deepEqual((await t.read()).messages, []);

  // A server per call, as command-line inspectors start one: each one's
  // cursor is taken by the next.
  send('ack', 'third');
  const u = new Server('ack');
  const once = await u.read();
  u.proc.stdin.end();
  assert.equal(await u.exited, 0);
  const v = new Server('ack');
  const after = await v.read({ ack: once.cursor });
  assert.equal(after.acknowledged, 1);
  assert.deepEqual(after.messages, []);
});

test('batches are answered as one array in a 2025-03-26 session and refused in a newer one', async () => {
  const batch = (first) => [
    { jsonrpc: '2.0', id: first, method: 'ping' },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    { jsonrpc: '2.0', id: first + 1, method: 'tools/call', params: { name: 'read_messages', arguments: { wait_seconds: 1 } } },
  ];
  const old = new Server('batch');
  assert.equal(await old.init('2025-03-26'), '2025-03-26');
  old.proc.stdin.write(JSON.stringify(batch(100)) + '\n');
  const answers = await old.next((l) => Array.isArray(l));
  assert.deepEqual(answers.map((a) => a.id).sort(), [100, 101]);
  assert.ok(answers.every((a) => a.result));

  const current = new Server('batch2');
  await current.init('2025-06-18');
  current.proc.stdin.write(JSON.stringify(batch(200)) + '\n');
  const refused = await current.next((l) => l.error);
  assert.equal(refused.error.code, -32600);
  assert.equal(refused.id, null);
});

test('standard input closing ends the server: waits are cancelled, other calls answered', async () => {
  const s = new Server('eof');
  await s.init();
  const waiting = s.call('read_messages', { wait_seconds: 300 });
  const sending = s.call('send_message', { to: 'eof-peer', body: 'sent at the end' });
  s.proc.stdin.end();
  assert.equal(await s.exited, 0);
  assert.equal((await sending.response).result.structuredContent.outcome, 'spooled');
  assert.equal(s.lines.filter((l) => l.id === waiting.id).length, 0);
});
