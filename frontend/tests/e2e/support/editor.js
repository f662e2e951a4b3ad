// The model editor's routes over a models catalogue: one model, its save, its history and
// its transfer schemas (the active one cannot be deleted).

const takenSchema = (name) => `Un schéma nommé « ${name} » existe déjà pour ce modèle.`;

export function editorRoutes(models) {
	const state = models.state;
	state.history ??= {};
	state.schemaNext ??= 1;
	const find = (id) => state.items.find((m) => m.id === id);
	const listed = (m) => {
		const tables = (m.tables ?? []).map(({ hfsql_password: _p, ...t }) => t);
		return { ...m, tables };
	};

	return {
		'GET /api/models/:id': (req) => {
			const model = find(req.params.id);
			return model ? [200, listed(model)] : [404, { error: 'model not found', code: 'MODEL_NOT_FOUND' }];
		},
		'PUT /api/models/:id': (req) => {
			const model = find(req.params.id);
			if (!model) return [404, { error: 'model not found' }];
			Object.assign(model, JSON.parse(req.body || '{}'), { version: (model.version ?? 1) + 1 });
			return [200, listed(model)];
		},
		'GET /api/models/:id/history': (req) => {
			const query = new URLSearchParams(req.query);
			const page = Number(query.get('page')) || 1;
			const size = Number(query.get('pageSize')) || 20;
			const all = state.history[req.params.id] ?? [];
			return [200, { jobs: all.slice((page - 1) * size, page * size), total: all.length, page, page_size: size }];
		},
		'PUT /api/models/:id/active-schema': (req) => {
			const model = find(req.params.id);
			if (!model) return [404, { error: 'model not found' }];
			model.active_schema_id = JSON.parse(req.body || '{}').schema_id ?? null;
			return [204];
		},
		'POST /api/transfer-schemas': (req) => {
			const body = JSON.parse(req.body || '{}');
			const list = (state.schemas[body.model_id] ??= []);
			if (list.some((s) => s.name === body.name)) return [409, { error: takenSchema(body.name), code: 'NAME_ALREADY_USED' }];
			const schema = {
				id: `schema-${state.schemaNext++}`,
				index_hints: [],
				created_at: '2026-03-02T08:15:00Z',
				updated_at: '2026-03-02T08:15:00Z',
				...body
			};
			list.unshift(schema);
			return [201, schema];
		},
		'POST /api/models/:id/analyze-types': () => [200, state.typeAnalysis ?? { columns: [] }],
		'POST /api/models/:id/preflight-runs': () => {
			state.runPolls = 0;
			return [202, { id: 'run-1', status: 'running', progress: { phase: 'source_schema', table: 'clients', tables_done: 0, tables_total: 2, step_elapsed_ms: 400 } }];
		},
		'GET /api/models/:id/preflight-runs/:run': () => {
			state.runPolls = (state.runPolls ?? 0) + 1;
			if (state.runPolls < 2) {
				return [200, { id: 'run-1', status: 'running', progress: { phase: 'source_count', table: 'commandes', tables_done: 1, tables_total: 2, step_elapsed_ms: 1200 } }];
			}
			return [200, { id: 'run-1', status: 'completed', report: state.preflightReport }];
		},
		'DELETE /api/models/:id/preflight-runs/:run': () => [204],
		'POST /api/models/:id/analysis-export/preview': () => [200, state.exportSummary],
		'POST /api/models/:id/analysis-export/apply': (req) => {
			const model = find(req.params.id);
			const schema = {
				id: `schema-${state.schemaNext++}`,
				model_id: model.id,
				name: "Export d'analyse",
				column_mappings: [],
				transformations: [],
				index_hints: [{}],
				created_at: '2026-03-03T09:00:00Z'
			};
			(state.schemas[model.id] ??= []).unshift(schema);
			model.active_schema_id = schema.id;
			return [200, { ...state.exportSummary, schema_id: schema.id, schema_name: schema.name, activated: true, saved_hints: 2 }];
		},
		'DELETE /api/transfer-schemas/:id': (req) => {
			for (const [modelId, list] of Object.entries(state.schemas)) {
				const schema = list.find((s) => s.id === req.params.id);
				if (!schema) continue;
				if (find(modelId)?.active_schema_id === schema.id) {
					return [409, { error: 'Ce schéma est actif : activez-en un autre avant de le supprimer.', code: 'SCHEMA_ACTIVE' }];
				}
				state.schemas[modelId] = list.filter((s) => s.id !== schema.id);
				return [204];
			}
			return [404, { error: 'schema not found' }];
		}
	};
}
