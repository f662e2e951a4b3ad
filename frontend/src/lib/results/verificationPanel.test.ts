import { describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import VerificationPanel from './VerificationPanel.svelte';

describe('VerificationPanel', () => {
	it('gives the average rate of the rows written over the time the tables took', () => {
		render(VerificationPanel, {
			// an append run: the destination held 2,000,000 rows before it
			verifications: [
				{ table_name: 'a', status: 'passed', source_count: 1000, target_count: 2_001_000 },
				{ table_name: 'b', status: 'passed', source_count: 500, target_count: 500 }
			] as never,
			results: [
				{ table_name: 'a', status: 'completed', rows_read: 1000, rows_written: 1000, duration_ms: 4000 },
				{ table_name: 'b', status: 'completed', rows_read: 500, rows_written: 500, duration_ms: 1000 }
			] as never,
			rejected: [],
			durationMs: 6500,
			zoneLabel: 'heure locale, UTC'
		});
		const rate = screen.getByText('Débit moyen').nextElementSibling?.textContent;
		expect(rate).toBe('300 lignes/s');
	});
});
