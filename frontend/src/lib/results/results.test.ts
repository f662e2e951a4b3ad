import { describe, expect, it } from 'vitest';
import type { JobStatus } from '$lib/api/records';
import {
	insightDuration,
	outcomeSummary,
	rejectedCardText,
	remainingWarnings,
	tablesTally,
	verificationExplanation,
	verificationReason,
	type Outcome,
	type TableResult,
	type Verification
} from './results';

describe('outcomeSummary', () => {
	it.each([
		[undefined, 'completed', 'Transfert terminé', 'neutral', /n’a pas pu être calculé/],
		[{ code: 'in_progress' }, 'completed', 'Transfert terminé', 'neutral', /^Calcul du bilan de la migration en cours…$/],
		[{ code: 'in_progress' }, 'failed', 'Transfert échoué', 'danger', /^$/],
		[{ code: 'in_progress' }, 'running', 'Transfert en cours', 'neutral', /^$/],
		[undefined, 'interrupted', 'Transfert interrompu', 'warning', /^$/],
		[{ code: 'partial' }, 'partial', 'Migration partielle', 'warning', /pas été transférées complètement/],
		[{ code: 'with_warnings' }, 'completed', 'Migration terminée avec avertissements', 'warning', /lisez-les/],
		[{ code: 'mystery' }, 'completed', 'Transfert en cours', 'neutral', /^$/]
	])('%j with status %s reads %s', (outcome, status, title, tone, detail) => {
		// codes outside the document's list on purpose
		const s = outcomeSummary(outcome as Outcome | undefined, status);
		expect(s.title).toBe(title);
		expect(s.tone).toBe(tone);
		expect(s.detail).toMatch(detail);
	});

	it('words the validated detail, with singular forms at exactly 1', () => {
		expect(outcomeSummary({ code: 'validated', verified_tables: 3, excluded_rows: 2 }, 'completed').detail).toBe(
			'Comptage des lignes contrôlé sur 3 tables. 2 lignes rejetées écartées à votre demande.'
		);
		expect(
			outcomeSummary(
				{ code: 'validated', verified_tables: 1, adaptations: 1, resolved_findings: 1, ignored_findings: 1 },
				'completed'
			).detail
		).toBe(
			'Comptage des lignes contrôlé sur 1 table. 1 adaptation réalisée automatiquement. 1 anomalie résolue depuis l’application. 1 relation laissée de côté à votre demande.'
		);
		expect(outcomeSummary({ code: 'validated' }, 'completed').detail).toBe(
			'Le comptage des lignes n’a pas été contrôlé.'
		);
	});

	it('joins the attention detail with middle dots, leaving zeros out', () => {
		expect(
			outcomeSummary({ code: 'needs_attention', rejected_rows_to_handle: 1, failed_verifications: 2 }, 'completed')
		).toEqual({
			title: 'Migration terminée avec anomalies à corriger',
			tone: 'warning',
			detail: '1 ligne rejetée à traiter · 2 contrôles de comptage échoués'
		});
		expect(outcomeSummary({ code: 'needs_attention', open_findings: 1 }, 'completed').detail).toBe(
			'1 relation ou anomalie à résoudre'
		);
	});

	it('counts successful and failed tables with plural words above 1', () => {
		const r = (status: JobStatus): TableResult => ({ table_name: status, status });
		expect(tablesTally([r('completed'), r('completed'), r('completed'), r('completed'), r('failed')])).toBe(
			'4 réussies / 1 échouée'
		);
		expect(tablesTally([r('failed'), r('failed')])).toBe('0 réussie / 2 échouées');
	});
});

describe('verificationReason', () => {
	const v = (over: Partial<Verification>): Verification => ({
		table_name: 't',
		status: 'failed',
		source_count: 10,
		target_count: 8,
		...over
	});
	const result: TableResult = { table_name: 't', status: 'completed', rows_read: 10, rows_written: 8 };

	it.each([
		['key range first, whatever the counts', v({ key_range_match: false, source_count: 0, target_count: 0 }), result, { table_name: 't', total: 2 }, 'key_range_mismatch'],
		['gap equal to the rejected rows', v({}), result, { table_name: 't', total: 2 }, 'explained_by_rejected_rows'],
		['rejected rows that do not match the gap', v({}), undefined, { table_name: 't', total: 3 }, 'unexplained'],
		['both counts 0', v({ source_count: 0, target_count: 0 }), result, undefined, 'count_unavailable'],
		['destination matching the rows written while the source changed', v({ source_count: 12, target_count: 8 }), result, undefined, 'destination_matches_rows_written'],
		['no result for the table', v({ source_count: 12 }), undefined, undefined, 'unexplained']
	])('%s', (_name, ver, res, rejected, reason) => {
		expect(verificationReason(ver, res, rejected)).toBe(reason);
	});

	it('writes the key ranges, falling back to the primary key and "aucune valeur"', () => {
		const text = verificationExplanation(
			v({ key_range_match: false, source_key_min: 1, source_key_max: 12000, target_key_min: null as unknown as undefined, target_key_max: 5 }),
			undefined,
			undefined
		);
		expect(text).toContain('« clé primaire »');
		expect(text).toContain('source : 1 à 12\u202f000 ; destination : aucune valeur');
	});

	it('words the source-change explanation with singular counts', () => {
		const text = verificationExplanation(
			v({ source_count: 2, target_count: 1 }),
			{ table_name: 't', status: 'completed', rows_read: 1, rows_written: 1 },
			undefined
		);
		expect(text).toContain('(1 ligne)');
		expect(text).toContain('la source compte 2 lignes alors que le transfert en a lu 1 ligne');
	});
});

describe('insightDuration', () => {
	it.each([
		[400, '1 s'],
		[59400, '59 s'],
		[60000, '1 min'],
		[3599999, '59 min'],
		[3600000, '1 h'],
		[5400000, '1 h 30 min']
	])('%i ms is %s', (ms, text) => expect(insightDuration(ms)).toBe(text));
});

describe('remainingWarnings', () => {
	const results: TableResult[] = [
		{ id: '1', table_name: 'a', status: 'completed', error_message: 'colonne tronquée\n\nclé convertie' },
		{ id: '2', table_name: 'b', status: 'completed', error_message: 'clé convertie' },
		{ id: '3', table_name: 'c', status: 'failed', error_message: 'refusé' }
	];

	it('drops lines explained by a handled finding of the same table, and tables left empty', () => {
		const out = remainingWarnings(results, [
			{ table_name: 'a', message: 'clé convertie', status: 'resolved' },
			{ table_name: 'b', message: 'clé convertie', severity: 'adapted' }
		]);
		expect(out).toEqual([{ ...results[0], error_message: 'colonne tronquée' }]);
	});

	it('keeps lines whose finding is still open or belongs to another table', () => {
		const out = remainingWarnings(results, [
			{ table_name: 'a', message: 'clé convertie', status: 'open' },
			{ table_name: 'x', message: 'clé convertie', status: 'ignored' }
		]);
		expect(out.map((r) => [r.table_name, r.error_message])).toEqual([
			['a', 'colonne tronquée\nclé convertie'],
			['b', 'clé convertie']
		]);
	});
});

describe('rejectedCardText', () => {
	it('counts pending and failed rows, or says everything was handled', () => {
		expect(
			rejectedCardText([{ table_name: 'a', total: 5, pending: 1, failed: 0 }], '2026-01-05T10:00:00Z', 'heure locale, Europe/Paris')
		).toMatch(/^1 ligne à traiter : corrigez-les .* du 05\/01\/2026 11:00 \(heure locale, Europe\/Paris\)\.$/);
		expect(rejectedCardText([{ table_name: 'a', total: 5, pending: 0, failed: 0 }], undefined, 'z')).toBe(
			"Toutes les lignes rejetées conservées ont été traitées. Vous pouvez consulter l'historique."
		);
	});
});
