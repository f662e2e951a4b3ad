// Transfer models kept in memory, with the routes the models pages call: source tables,
// destination namespaces, the destination check, the launch and the schema listing.

const takenModel = (name) => `Un modèle nommé « ${name} » existe déjà : choisissez un autre nom.`;

export function modelCatalogue() {
	const state = {
		items: [],
		next: 1,
		tables: {},
		namespaces: {},
		schemas: {},
		expiresInMs: 10 * 60 * 1000,
		launchFailure: null,
		busy: new Set(),
		checks: 0
	};
	const find = (id) => state.items.find((m) => m.id === id);

	function add(fields) {
		const model = {
			id: `model-${state.next++}`,
			version: 1,
			batch_size: 1000,
			max_concurrency: 4,
			tables: [],
			destination_namespace: { mode: 'default', create_policy: 'require_existing', origin: 'user' },
			active_schema_id: null,
			created_at: '2026-02-01T09:00:00Z',
			updated_at: '2026-02-03T10:30:00Z',
			...fields
		};
		state.items.push(model);
		return model;
	}

	const routes = {
		'GET /api/models': () => [200, state.items],
		'POST /api/models': (req) => {
			const body = JSON.parse(req.body || '{}');
			if (state.items.some((m) => m.name === body.name)) {
				return [409, { error: takenModel(body.name), code: 'NAME_ALREADY_USED' }];
			}
			return [201, add(body)];
		},
		'DELETE /api/models/:id': (req) => {
			if (!find(req.params.id)) return [404, { error: 'model not found' }];
			if (state.busy.has(req.params.id)) {
				return [
					409,
					{ error: 'Ce modèle a des transferts en cours : attendez leur fin avant de le supprimer.', code: 'MODEL_HAS_ACTIVE_JOBS' }
				];
			}
			state.items = state.items.filter((m) => m.id !== req.params.id);
			return [204];
		},
		'POST /api/models/:id/duplicate': (req) => {
			const model = find(req.params.id);
			if (!model) return [404, { error: 'model not found' }];
			const { id: _id, ...rest } = model;
			return [201, add({ ...rest, name: `${model.name} (copie)` })];
		},
		'GET /api/connections/:id/tables': (req) => {
			const tables = state.tables[req.params.id];
			if (tables === 'hfsql-remote') {
				return [
					422,
					{ error: 'Le catalogue HFSQL distant ne peut pas être listé.', code: 'HFSQL_REMOTE_CATALOG_UNAVAILABLE' }
				];
			}
			return [200, { tables: tables ?? [] }];
		},
		'GET /api/connections/:id/namespaces': (req) => [
			200,
			{ data: state.namespaces[req.params.id] ?? { items: [], capabilities: { can_create: false } } }
		],
		'POST /api/models/:id/destination-preflight': (req) => {
			const model = find(req.params.id);
			if (!model) return [404, { error: 'model not found', code: 'MODEL_NOT_FOUND' }];
			state.checks++;
			return [
				200,
				{
					data: {
						destination: { dialect: 'postgresql', database: 'entrepot', namespace: 'public', selection_mode: 'default', create_policy: 'require_existing' },
						model_version: model.version,
						expires_at: new Date(Date.now() + state.expiresInMs).toISOString(),
						warnings: ['La table clients sera remplacée.'],
						collisions: [{ catalog: 'entrepot', namespace: 'public', name: 'clients', exists: true, mode: 'replace', collision: 'none' }],
						permissions: [
							{ operation: 'CREATE', status: 'allowed', catalog: 'entrepot', namespace: 'public', object: 'clients' },
							{ operation: 'INSERT', status: 'unknown', catalog: 'entrepot', namespace: 'public', object: 'clients' }
						],
						preflight_token: `token-${state.checks}`,
						plan_hash: `hash-${state.checks}`
					}
				}
			];
		},
		'POST /api/jobs': (req) => {
			if (state.launchFailure) return state.launchFailure;
			const body = JSON.parse(req.body || '{}');
			return [
				202,
				{ id: 'job-new', model_id: body.model_id, status: 'pending', triggered_by: 'manual', started_at: new Date().toISOString() }
			];
		},
		'GET /api/transfer-schemas': (req) => {
			const modelId = new URLSearchParams(req.query).get('model_id');
			return [200, state.schemas[modelId] ?? []];
		}
	};

	return {
		routes,
		add,
		state,
		reset() {
			Object.assign(state, {
				items: [],
				next: 1,
				tables: {},
				namespaces: {},
				schemas: {},
				expiresInMs: 10 * 60 * 1000,
				launchFailure: null,
				busy: new Set(),
				checks: 0
			});
		},
		get items() {
			return state.items;
		}
	};
}
