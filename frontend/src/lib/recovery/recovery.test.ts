import { beforeEach, describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { writable } from 'svelte/store';
import { ApiRequestError } from '$lib/api/backend';
import type { Job } from '$lib/stores/jobs';
import RecoveryPanels from './RecoveryPanels.svelte';
import {
	auditJson,
	buildTransferAudit,
	classifyRetryScope,
	fetchAuditRows,
	findRetryInFamily,
	fnv1a,
	retryRequestKey,
	type RecoveryJob
} from './recovery';

describe('retry request key', () => {
	it('hashes the sorted names with 32-bit FNV-1a', () => {
		expect(fnv1a('')).toBe(2166136261);
		expect(fnv1a('a')).toBe(0xe40c292c);
		expect(fnv1a('foobar')).toBe(0xbf9cf968);
		expect(retryRequestKey('j1')).toBe('cvx:retry-request:j1');
		expect(retryRequestKey('j1', [])).toBe('cvx:retry-request:j1');
		expect(retryRequestKey('j1', ['a', 'b'])).toBe(`cvx:retry-request:j1:2-${fnv1a('["a","b"]').toString(16)}`);
		expect(retryRequestKey('j1', ['b', 'a'])).toBe(retryRequestKey('j1', ['a', 'b']));
		expect(retryRequestKey('j1', ['B', 'a'])).not.toBe(retryRequestKey('j1', ['b', 'a']));
	});
});

const sealedPlan = (extra: Record<string, unknown> = {}) => ({
	source_connection_id: 's',
	target_connection_id: 't',
	source_connection_revision: 1,
	target_connection_revision: 2,
	objects: [],
	actions: [],
	...extra
});

// Only the members recovery reads are set.
const job = (extra: Record<string, unknown> = {}): RecoveryJob =>
	({
	id: 'j1',
	model_id: 'm1',
	status: 'failed',
	audit_snapshot: { model_name: 'M', tables: [{ table_name: 'a' }, { table_name: 'b' }, { table_name: 'c' }, { table_name: 'd' }] },
	table_results: [
		{ table_name: 'a', status: 'completed', rows_written: 5 },
		{ table_name: 'b', status: 'failed', rows_written: 12 },
		{ table_name: 'c', status: 'interrupted', rows_written: 3 }
	],
	execution_snapshot: {
		destination_plan_hash: 'a'.repeat(64),
		resolved_destination: { plan: sealedPlan() }
	} as RecoveryJob['execution_snapshot'],
	...extra
	}) as RecoveryJob;

describe('retry scope', () => {
	it('sorts tables into partial, interrupted and safe', () => {
		expect(classifyRetryScope(job())).toEqual({
			safe: ['d'],
			partial: [{ table_name: 'b', rows_written: 12 }],
			interrupted: ['c']
		});
	});

	it.each([
		['replace with REPLACE_TABLE', 'replace', 'REPLACE_TABLE', true],
		['replace without the action', 'replace', 'CREATE_TABLE', false],
		['append with REPLACE_TABLE', 'append', 'REPLACE_TABLE', false]
	])('%s', (_n, mode, kind, safe) => {
		const j = job({
			execution_snapshot: {
				resolved_destination: { plan: sealedPlan({ objects: [{ name: 'b', mode }], actions: [{ kind, object: 'b' }] }) }
			} as RecoveryJob['execution_snapshot']
		});
		expect(classifyRetryScope(j).safe.includes('b')).toBe(safe);
	});
});

describe('retry family', () => {
	const f = (id: string, parent: string | undefined, status: string) => ({ id, parent_job_id: parent, status });
	it('walks from the root breadth first, once per job', () => {
		const jobs = [f('r', undefined, 'failed'), f('x', 'r', 'failed'), f('y', 'r', 'completed'), f('z', 'x', 'completed'), f('me', 'x', 'failed')];
		expect(findRetryInFamily(jobs, 'me', (j) => j.status === 'completed')?.id).toBe('y');
		expect(findRetryInFamily(jobs, 'y', (j) => j.status === 'completed')?.id).toBe('z');
	});
	it('takes a parent outside the list as the root', () => {
		const jobs = [f('me', 'gone', 'failed'), f('sib', 'gone', 'running')];
		expect(findRetryInFamily(jobs, 'me', (j) => j.status === 'running')?.id).toBe('sib');
	});
	it('ends on a loop', () => {
		const jobs = [f('a', 'b', 'failed'), f('b', 'a', 'failed'), f('c', 'a', 'running')];
		expect(findRetryInFamily(jobs, 'a', (j) => j.status === 'running')?.id).toBe('c');
		expect(findRetryInFamily(jobs, 'a', () => false)).toBeUndefined();
	});
});

describe('audit document', () => {
	const summary = (table_name: string, total: number) => ({ table_name, total, pending: total, replayed: 0, excluded: 0, failed: 0, replayable: total, to_replay: total });

	it('leaves out absent fields, truncates and marks unreadable tables', async () => {
		const rows = Array.from({ length: 1500 }, (_, i) => ({ row_number: i + 1, key: { id: null }, category: 'x', status: 'pending', replayable: true }));
		const fetched = await fetchAuditRows([summary('big', 1500), summary('lost', 2), summary('none', 0)], async (t) => {
			if (t === 'lost') throw new Error('HTTP 500');
			return { rows };
		});
		expect([...fetched.keys()]).toEqual(['big', 'lost']);
		const doc = buildTransferAudit(
			{
				id: 'j1',
				status: 'partial',
				model_id: 'm1',
				error_summary: null as unknown as string,
				table_results: [{ table_name: 'big', status: 'partial', rows_read: 10, rows_written: 8 }],
				verifications: [
					{ table_name: 'big', status: 'failed', source_count: 1510, target_count: 10 },
					{ table_name: 'v', status: 'failed', source_count: 9, target_count: 3, checked_at: '0001-01-01T00:00:00Z' }
				],
				rejected_row_summaries: [summary('big', 1500), summary('lost', 2)]
			} as RecoveryJob,
			fetched,
			new Date('2026-03-01T10:00:00.000Z')
		);
		const parsed = JSON.parse(auditJson(doc));
		expect(parsed.format).toBe('corvane-transfer-audit-v1');
		expect(parsed.exported_at).toBe('2026-03-01T10:00:00.000Z');
		expect(parsed.model).toEqual({ id: 'm1' });
		expect(Object.keys(parsed.job)).toEqual(['id', 'status', 'table_results', 'verifications', 'rejected_rows']);
		const [big, lost] = parsed.job.rejected_rows;
		expect(big.rows).toHaveLength(1000);
		expect(big.rows_truncated).toBe(true);
		expect(big.rows[0].key).toEqual({ id: null });
		expect(lost).toMatchObject({ rows: [], rows_unavailable: true });
		expect(lost.rows_truncated).toBeUndefined();
		expect(parsed.job.verifications[0]).toMatchObject({ reason: 'explained_by_rejected_rows', counted_in_outcome: false });
		expect(parsed.job.verifications[1]).toMatchObject({ reason: 'unexplained', counted_in_outcome: true });
		expect(parsed.job.verifications[1].checked_at).toBeUndefined();
	});
});

describe('recovery panels', () => {
	beforeEach(() => sessionStorage.clear());

	const store = (jobs: Job[] = []) => {
		const list = writable<Job[]>(jobs);
		return { subscribe: list.subscribe, addOrUpdate: vi.fn() };
	};

	it('repeats the request id after a failure and forgets it after a success', async () => {
		const retryFailed = vi
			.fn()
			.mockRejectedValueOnce(new ApiRequestError(503, 'HTTP 503'))
			.mockResolvedValueOnce({ id: 'child', status: 'pending', parent_job_id: 'j1' });
		const s = store();
		const navigate = vi.fn();
		const notify = vi.fn();
		render(RecoveryPanels, { job: job(), client: { retryFailed }, store: s, navigate, notify });
		const user = userEvent.setup();
		const button = screen.getByRole('button', { name: 'Reprendre les tables restantes' });
		await user.click(button);
		await screen.findByText(/La reprise n’a pas pu être lancée/);
		await user.click(button);
		await vi.waitFor(() => expect(navigate).toHaveBeenCalledWith('/transfers/child'));
		expect(retryFailed.mock.calls[0][1]).toBe(retryFailed.mock.calls[1][1]);
		expect(retryFailed.mock.calls[0][2]).toEqual([]);
		expect(s.addOrUpdate).toHaveBeenCalledWith(expect.objectContaining({ id: 'child' }));
		expect(sessionStorage.getItem('cvx:retry-request:j1')).toBeNull();
		expect(notify).toHaveBeenLastCalledWith('Reprise lancée. Surveillez la nouvelle tentative.', 'success');
	});

	it('retries only the safe tables and explains a refusal', async () => {
		const retryFailed = vi.fn().mockRejectedValue(new ApiRequestError(409, 'x', { code: 'RETRY_UNSAFE' }));
		render(RecoveryPanels, { job: job(), client: { retryFailed }, store: store(), navigate: vi.fn() });
		expect(screen.getByText(/b — 12\s+lignes écrites/)).toBeTruthy();
		expect(screen.getByText(/1 table a été interrompue :\s+c\./)).toBeTruthy();
		await userEvent.setup().click(screen.getByRole('button', { name: 'Reprendre uniquement la table sans ligne écrite' }));
		await screen.findByText(/pour certaines tables \(liste ci-dessous\)/);
		expect(retryFailed.mock.calls[0][2]).toEqual(['d']);
		expect(sessionStorage.getItem(retryRequestKey('j1', ['d']))).toBe(retryFailed.mock.calls[0][1]);
	});

	it('offers an interrupted job its retry, emptying the tables it left rows in only when asked', async () => {
		const retryFailed = vi.fn().mockResolvedValue({ id: 'child', status: 'pending', parent_job_id: 'j1' });
		const navigate = vi.fn();
		render(RecoveryPanels, {
			job: job({ status: 'interrupted' }),
			client: { retryFailed },
			store: store(),
			navigate
		});
		expect(screen.getByRole('button', { name: 'Reprendre les tables restantes' })).toBeTruthy();
		await userEvent.setup().click(screen.getByRole('button', { name: 'Vider ces 2 tables dans la destination puis reprendre' }));
		await vi.waitFor(() => expect(navigate).toHaveBeenCalledWith('/transfers/child'));
		expect(retryFailed.mock.calls[0][2]).toEqual([]);
		expect(retryFailed.mock.calls[0][3]).toEqual(['b', 'c']);
	});

	it('shows nine partial tables as eight and one more', () => {
		const names = 'abcdefghi'.split('');
		render(RecoveryPanels, {
			job: job({
				audit_snapshot: { tables: names.map((table_name) => ({ table_name })) },
				table_results: names.map((table_name) => ({ table_name, status: 'failed', rows_written: 1 }))
			}),
			store: store()
		});
		expect(screen.getByText('9 tables contiennent déjà des lignes écrites dans la destination.')).toBeTruthy();
		expect(screen.getAllByText(/— 1\s+ligne écrite/)).toHaveLength(8);
		expect(screen.getByText('… et 1 autre')).toBeTruthy();
	});

	it('points to a running retry instead of offering one', () => {
		render(RecoveryPanels, {
			job: job({ status: 'partial' }),
			store: store([{ id: 'kid', parent_job_id: 'j1', status: 'running' } as unknown as Job])
		});
		expect(screen.getByText('Une reprise est déjà en cours pour cette exécution.')).toBeTruthy();
		expect(screen.getByRole('link', { name: 'Voir la nouvelle tentative' }).getAttribute('href')).toBe('/transfers/kid');
		expect(screen.queryByRole('button')).toBeNull();
	});

	it.each([
		['no plan hash', { destination_plan_hash: 'abc', resolved_destination: { plan: sealedPlan() } }],
		['no revision', { destination_plan_hash: 'a'.repeat(64), resolved_destination: { plan: sealedPlan({ target_connection_revision: 0 }) } }]
	])('disables retry with an incomplete snapshot (%s)', (_n, snapshot) => {
		render(RecoveryPanels, { job: job({ execution_snapshot: snapshot as RecoveryJob['execution_snapshot'] }), store: store() });
		expect(screen.getByText('Instantané immuable incomplet.')).toBeTruthy();
		expect(screen.queryByRole('button')).toBeNull();
	});
});
