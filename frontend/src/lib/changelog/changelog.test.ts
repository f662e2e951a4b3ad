import { describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import ChangelogPage from '../../routes/changelog/+page.svelte';
import { parseChangelog, releaseNotes } from './changelog';

const release = (n: number, sep = '-') => `## [1.0.${n}] ${sep} 2026-01-0${n}`;

describe('parseChangelog', () => {
	it('reads any dash, puts a note before a category under "Notes", and ignores the rest', () => {
		const text = [
			'# Changelog',
			'- ignorée avant toute version',
			'## [2.2.3] — 2026-09-01',
			'- note sans catégorie',
			'### Ajouté',
			'- une',
			'  suite de ligne ignorée',
			'-collée ignorée',
			'### Corrigé',
			'## [2.2.2]–2026-08-01\r',
			'###  Sécurité\r',
			'-   deux\r'
		].join('\n');
		expect(parseChangelog(text)).toEqual([
			{ version: '2.2.3', date: '2026-09-01', categories: [{ title: 'Notes', items: ['note sans catégorie'] }, { title: 'Ajouté', items: ['une'] }, { title: 'Corrigé', items: [] }] },
			{ version: '2.2.2', date: '2026-08-01', categories: [{ title: 'Sécurité', items: ['deux'] }] }
		]);
	});

	it('stops at a sixth release', () => {
		const text = [1, 2, 3, 4, 5, 6].map((n) => release(n, n % 2 ? '-' : '–')).join('\n') + '\n### Ajouté\n- x';
		const releases = parseChangelog(text);
		expect(releases.map((r) => r.version)).toEqual(['1.0.1', '1.0.2', '1.0.3', '1.0.4', '1.0.5']);
		expect(releases.every((r) => r.categories.length === 0)).toBe(true);
	});

	it('embeds five releases, the current one among them', () => {
		expect(releaseNotes.releases).toHaveLength(5);
		expect(releaseNotes.lookup('2.2.26')?.categories.length).toBeGreaterThan(0);
		expect(releaseNotes.lookup('2.2.21')).toBeUndefined();
	});

	it('labels each release article by its heading', () => {
		render(ChangelogPage);
		const article = screen.getByRole('article', { name: 'Version 2.2.26' });
		expect(article.id).toBe('version-2.2.26');
		expect(article.querySelector('time')?.getAttribute('datetime')).toBe('2026-12-14');
	});
});
