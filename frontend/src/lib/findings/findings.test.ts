import { describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { ApiRequestError } from '$lib/api/backend';
import AlignmentPanel from './AlignmentPanel.svelte';
import FindingsPanel from './FindingsPanel.svelte';
import SchemaRepairPanel from './SchemaRepairPanel.svelte';
import {
	findingMeta,
	findingTitle,
	offersRepair,
	reasonTexts,
	repairDoneText,
	repairStepText,
	type ReviewFinding
} from './findings';

const finding = (extra: Partial<ReviewFinding> = {}): ReviewFinding => ({
	id: 'f1',
	table_name: 'orders',
	kind: 'foreign_key_refused',
	severity: 'action_required',
	status: 'open',
	message: 'engine said no',
	created_at: '2026-03-01T10:00:00Z',
	details: { child_table: 'orders', referenced_table: 'clients', columns: ['client_id'] },
	...extra
});

describe('finding texts', () => {
	it.each([
		[finding(), 'Relation non créée : orders (client_id) → clients'],
		[finding({ details: { referenced_table: 'clients' } }), 'Relation non créée : orders → clients'],
		[finding({ kind: 'foreign_key_failed', details: { child_table: 'lines' } }), 'Relation non créée dans lines'],
		[finding({ kind: 'identity_reseed_failed', details: { column: 'id' } }), 'Compteur d’identifiants non recalé : orders (id)'],
		[finding({ kind: 'identity_reseed_failed', details: {} }), 'Compteur d’identifiants non recalé : orders'],
		[finding({ kind: 'column_widened' }), 'Colonnes élargies dans orders'],
		[finding({ kind: 'index_unique_relaxed', details: { columns: ['a', 'b'] } }), 'Index unique remplacé par un index simple : orders (a, b)'],
		[finding({ kind: 'schema_repaired' }), 'Structure de la destination réparée : orders'],
		[finding({ kind: 'post_transfer_failed' }), 'Rétablissement après transfert échoué : orders'],
		[finding({ kind: 'something_new' }), 'orders']
	])('%#: %s', (f, title) => expect(findingTitle(f)).toBe(title));

	it.each([
		[finding(), 'j1', '2026-03-01T09:00:00Z', 'État : À traiter · Constatée le 01/03/2026 11:00 · Transfert j1 du 01/03/2026 10:00 (heure locale, Europe/Paris)'],
		[finding({ created_at: 'x' }), undefined, undefined, 'État : À traiter · Constatée : Date indisponible (heure locale, Europe/Paris)'],
		[finding({ status: 'ignored' }), 'j1', 'bad', 'État : Laissée telle quelle · Constatée le 01/03/2026 11:00 · Transfert j1 (Date indisponible) (heure locale, Europe/Paris)'],
		[finding({ status: 'resolved', details: { resolution: { action: 'already_done', at: '2026-03-02T08:00:00Z' } } }), undefined, undefined, 'État : Déjà présente — vérifiée le 02/03/2026 09:00 · Constatée le 01/03/2026 11:00 (heure locale, Europe/Paris)'],
		[finding({ status: 'resolved', details: { resolution: { verified: true } } }), undefined, undefined, 'État : Corrigée et vérifiée · Constatée le 01/03/2026 11:00 (heure locale, Europe/Paris)'],
		[finding({ status: 'resolved', severity: 'adapted', details: { resolution: { at: '2026-03-02T08:00:00Z' } } }), undefined, undefined, 'État : Adaptation automatique · Constatée le 01/03/2026 11:00 (heure locale, Europe/Paris)']
	])('meta %#', (f, jobId, started, meta) =>
		expect(findingMeta(f, jobId, started, 'heure locale, Europe/Paris')).toBe(meta)
	);

	it('keeps distinct known reason codes only', () => {
		const f = finding({ details: { reason_codes: ['no_index', 'bogus', 'no_index', 'table_missing'] } });
		expect(reasonTexts(f)).toEqual([
			'Aucun index ne commence par la colonne référencée.',
			'La table référencée n’existe pas dans la destination.'
		]);
	});

	it('writes repair steps and outcomes', () => {
		expect(repairStepText({ table: 't', column: 'c', kind: 'float', from: '' })).toBe('t.c : type décimal approché converti en DOUBLE');
		expect(repairStepText({ table: 't', column: 'c', kind: 'float', from: 'REAL' })).toBe('t.c : type REAL converti en DOUBLE');
		expect(repairStepText({ table: 't', kind: 'primary_key' })).toBe('Clé primaire à poser sur t');
		expect(repairStepText({ table: 't', column: 'id', kind: 'auto_increment' })).toBe('Numérotation automatique à rétablir sur t.id');
		expect(repairStepText({ table: 't', kind: 'index' })).toBe('Index à recréer sur t');
		expect(repairStepText({ table: 't', column: 'n', kind: 'collation' })).toBe('Tri sensible à la casse à rétablir sur t.n');
		expect(repairStepText({ table: 't', kind: 'other' })).toBe('t');
		expect(repairDoneText({ executed: 1, verified: true })).toBe(
			'Structure réparée : 1 modification exécutée, vérifiée par relecture de la destination.'
		);
		expect(repairDoneText({ executed: 3 })).toBe('Structure réparée : 3 modifications exécutées.');
		expect(repairDoneText({ alreadyDone: true })).toBe('Rien à réparer : la structure est déjà conforme');
	});

	it.each([
		['completed', 'mysql', null, true],
		['partial', 'mariadb', null, true],
		['completed', 'sqlite', null, false],
		['completed', 'sqlite', [{ sgbd: 'sqlite', supported: false }], false],
		['completed', 'postgresql', [{ sgbd: 'postgresql', supported: true }], true],
		['completed', 'mysql', [], false],
		['failed', 'mysql', null, false],
		['completed', '', null, false]
	])('repair card for %s on %s with %j → %s', (status, engine, engines, shown) =>
		expect(offersRepair(status, engine, engines)).toBe(shown)
	);
});

const plan = (extra: Record<string, unknown> = {}) => ({
	supported: true,
	already_done: false,
	steps: [{ table: 'orders', column: 'client_id', from_type: 'INT', to_type: 'BIGINT' }],
	checks: [{ code: 'rows', label: 'Toutes les lignes ont un parent', ok: true }],
	risks: [],
	statements: ['ALTER TABLE orders MODIFY client_id BIGINT', 'ALTER TABLE orders ADD FOREIGN KEY (client_id) REFERENCES clients (id)'],
	can_apply: true,
	hash: 'h1',
	...extra
});

const alignClient = (extra: Record<string, unknown> = {}) => ({
	alignmentPreview: vi.fn(async () => plan()),
	applyAlignment: vi.fn(),
	ignore: vi.fn(),
	...extra
});

describe('alignment panel', () => {
	it('shows a newer plan and its notice without an error when the destination changed', async () => {
		const client = alignClient({
			applyAlignment: vi.fn(async () => ({
				kind: 'stale',
				code: 'plan_changed',
				message: 'La destination a changé.',
				plan: plan({ steps: [{ table: 'orders', column: 'client_id', from_type: 'SMALLINT', to_type: 'BIGINT' }], hash: 'h2' })
			}))
		});
		render(AlignmentPanel, { jobId: 'j1', finding: finding(), client });
		const user = userEvent.setup();
		await user.click(screen.getByRole('button', { name: 'Voir la correction proposée' }));
		expect(await screen.findByText(/En appliquant, vous modifiez la structure/)).toBeTruthy();
		await user.click(screen.getByRole('button', { name: 'Appliquer la correction' }));
		expect(client.applyAlignment).toHaveBeenCalledWith('j1', 'f1', 'h1');
		await screen.findByText('La destination a changé.');
		expect(screen.getByText('orders.client_id : SMALLINT → BIGINT')).toBeTruthy();
		expect(screen.queryByRole('alert')).toBeNull();
		await user.click(screen.getByRole('button', { name: 'Appliquer la correction' }));
		expect(client.applyAlignment).toHaveBeenLastCalledWith('j1', 'f1', 'h2');
	});

	it('stops on a failed step and offers only a new preview', async () => {
		const client = alignClient({
			applyAlignment: vi.fn(async () => ({
				kind: 'applied',
				response: { outcome: { failed_step: 1, failure: 'ALTER refusé' } }
			}))
		});
		render(AlignmentPanel, { jobId: 'j1', finding: finding(), client });
		const user = userEvent.setup();
		await user.click(screen.getByRole('button', { name: 'Voir la correction proposée' }));
		await user.click(await screen.findByRole('button', { name: 'Appliquer la correction' }));
		await screen.findByText('ALTER refusé');
		expect(screen.queryByRole('button', { name: 'Appliquer la correction' })).toBeNull();
		expect(screen.queryByText(/En appliquant/)).toBeNull();
		await vi.waitFor(() => expect(document.activeElement?.textContent).toContain('ALTER refusé'));
		await user.click(screen.getByRole('button', { name: 'Revoir l’aperçu' }));
		expect(client.alignmentPreview).toHaveBeenCalledTimes(2);
		await screen.findByRole('button', { name: 'Appliquer la correction' });
	});

	it('tells the findings notice first when the finding was already handled', async () => {
		const calls: string[] = [];
		const client = alignClient({
			applyAlignment: vi.fn(async () => {
				throw new ApiRequestError(409, 'Cette anomalie n’est plus ouverte.', { code: 'FINDING_NOT_OPEN' });
			})
		});
		const onchange = vi.fn((m: string) => calls.push(m));
		render(AlignmentPanel, { jobId: 'j1', finding: finding(), client, onchange });
		const user = userEvent.setup();
		await user.click(screen.getByRole('button', { name: 'Voir la correction proposée' }));
		await user.click(await screen.findByRole('button', { name: 'Appliquer la correction' }));
		await screen.findByText('Cette anomalie n’est plus ouverte.');
		expect(calls).toEqual(['Cette anomalie a déjà été traitée.']);
		expect(screen.getByRole('button', { name: 'Revoir l’aperçu' })).toBeTruthy();
	});

	it('keeps apply disabled when the plan cannot apply and asks to fix failed checks', async () => {
		const client = alignClient({
			alignmentPreview: vi.fn(async () =>
				plan({ can_apply: false, checks: [{ code: 'x', label: 'Parents présents', ok: false, detail: '3 orphelins' }] })
			)
		});
		render(AlignmentPanel, { jobId: 'j1', finding: finding(), client });
		const user = userEvent.setup();
		await user.click(screen.getByRole('button', { name: 'Voir la correction proposée' }));
		const apply = await screen.findByRole('button', { name: 'Appliquer la correction' });
		expect((apply as HTMLButtonElement).disabled).toBe(true);
		expect(screen.getByText(/Corrigez d’abord les points signalés/)).toBeTruthy();
		expect(screen.getByRole('list', { name: 'Contrôles réalisés' }).textContent).toContain('Contrôle échoué :');
		expect(screen.getByRole('list', { name: 'Contrôles réalisés' }).textContent).toContain('Parents présents — 3 orphelins');
	});

	it('records the choice to leave the relation out', async () => {
		const client = alignClient({ ignore: vi.fn(async () => ({})) });
		const onchange = vi.fn();
		render(AlignmentPanel, { jobId: 'j1', finding: finding(), client, onchange });
		const user = userEvent.setup();
		await user.click(screen.getByRole('button', { name: 'Voir la correction proposée' }));
		await user.click(await screen.findByRole('button', { name: 'Laisser telle quelle' }));
		await user.click(screen.getByRole('button', { name: 'Confirmer' }));
		const text = 'Anomalie laissée telle quelle : la relation n’est pas créée, et ce choix est enregistré.';
		await screen.findByText(text);
		expect(onchange).toHaveBeenCalledWith(text);
	});
});

describe('schema repair panel', () => {
	const repairPlan = {
		supported: true,
		alreadyDone: false,
		steps: [{ table: 't', column: 'c', kind: 'float', from: 'REAL', skipped: true, skipReason: 'colonne indexée' }],
		statements: ['ALTER TABLE t MODIFY c DOUBLE'],
		risks: [],
		canApply: true,
		hash: 'r1'
	};

	it('asks for a new preview when the plan changed', async () => {
		const client = {
			preview: vi.fn(async () => repairPlan),
			apply: vi.fn(async () => ({ kind: 'stale' as const, code: 'plan_changed', message: 'La destination a changé.' }))
		};
		render(SchemaRepairPanel, { jobId: 'j1', client });
		const user = userEvent.setup();
		await user.click(screen.getByRole('button', { name: 'Réparer la structure' }));
		expect((await screen.findByRole('list', { name: 'Étapes' })).textContent).toContain(
			't.c : type REAL converti en DOUBLE — Non appliquée : colonne indexée'
		);
		await user.click(screen.getByRole('button', { name: 'Tout réparer' }));
		expect(client.apply).toHaveBeenCalledWith('j1', 'r1');
		await screen.findByText('La destination a changé. Relisez le plan avant de réparer.');
		expect(screen.queryByRole('button', { name: 'Tout réparer' })).toBeNull();
		expect(screen.getByRole('button', { name: 'Revoir l’aperçu' })).toBeTruthy();
	});

	it('reports a verified repair to the page', async () => {
		const client = {
			preview: vi.fn(async () => repairPlan),
			apply: vi.fn(async () => ({ kind: 'applied' as const, outcome: { executed: 1, verified: true } }))
		};
		const onchange = vi.fn();
		render(SchemaRepairPanel, { jobId: 'j1', client: client as never, onchange });
		const user = userEvent.setup();
		await user.click(screen.getByRole('button', { name: 'Réparer la structure' }));
		await user.click(await screen.findByRole('button', { name: 'Tout réparer' }));
		const text = 'Structure réparée : 1 modification exécutée, vérifiée par relecture de la destination.';
		await screen.findByText(text);
		expect(onchange).toHaveBeenCalledWith(text);
	});
});

describe('findings panel', () => {
	it('groups findings and offers a correction only where the relation is known', () => {
		render(FindingsPanel, {
			findings: [
				finding(),
				finding({ id: 'f2', table_name: 'lines', details: { child_table: 'lines' } }),
				finding({ id: 'f3', status: 'resolved', kind: 'schema_repaired' }),
				finding({ id: 'f4', severity: 'adapted', kind: 'column_widened', message: 'TEXT au lieu de VARCHAR' }),
				finding({ id: 'f5', kind: 'post_transfer_failed', message: 'Index non recréé', details: { sql: 'CREATE INDEX i ON t (a)' } })
			],
			jobId: 'j1',
			startedAt: '2026-03-01T09:00:00Z',
			client: alignClient(),
			zoneLabel: 'heure locale, Europe/Paris'
		});
		expect(screen.getAllByRole('heading', { level: 2 }).map((h) => h.textContent)).toEqual([
			'Anomalies à résoudre',
			'Anomalies traitées',
			'Adaptations réalisées'
		]);
		expect(screen.getAllByRole('button', { name: 'Voir la correction proposée' })).toHaveLength(1);
		expect(screen.getByText('Cette relation se règle directement dans la destination.')).toBeTruthy();
		expect(screen.getByText('Index non recréé')).toBeTruthy();
		expect(screen.getByText('CREATE INDEX i ON t (a)').tagName).toBe('PRE');
		expect(screen.getByText('TEXT au lieu de VARCHAR')).toBeTruthy();
	});
});
