// Saved connections kept in memory, answering the connection routes of the test backend.

const taken = (name) => `Une connexion nommée « ${name} » existe déjà : choisissez un autre nom.`;

/**
 * Routes over a list of connections. A host named "injoignable" fails its test; ids listed
 * in `undeletable` refuse deletion like a connection still used by a model.
 */
export function connectionCatalogue() {
	const state = { items: [], next: 1, undeletable: new Set(), tables: {} };

	const find = (id) => state.items.find((c) => c.id === id);
	const listed = (c) => {
		const { password: _p, hfsql_password: _h, ...rest } = c;
		if (!rest.port) delete rest.port;
		return rest;
	};

	function add(fields) {
		const connection = {
			id: `conn-${state.next++}`,
			pool_max_idle: 5,
			pool_max_open: 10,
			pool_max_lifetime_sec: 300,
			timeout_sec: 5,
			created_at: '2026-01-05 10:00:00',
			updated_at: '2026-01-05 10:00:00',
			...fields
		};
		state.items.push(connection);
		return connection;
	}

	const routes = {
		'GET /api/connections': () => [
			200,
			[...state.items].sort((a, b) => a.name.localeCompare(b.name)).map(listed)
		],
		'POST /api/connections': (req) => {
			const body = JSON.parse(req.body || '{}');
			if (!body.name) return [400, { error: 'connection name is required' }];
			if (state.items.some((c) => c.name === body.name)) {
				return [409, { error: taken(body.name), code: 'NAME_ALREADY_USED' }];
			}
			return [201, listed(add(body))];
		},
		'PUT /api/connections/:id': (req) => {
			const current = find(req.params.id);
			if (!current) return [404, { error: 'connection not found' }];
			const body = JSON.parse(req.body || '{}');
			if (state.items.some((c) => c.name === body.name && c.id !== current.id)) {
				return [409, { error: taken(body.name), code: 'NAME_ALREADY_USED' }];
			}
			const { id: _ignored, password, ...fields } = body;
			Object.assign(current, fields);
			if (password) current.password = password;
			return [200, listed(current)];
		},
		'DELETE /api/connections/:id': (req) => {
			const current = find(req.params.id);
			if (!current) return [404, { error: 'connection not found' }];
			if (state.undeletable.has(current.id)) return [500, { error: 'failed to delete connection' }];
			state.items = state.items.filter((c) => c !== current);
			return [204];
		},
		'POST /api/connections/:id/test': (req) => {
			const current = find(req.params.id);
			if (!current) return [404, { error: 'connection not found' }];
			if (current.host === 'injoignable') {
				return [200, { success: false, error: 'dial tcp 10.0.0.9:5432: connect: connection refused' }];
			}
			return [200, { success: true }];
		},
		'GET /api/connections/:id/table-schema': (req) => {
			const table = new URLSearchParams(req.query).get('table');
			const found = state.tables[table ?? ''];
			if (!found) return [404, { code: 'table_not_found', error: 'table does not exist' }];
			return [200, found.schema];
		},
		'GET /api/connections/:id/table-preview': (req) => {
			const query = new URLSearchParams(req.query);
			const found = state.tables[query.get('table') ?? ''];
			if (!found) return [404, { code: 'table_not_found', error: 'table does not exist' }];
			const limit = Number(query.get('limit')) || 5;
			let rows = found.preview.rows;
			const column = query.get('filter_column');
			if (column) rows = rows.filter((r) => r.cells?.[column]?.raw === query.get('filter_value'));
			rows = rows.slice(0, limit);
			return [200, { ...found.preview, rows, count: rows.length }];
		}
	};

	return {
		routes,
		add,
		reset() {
			state.items = [];
			state.next = 1;
			state.undeletable.clear();
		},
		get items() {
			return state.items;
		},
		refuseDeletion: (id) => state.undeletable.add(id),
		setTable: (name, schema, preview) => (state.tables[name] = { schema, preview })
	};
}
