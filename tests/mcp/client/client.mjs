// Starts corvane-mcp through the Model Context Protocol SDK's stdio client, connects (initialize, then the
// initialized notification) and checks the five tools and their input schemas.
// Usage: node client.mjs <path of corvane-mcp>. Exit 77 (skipped) when the SDK is not installed.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.error(`the MCP SDK is not installed: run "npm ci" in ${here} (scripts/test does)`);
  process.exit(process.env.CVX_REQUIRE_SERVERS === '1' ? 1 : 77);
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');

const program = process.argv[2];
// The transport passes only a few variables by default: give it the whole environment.
const transport = new StdioClientTransport({ command: program, args: [], env: { ...process.env }, stderr: 'inherit' });
const client = new Client({ name: 'corvane-test-client', version: '1.0.0' });

const timer = setTimeout(() => {
  console.error('no answer within 60 s');
  process.exit(1);
}, 60_000);

await client.connect(transport);
assert.deepEqual(client.getServerVersion(), { name: 'corvane-mcp', version: '0.1.0' });
assert.deepEqual(client.getServerCapabilities(), { tools: {} });

const connection = {
  connection_id: {
    type: 'string',
    description:
      'ID of a saved connection from the Corvane app (use list_connections to discover). Replaces host/port/database/username/password.',
  },
  host: { type: 'string', description: 'HFSQL server hostname or IP' },
  port: { type: 'integer', description: 'HFSQL server port (default: 4900)' },
  database: { type: 'string', description: 'HFSQL database name' },
  username: { type: 'string', description: 'Connection username' },
  password: { type: 'string', description: 'Connection password' },
  hfsqlPassword: { type: 'string', description: 'File encryption password (optional)' },
  basePath: { type: 'string', description: 'Path to .fic files directory (optional)' },
};
const targets = ['PostgreSQL', 'MySQL', 'MariaDB', 'SQL Server', 'Oracle'];
const expected = [
  ['list_connections', { type: 'object', properties: {} }],
  ['get_schema', { type: 'object', properties: connection }],
  ['analyze_complexity', { type: 'object', properties: connection }],
  [
    'migration_strategy',
    {
      type: 'object',
      properties: {
        ...connection,
        targetDb: { type: 'string', enum: targets, description: 'Preferred target DBMS (optional)' },
      },
    },
  ],
  [
    'generate_ddl',
    {
      type: 'object',
      required: ['targetDb'],
      properties: {
        ...connection,
        targetDb: { type: 'string', enum: targets, description: 'Target DBMS for DDL generation (required)' },
        tables: { type: 'string', description: 'Comma-separated table names to include (optional, defaults to all)' },
      },
    },
  ],
];

const { tools } = await client.listTools();
assert.deepEqual(
  tools.map((t) => t.name),
  expected.map(([name]) => name),
);
for (const [i, [name, schema]] of expected.entries()) {
  // The SDK's validation rebuilds the objects, so key order is checked by the program's own tests.
  assert.deepEqual(tools[i].inputSchema, schema, `input schema of ${name}`);
  assert.ok(tools[i].description.length > 0);
}

await client.close();
clearTimeout(timer);
console.log(`ok: ${tools.length} tools`);
