// A small fictitious company seeded through the API: a shop and its archive, models, jobs run for
// real (one completed, one with rows the destination refused) and a schedule.
import { addModel, addSqlite, runModel, shopSql, sqliteFile } from './seed.js';

export async function seedWorld(backend) {
	const boutique = sqliteFile(backend, 'boutique.db', shopSql(120));
	const archive = sqliteFile(backend, 'archive.db');
	// the audit copy only takes orders under 20 €: the larger ones are refused
	const audit = sqliteFile(
		backend,
		'audit.db',
		'create table commandes(id integer primary key, client_id integer, montant real check (montant < 20), note text);'
	);
	const src = await addSqlite(backend, 'Boutique', boutique);
	const dst = await addSqlite(backend, 'Archive', archive);
	const auditConn = await addSqlite(backend, 'Audit', audit);
	const sales = await addModel(backend, {
		name: 'Ventes vers archive',
		source_connection_id: src.id,
		dest_connection_id: dst.id,
		tables: ['clients', 'produits', 'commandes']
	});
	const orders = await addModel(backend, {
		name: 'Commandes vers audit',
		source_connection_id: src.id,
		dest_connection_id: auditConn.id,
		tables: [{ table_name: 'commandes', create_table: false, preserve_indexes: false, sort_order: 0 }]
	});
	const done = await runModel(backend, sales);
	const rejected = await runModel(backend, orders);
	const schedule = await backend.api('POST', '/api/schedules', {
		model_id: sales.id,
		cron_expression: '0 8 * * 1',
		enabled: true
	});
	return {
		paths: { boutique, archive, audit },
		connections: { src, dst, audit: auditConn },
		models: { sales, orders },
		jobs: { done, rejected },
		schedule
	};
}
