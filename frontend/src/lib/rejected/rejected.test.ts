import { describe, expect, it, vi } from 'vitest';
import { render, screen, waitFor } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import RejectedRowsView from './RejectedRowsView.svelte';
import {
	correctionBody,
	groupByCategory,
	initialTable,
	keyText,
	replayButtonText,
	replayResultText,
	valueForm,
	type RejectedRow,
	type RejectedSummary
} from './rejected';

const summary = (table_name: string, to_replay: number, extra: Partial<RejectedSummary> = {}): RejectedSummary => ({
	table_name,
	total: to_replay,
	pending: to_replay,
	replayed: 0,
	excluded: 0,
	failed: 0,
	replayable: to_replay,
	to_replay,
	...extra
});

// the members the review never reads (job id, dates) are left out
const row = (id: string, extra: Partial<RejectedRow> = {}): RejectedRow =>
	({
	id,
	table_name: 't',
	row_number: Number(id.replace(/\D/g, '')) || 1,
	key: { id: 1 },
	values: { d: '2024-02-30' },
	category: 'invalid_date',
	column: 'd',
	error: 'bad date',
	recommendation: 'Corrigez la date.',
	replayable: true,
	status: 'pending',
	...extra
	}) as RejectedRow;

describe('value forms and texts', () => {
	it.each([
		[null, 'NULL'],
		['', '(vide)'],
		[undefined, ''],
		[0, '0'],
		['abc', 'abc']
	])('%j → %j', (value, text) => expect(valueForm(value)).toBe(text));

	it('writes keys and replay results', () => {
		expect(keyText({ a: '', b: null, c: 3 })).toBe('a = (vide), b = NULL, c = 3');
		expect(keyText({})).toBe('aucune clé');
		expect(replayButtonText(0)).toBe('Rejouer 0 lignes');
		expect(replayButtonText(1)).toBe('Rejouer 1 ligne');
		expect(replayResultText({ replayed: 3, failed: 2 })).toBe(
			'3 lignes rejouées, 2 encore refusées : lisez le message de chaque ligne pour savoir quoi corriger.'
		);
		expect(replayResultText({ replayed: 1, failed: 0 })).toBe('1 ligne rejouée avec succès.');
		expect(replayResultText({ replayed: 0, failed: 1 })).toContain('0 lignes rejouées, 1 encore refusée :');
	});

	it('orders groups, puts unknown categories last by name and lists several columns', () => {
		const groups = groupByCategory([
			row('r1', { category: 'zeta' }),
			row('r2', { category: 'duplicate_key', column: 'id' }),
			row('r3', { category: 'alpha' }),
			row('r4', { category: 'invalid_date', column: 'a' }),
			row('r5', { category: 'invalid_date', column: 'b' })
		]);
		expect(groups.map((g) => [g.category, g.label])).toEqual([
			['invalid_date', 'Dates invalides'],
			['duplicate_key', 'Doublons de clé'],
			['alpha', 'Autres erreurs'],
			['zeta', 'Autres erreurs']
		]);
		expect(groups[0].columns).toEqual(['a', 'b']);
		expect(groups[0].rows.map((r) => r.id)).toEqual(['r4', 'r5']);
	});

	it('opens on the first table with rows to replay and builds correction bodies', () => {
		expect(initialTable([summary('a', 0), summary('b', 2)])).toBe('b');
		expect(initialTable([summary('a', 0)])).toBe('a');
		expect(initialTable([])).toBeNull();
		expect(correctionBody(row('r1'), '  x ')).toEqual({ override: { d: 'x' } });
		expect(correctionBody(row('r1'), '   ')).toEqual({ override: {} });
		expect(correctionBody(row('r1', { column: undefined }), 'x')).toBeNull();
	});
});

function deferred<T>() {
	let resolve!: (v: T) => void;
	const promise = new Promise<T>((r) => (resolve = r));
	return { promise, resolve };
}

describe('rejected rows view', () => {
	it('replays only after a correction still being saved has settled', async () => {
		const saved = deferred<Record<string, unknown>>();
		const order: string[] = [];
		const client = {
			list: vi.fn(async (_id: string, q: Record<string, unknown> = {}) =>
				q.table ? { rows: [row('r1')], summaries: [summary('t', 1)] } : { summaries: [summary('t', 1)] }
			),
			update: vi.fn(async () => {
				order.push('update');
				const r = await saved.promise;
				order.push('updated');
				return r;
			}),
			replay: vi.fn(async () => {
				order.push('replay');
				return { replayed: 1, failed: 0, rows: [row('r1', { status: 'replayed' })], summaries: [summary('t', 0)] };
			}),
			exportCsv: vi.fn()
		};
		render(RejectedRowsView, { jobId: 'j1', client: client as never });
		const user = userEvent.setup();
		const field = await screen.findByLabelText('Correction pour la ligne 1, colonne d');
		await user.type(field, '2024-02-28');
		await user.click(screen.getByRole('button', { name: 'Rejouer cette ligne (1)' }));
		expect(client.update).toHaveBeenCalledWith('j1', 'r1', { override: { d: '2024-02-28' } });
		expect(client.replay).not.toHaveBeenCalled();
		saved.resolve({});
		await screen.findByText('1 ligne rejouée avec succès.');
		expect(order).toEqual(['update', 'updated', 'replay']);
		expect(client.replay).toHaveBeenCalledWith('j1', 't', ['r1']);
		expect(screen.getByText('Rejouer 0 lignes').closest('button')?.disabled).toBe(true);
	});

	it('shows the rows of the last table chosen when answers come back out of order', async () => {
		const slow = deferred<Record<string, unknown>>();
		const client = {
			list: vi.fn(async (_id: string, q: Record<string, unknown> = {}) => {
				const sums = [summary('a', 1), summary('b', 1), summary('c', 1)];
				if (!q.table) return { summaries: sums };
				if (q.table === 'b') return slow.promise;
				return { rows: [row(q.table === 'a' ? 'r1' : 'r3', { table_name: String(q.table) })], summaries: sums };
			}),
			update: vi.fn(),
			replay: vi.fn(),
			exportCsv: vi.fn()
		};
		render(RejectedRowsView, { jobId: 'j1', client: client as never });
		const user = userEvent.setup();
		await screen.findByRole('row', { name: 'Ligne 1' });
		await user.click(screen.getByRole('tab', { name: /^b/ }));
		await user.click(screen.getByRole('tab', { name: /^c/ }));
		await screen.findByRole('row', { name: 'Ligne 3' });
		slow.resolve({ rows: [row('r2')], summaries: [summary('a', 1), summary('b', 1), summary('c', 1)] });
		await new Promise((r) => setTimeout(r, 10));
		expect(screen.queryByRole('row', { name: 'Ligne 2' })).toBeNull();
		expect(screen.getByRole('row', { name: 'Ligne 3' })).toBeTruthy();
		expect(screen.getByRole('tab', { name: /^c/ }).getAttribute('aria-selected')).toBe('true');
	});

	it('moves between the tables with the arrows, Home and End, the chosen tab alone in the Tab order', async () => {
		const sums = [summary('a', 1), summary('b', 1), summary('c', 1)];
		const client = {
			list: vi.fn(async (_id: string, q: Record<string, unknown> = {}) =>
				q.table ? { rows: [row(`r-${q.table}`, { table_name: String(q.table) })], summaries: sums } : { summaries: sums }
			),
			update: vi.fn(),
			replay: vi.fn(),
			exportCsv: vi.fn()
		};
		render(RejectedRowsView, { jobId: 'j1', client: client as never });
		const user = userEvent.setup();
		await screen.findByRole('tabpanel', { name: 'Table a' });
		const tab = (name: string) => screen.getByRole('tab', { name: new RegExp(`^${name}`) });
		expect(['a', 'b', 'c'].map((n) => tab(n).tabIndex)).toEqual([0, -1, -1]);
		tab('a').focus();
		for (const [key, want] of [
			['{ArrowRight}', 'b'],
			['{End}', 'c'],
			['{ArrowRight}', 'a'],
			['{ArrowLeft}', 'c'],
			['{Home}', 'a']
		]) {
			await user.keyboard(key);
			expect(document.activeElement).toBe(tab(want));
			expect(tab(want).getAttribute('aria-selected')).toBe('true');
			expect(tab(want).tabIndex).toBe(0);
		}
		await user.keyboard('{End}');
		await screen.findByRole('tabpanel', { name: 'Table c' });
		expect(client.list).toHaveBeenLastCalledWith('j1', { table: 'c', limit: 1000 });
	});

	it('shows non-replayable rows, null overrides and per-row save errors', async () => {
		const client = {
			list: vi.fn(async () => ({
				rows: [
					row('r1', { replayable: false, key: {} }),
					row('r2', { override: { d: null }, status: 'failed', replay_error: 'encore' })
				],
				summaries: [summary('t', 1)]
			})),
			update: vi.fn(async () => {
				throw new Error('La correction touche une colonne de clé.');
			}),
			replay: vi.fn(),
			exportCsv: vi.fn()
		};
		render(RejectedRowsView, { jobId: 'j1', client: client as never });
		const user = userEvent.setup();
		await screen.findByText(/Non rejouable : pas de clé primaire exploitable/);
		expect(screen.queryByRole('button', { name: 'Rejouer cette ligne (1)' })).toBeNull();
		expect(screen.getByText('aucune clé')).toBeTruthy();
		expect(screen.getByLabelText('Correction pour la ligne 2, colonne d').getAttribute('placeholder')).toBe('NULL sera écrit');
		expect(screen.getByText('NULL sera écrit.')).toBeTruthy();
		await user.click(screen.getByRole('button', { name: 'Exclure la ligne 1' }));
		expect(client.update).toHaveBeenCalledWith('j1', 'r1', { excluded: true });
		await screen.findByText('La correction touche une colonne de clé.');
	});

	it('offers to retry a failed load and tells when nothing was rejected', async () => {
		const list = vi.fn().mockRejectedValueOnce(new Error('HTTP 500: Internal Server Error')).mockResolvedValue({ summaries: [] });
		render(RejectedRowsView, { jobId: 'j1', client: { list, update: vi.fn(), replay: vi.fn(), exportCsv: vi.fn() } });
		await screen.findByText('HTTP 500: Internal Server Error');
		await userEvent.setup().click(screen.getByRole('button', { name: 'Réessayer' }));
		await screen.findByText('Aucune ligne rejetée pour ce transfert.');
	});

	it('exports the selected table as CSV under its proposed name', async () => {
		const blob = new Blob(['a;b']);
		const save = vi.fn(async () => true);
		const client = {
			list: vi.fn(async () => ({ rows: [row('r1')], summaries: [summary('clients', 1)] })),
			update: vi.fn(),
			replay: vi.fn(),
			exportCsv: vi.fn(async () => blob)
		};
		render(RejectedRowsView, { jobId: 'j1', client: client as never, save });
		await userEvent.setup().click(await screen.findByRole('button', { name: 'Exporter en CSV' }));
		await waitFor(() =>
			expect(save).toHaveBeenCalledWith(blob, {
				defaultFileName: 'lignes-rejetees-clients.csv',
				filters: [{ name: 'CSV', extensions: ['csv'] }]
			})
		);
	});
});
