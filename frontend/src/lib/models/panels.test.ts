import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AnalysisExportSummary } from '$lib/api/records';
import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import { analysisExportApi, modelsApi } from '$lib/api/client';
import { PreflightCancelledError, type PreflightOptions } from '$lib/api/preflight';
import AnalysisExportImport from './AnalysisExportImport.svelte';
import PreflightCheckPanel from './PreflightCheckPanel.svelte';
import { matchLine, previewTitle, resultLine, type ExportSummary } from './analysisImport';

const settle = async () => {
	for (let i = 0; i < 3; i++) {
		await tick();
		await new Promise((r) => setTimeout(r, 0));
	}
};

afterEach(() => vi.restoreAllMocks());

const suggestion = {
	name: 'fk_orders_clients',
	table_name: 'orders',
	columns: ['client_id'],
	referenced_table: 'clients',
	referenced_columns: ['id'],
	origin: 'inferred',
	confidence: 0.87,
	relation_type: 'many_to_one'
};

const report = {
	verdict: 'warning',
	tables: [
		{ name: 'orders', status: 'ok', columns: [{ name: 'id', status: 'compatible' }], source_rows: 10, target_rows: 0 },
		{ name: 'clients', status: 'ok', columns: [{ name: 'x', status: 'type_differs' }] },
		{ name: 'factures', status: 'create', columns: [], source_rows: 3 }
	],
	findings: [],
	foreign_key_suggestions: [suggestion],
	orphan_checks: [{ table_name: 'orders', column: 'client_id', referenced_table: 'clients', orphan_rows: 1 }],
	diagnostics: { duration_ms: 2400, slowest_steps: [{ phase: 'source_count', table: 'orders', duration_ms: 900 }] }
};

describe('PreflightCheckPanel', () => {
	it('shows a cancelled check as a notice and gives the focus back to the run button', async () => {
		const user = userEvent.setup();
		vi.spyOn(modelsApi, 'preflight').mockImplementation(
			(_id: string, options: PreflightOptions = {}) =>
				new Promise((_, reject) =>
					options.signal?.addEventListener('abort', () => reject(new PreflightCancelledError()))
				)
		);
		render(PreflightCheckPanel, { modelId: 'm1' });
		await user.click(screen.getByRole('button', { name: 'Contrôler avant transfert' }));
		// unavailable while it runs, yet still holding the focus
		const busy = screen.getByRole('button', { name: 'Contrôle en cours' });
		expect(busy.getAttribute('aria-disabled')).toBe('true');
		expect(document.activeElement).toBe(busy);
		expect(screen.getAllByText('Démarrage du contrôle…')).toHaveLength(2);
		await user.click(screen.getByRole('button', { name: 'Annuler le contrôle' }));
		await settle();
		expect(screen.getByRole('status').textContent).toContain('Contrôle avant transfert annulé.');
		expect(screen.queryByRole('alert')).toBeNull();
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Contrôler avant transfert' }));
	});

	it('reads the report, and keeps an accepted suggestion accepted in the next run', async () => {
		const user = userEvent.setup();
		vi.spyOn(modelsApi, 'preflight').mockResolvedValue(report);
		const accepted: unknown[] = [];
		render(PreflightCheckPanel, { modelId: 'm1', onAcceptForeignKey: (s: unknown) => accepted.push(s) });
		await user.click(screen.getByRole('button', { name: 'Contrôler avant transfert' }));
		await settle();
		expect(screen.getByText('Validation requise')).toBeTruthy();
		expect(screen.getByText('3 tables')).toBeTruthy();
		// the table's state in words, never the raw value
		expect(screen.getByText('À créer')).toBeTruthy();
		expect(screen.queryByText('create')).toBeNull();
		expect(screen.getByText('Contrôle terminé en 2 s.')).toBeTruthy();
		expect(screen.queryByText('Étapes les plus longues')).toBeNull();
		expect(screen.getByText('orders.client_id → clients : 1 référence orpheline')).toBeTruthy();
		expect(screen.getByText('10 source / 0 cible')).toBeTruthy();
		expect(screen.getByText('— source')).toBeTruthy();
		expect(screen.getByText('inferred · 87%', { exact: false })).toBeTruthy();
		await user.click(screen.getByRole('button', { name: 'Ajouter la relation détectée' }));
		expect(accepted).toEqual([suggestion]);
		await user.click(screen.getByRole('button', { name: 'Contrôler avant transfert' }));
		await settle();
		expect(screen.getByRole('button', { name: 'Ajoutée au modèle' })).toHaveProperty('disabled', true);
	});
});

describe('analysis export import', () => {
	const summary = (over: Partial<ExportSummary> = {}): ExportSummary => ({
		format: 'csv',
		tables_in_file: 3,
		tables_matched: 2,
		to_create: [{ table: 'clients', column: 'code' }],
		composite: [{ table: 'lignes', columns: ['cmd', 'num'] }],
		warnings: ['Clés composées : ces index sont à poser à la main.', 'Deux tables inconnues.'],
		counts: { to_create: 1, already_covered: 0 },
		...over
	});
	const fileOf = (name: string, size: number) => new File([new Uint8Array(size)], name);
	const input = () => document.querySelector('input[type=file]') as HTMLInputElement;

	it.each([
		[{ counts: { to_create: 0 } }, 'Aucun index à créer'],
		[{ counts: { to_create: 1, unique_to_create: 1, primary_to_complete: 1 } }, '2 index seront créés · 1 clé primaire sera complétée'],
		[{ counts: { composite_to_create: 1, primary_to_complete: 3 } }, '1 index sera créé · 3 clés primaires seront complétées']
	])('titles %o as %s', (over, title) => {
		expect(previewTitle(summary(over))).toBe(title);
	});

	it('words the match line and the result', () => {
		expect(matchLine(summary({ tables_matched: 1, format: 'json' }))).toMatch(/^1 table reconnue sur 3 dans le fichier \(JSON\)\./);
		expect(matchLine(summary())).toMatch(/^2 tables reconnues sur 3 dans le fichier \(CSV\)\./);
		expect(resultLine({ saved_hints: 1, schema_name: "Export d'analyse", activated: true })).toBe(
			"1 clé enregistrée dans le schéma « Export d'analyse », désormais actif sur ce modèle."
		);
	});

	it('sends 5242880 bytes, refuses one more and a .txt without a request, accepts .CSV', async () => {
		const user = userEvent.setup({ applyAccept: false });
		const spy = vi.spyOn(analysisExportApi, 'preview').mockResolvedValue(summary() as AnalysisExportSummary);
		render(AnalysisExportImport, { modelId: 'm1' });
		await user.upload(input(), fileOf('big.csv', 5242881));
		expect(screen.getByRole('alert').textContent).toContain('Le fichier dépasse 5 Mo');
		await user.upload(input(), fileOf('notes.txt', 10));
		expect(screen.getByRole('alert').textContent).toContain('Choisissez un fichier .csv ou .json');
		expect(spy).not.toHaveBeenCalled();
		await user.upload(input(), fileOf('EXPORT.CSV', 5242880));
		await settle();
		expect(spy).toHaveBeenCalledTimes(1);
		expect(screen.getByText('1 index sera créé')).toBeTruthy();
		expect(screen.getAllByText(/Ces rubriques participent à une clé composée/)).toHaveLength(1);
		expect(screen.queryByText('Clés composées : ces index sont à poser à la main.')).toBeNull();
		expect(screen.getByText('Deux tables inconnues.')).toBeTruthy();
	});

	it('shows only the second file when the first answer comes last', async () => {
		const user = userEvent.setup();
		const answers: ((s: ExportSummary) => void)[] = [];
		vi.spyOn(analysisExportApi, 'preview').mockImplementation(
			() => new Promise((resolve) => answers.push(resolve as (s: ExportSummary) => void))
		);
		render(AnalysisExportImport, { modelId: 'm1' });
		await user.upload(input(), fileOf('first.csv', 4));
		await settle();
		await user.upload(input(), fileOf('second.json', 4));
		await settle();
		answers[1](summary({ tables_matched: 1, format: 'json' }));
		await settle();
		answers[0](summary({ tables_matched: 3 }));
		await settle();
		expect(screen.getByText(/^1 table reconnue/)).toBeTruthy();
		expect(screen.queryByText(/^3 tables reconnues/)).toBeNull();
	});

	it('disables Appliquer with nothing to apply, and reports an apply that activates a schema', async () => {
		const user = userEvent.setup();
		vi.spyOn(analysisExportApi, 'preview').mockResolvedValueOnce(
			summary({ to_create: [], composite: [], warnings: [], counts: { to_create: 0, already_covered: 0 } }) as AnalysisExportSummary
		);
		const applied: unknown[] = [];
		render(AnalysisExportImport, { modelId: 'm1', onApplied: (a: unknown) => applied.push(a) });
		await user.upload(input(), fileOf('a.csv', 4));
		await settle();
		expect(screen.getByText('Rien à enregistrer pour les tables de ce modèle.')).toBeTruthy();
		expect(screen.getByRole('button', { name: 'Appliquer' })).toHaveProperty('disabled', true);

		vi.spyOn(analysisExportApi, 'preview').mockResolvedValueOnce(
			summary({ to_create: [], counts: { to_create: 0, already_covered: 2 } }) as AnalysisExportSummary
		);
		vi.spyOn(analysisExportApi, 'apply').mockResolvedValue({
			...(summary({ to_create: [], counts: { already_covered: 2 } }) as AnalysisExportSummary),
			schema_id: 's9',
			schema_name: "Export d'analyse",
			activated: true,
			saved_hints: 2
		});
		await user.upload(input(), fileOf('b.csv', 4));
		await settle();
		await user.click(screen.getByRole('button', { name: 'Appliquer' }));
		await settle();
		expect(screen.getByText("2 clés enregistrées dans le schéma « Export d'analyse », désormais actif sur ce modèle.")).toBeTruthy();
		expect(screen.getByText('Aucun index supplémentaire : les clés reconnues sont déjà couvertes.')).toBeTruthy();
		expect(applied).toEqual([{ schemaId: 's9', schemaName: "Export d'analyse", activated: true }]);
	});
});
