import { describe, expect, it } from 'vitest';
import { joinNames, repairAvailability, REPAIR_SUPPORT, repairMissingFor } from './support';

describe('repair sentences', () => {
	it.each([
		[['A'], 'et', 'A'],
		[['A', 'B'], 'et', 'A et B'],
		[['A', 'B', 'C'], 'ou', 'A, B ou C'],
		[[], 'et', '']
	] as const)('%j joined with %s', (names, word, text) => expect(joinNames([...names], word)).toBe(text));

	it('builds its sentences from the support table', () => {
		expect(repairAvailability()).toBe(
			'« Réparer la structure » est proposé pour MySQL et MariaDB, PostgreSQL (Neon, Supabase), SQL Server et Oracle ; il n’existe pas pour Firebird ou SQLite.'
		);
		const all = REPAIR_SUPPORT.map((f) => ({ ...f, supported: true }));
		expect(repairAvailability(all)).toBe('« Réparer la structure » est proposé pour toutes les destinations.');
		expect(repairMissingFor(REPAIR_SUPPORT.map((f) => ({ ...f, supported: f.id !== 'sqlite' })))).toContain('est SQLite :');
	});
});
