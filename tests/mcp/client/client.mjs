// Starts corvane-mcp through the Model Context Protocol SDK's stdio client, connects (initialize, then the
// initialized notification), checks the five tools and their input schemas, and calls each tool on a
// stand-in HFSQL database.
// Usage: node client.mjs <path of corvane-mcp>. Exit 77 (skipped) when the SDK is not installed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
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
// A stand-in HFSQL database, and a data folder without saved connections.
const root = mkdtempSync(join(tmpdir(), 'corvane-client-'));
const fixture = join(root, 'hfsql.sqlite');
execFileSync('sqlite3', [
  fixture,
  "CREATE TABLE CLIENT(IDClient INTEGER PRIMARY KEY, Nom 'Texte(50)', Actif 'Entier sur 8 octets');" +
    "INSERT INTO CLIENT VALUES (10, 'Dupont', 1), (11, 'Durand', 0);" +
    'CREATE TABLE COMMANDE(IDCommande INTEGER, IDClient INTEGER); INSERT INTO COMMANDE VALUES (20, 10);' +
    "CREATE TABLE VIDE(Montant 'Monétaire', Jour 'Date');" +
    "CREATE VIEW __Files AS SELECT name FROM sqlite_master WHERE type = 'table';",
]);
// The transport passes only a few variables by default: give it the whole environment.
const env = { ...process.env, XDG_CONFIG_HOME: root };
const transport = new StdioClientTransport({ command: program, args: [], env, stderr: 'inherit' });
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
  port: { type: 'integer', description: 'HFSQL server port (default: 4900)', default: 4900, minimum: 1, maximum: 65535 },
  database: { type: 'string', description: 'HFSQL database name' },
  username: { type: 'string', description: 'Connection username' },
  password: { type: 'string', description: 'Connection password' },
  hfsqlPassword: { type: 'string', description: 'File encryption password (optional)' },
  basePath: { type: 'string', description: 'Path to .fic files directory (optional)' },
};
// A saved connection, or the server's values.
const anyOf = [{ required: ['connection_id'] }, { required: ['host', 'database', 'username', 'password'] }];
const targets = ['PostgreSQL', 'MySQL', 'MariaDB', 'SQL Server', 'Oracle'];
const expected = [
  ['list_connections', { type: 'object', properties: {} }],
  ['get_schema', { type: 'object', properties: connection, anyOf }],
  ['analyze_complexity', { type: 'object', properties: connection, anyOf }],
  [
    'migration_strategy',
    {
      type: 'object',
      properties: {
        ...connection,
        targetDb: { type: 'string', enum: targets, description: 'Preferred target DBMS (optional)' },
      },
      anyOf,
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
      anyOf,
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

// Each tool answers one text holding a JSON document.
async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1, `content of ${name}`);
  assert.equal(result.content[0].type, 'text');
  return { isError: result.isError === true, doc: JSON.parse(result.content[0].text) };
}
const hfsql = { host: 'localhost', port: 4900, database: fixture, username: 'admin', password: 'pw' };

const saved = await call('list_connections', {});
assert.equal(saved.isError, true, 'no store in the data folder');
assert.equal(saved.doc.code, 'INTERNAL_ERROR');

// The host's liveness check.
assert.deepEqual(await client.ping(), {});

// Declared types, nullability and keys stand: a 0/1 column declared on 8 bytes, an empty table.
const schema = await call('get_schema', hfsql);
assert.equal(schema.isError, false, JSON.stringify(schema.doc));
assert.deepEqual(
  schema.doc.tables.map((t) => t.name),
  ['CLIENT', 'COMMANDE', 'VIDE'],
);
const facts = (table) =>
  schema.doc.tables
    .find((t) => t.name === table)
    .columns.map((c) => [c.name, c.type, c.nullable, c.isPrimaryKey]);
assert.deepEqual(facts('CLIENT'), [
  ['IDClient', 'Entier', false, true],
  ['Nom', 'Chaîne', true, false],
  ['Actif', 'Entier sur 8 octets', true, false],
]);
assert.deepEqual(facts('VIDE'), [
  ['Montant', 'Monétaire', true, false],
  ['Jour', 'Date', true, false],
]);

const complexity = await call('analyze_complexity', hfsql);
assert.equal(complexity.isError, false, JSON.stringify(complexity.doc));
assert.deepEqual(
  complexity.doc.tables.map((t) => t.name),
  ['CLIENT', 'COMMANDE', 'VIDE'],
);
assert.equal(complexity.doc.globalScore, 'complex');

const strategy = await call('migration_strategy', { ...hfsql, targetDb: 'PostgreSQL' });
assert.equal(strategy.isError, false, JSON.stringify(strategy.doc));
assert.deepEqual(strategy.doc.migrationOrder, ['CLIENT', 'VIDE', 'COMMANDE']);
assert.deepEqual(strategy.doc.circularDependencies, []);
assert.deepEqual(
  strategy.doc.targetRecommendation.ranked.map((r) => r.target),
  targets,
);

const ddl = await call('generate_ddl', { ...hfsql, targetDb: 'MySQL', tables: 'client' });
assert.equal(ddl.isError, false, JSON.stringify(ddl.doc));
assert.deepEqual(ddl.doc, {
  targetDb: 'MySQL',
  statements: [
    {
      table: 'CLIENT',
      sql: 'CREATE TABLE `CLIENT` (\n  `IDClient` INT NOT NULL PRIMARY KEY,\n  `Nom` VARCHAR(255),\n  `Actif` BIGINT\n);',
    },
  ],
  summary: '1 tables, DDL généré pour MySQL',
});

// A validation failure is a result marked isError, not a protocol error.
const invalid = await call('generate_ddl', hfsql);
assert.equal(invalid.isError, true);
assert.deepEqual(invalid.doc, {
  code: 'VALIDATION_ERROR',
  message: 'missing required parameter: targetDb',
  retryable: false,
  details: null,
});

await client.close();
clearTimeout(timer);
rmSync(root, { recursive: true, force: true });
console.log(`ok: ${tools.length} tools`);
