// Drives `vesk mcp` with the official MCP TypeScript SDK's v2 client over
// stdio, in the revision that needs no session (2026-07-28: server/discover,
// the protocol version in each request's _meta, results with resultType) and
// in its default mode (initialize with 2025-11-25): in each, the tool list, a
// send, a read and its acknowledgement; and a cursor of one era taken in the
// other.
//
//   node v2_test.mjs <path of the built vesk>
//
// Run by CTest from <build>/mcp-sdk, where `npm ci` installed the pinned
// client of package-lock.json.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

const vesk = process.argv[2];
assert.ok(vesk, 'give the path of the built vesk');

const home = mkdtempSync(join(tmpdir(), 'vesk-mcp-v2-'));
const env = { ...process.env, HOME: home, TROV_HOME: join(home, 'trov'), NO_COLOR: '1' };
for (const name of ['XDG_DATA_HOME', 'VESK_REDIS_URL', 'VESK_REDIS_PASSWORD', 'TROV_TRACE'])
  delete env[name];

const clients = [];
after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  rmSync(home, { recursive: true, force: true });
});

const modes = {
  '2026-07-28': { versionNegotiation: { mode: { pin: '2026-07-28' } } },
  auto: { versionNegotiation: { mode: 'auto' } },
  default: {},
};

async function server(id, mode) {
  const transport = new StdioClientTransport({ command: vesk, args: ['mcp', '--id', id], env, stderr: 'inherit' });
  const client = new Client({ name: 'vesk-v2-test', version: '1.0.0' }, modes[mode]);
  await client.connect(transport);
  clients.push(client);
  return client;
}

const call = (client, name, args = {}) => client.callTool({ name, arguments: args });

for (const [mode, version] of [['2026-07-28', '2026-07-28'], ['auto', '2026-07-28'], ['default', '2025-11-25']]) {
  test(`${mode} mode: ${version}, the tools, a send, a read and its acknowledgement`, async () => {
    const id = `v2-${mode}`;
    const client = await server(id, mode);
    assert.equal(client.getNegotiatedProtocolVersion(), version);
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(),
      ['cancel_alarm', 'list_agents', 'list_alarms', 'read_messages', 'send_message', 'set_alarm']);

    const sent = await call(client, 'send_message', { to: id, body: `to myself in ${mode} mode` });
    assert.equal(sent.isError, undefined, JSON.stringify(sent));
    assert.equal(sent.structuredContent.outcome, 'spooled');
    const read = await call(client, 'read_messages');
    assert.deepEqual(read.structuredContent.messages.map((m) => [m.id, m.body]),
      [[sent.structuredContent.message_id, `to myself in ${mode} mode`]]);
    assert.ok(read.content[0].text.startsWith(`cursor ${read.structuredContent.cursor}\n`));
    const acked = await call(client, 'read_messages', { ack: read.structuredContent.cursor });
    assert.equal(acked.structuredContent.acknowledged, 1);
    assert.deepEqual(acked.structuredContent.messages, []);

    const agents = await call(client, 'list_agents');
    assert.ok(agents.structuredContent.agents.some((a) => a.id === id && a.kind === 'mcp' && a.live));
  });
}

test('a cursor handed out in one era is taken by a server of the other', async () => {
  const modern = await server('v2-both', '2026-07-28');
  await call(modern, 'send_message', { to: 'v2-both', body: 'across eras' });
  const read = await call(modern, 'read_messages');
  assert.equal(read.structuredContent.messages.length, 1);
  const legacy = await server('v2-both', 'default');
  const again = await call(legacy, 'read_messages', { ack: read.structuredContent.cursor });
  assert.equal(again.structuredContent.acknowledged, 1);
  assert.deepEqual(again.structuredContent.messages, []);
});
