import { describe, expect, it } from 'vitest';
import { ApiRequestError } from '$lib/api/backend';
import { lookupEngine } from './engines';
import { pageItems, paginate } from './pagination';
import { concurrencySummary, isInvalidCron, isNameAlreadyUsed, selectionSummary } from './summaries';

describe('pagination', () => {
	it.each([
		[95, 8, 6, [1, '…', 5, 6, 7, '…', 12]],
		[95, 8, 2, [1, 2, 3, '…', 12]],
		[95, 8, 11, [1, '…', 10, 11, 12]],
		[95, 8, 99, [1, '…', 11, 12]],
		[0, 8, 1, [1]],
		[56, 8, 4, [1, 2, 3, 4, 5, 6, 7]]
	])('%i items of %i on page %i', (total, size, page, items) => {
		expect(pageItems(total, size, page)).toEqual(items);
	});

	it('slices a page', () => {
		expect(paginate([1, 2, 3, 4, 5], 2, 2)).toEqual([3, 4]);
		expect(paginate([1, 2, 3], 3, 2)).toEqual([]);
	});
});

describe('engine lookup', () => {
	it.each([
		['postgres', 'postgres', 'neutral'],
		['SQL SERVER', 'SQL Server', 'sqlserver'],
		['  MariaDB ', 'MariaDB', 'mariadb'],
		['neon', 'Neon', 'neon'],
		['', '', 'neutral'],
		[' Bidule ', 'Bidule', 'neutral']
	])('%j reads %j with mark %s', (name, label, mark) => {
		expect(lookupEngine(name)).toMatchObject({ label, mark });
	});
});

describe('summaries and error codes', () => {
	it.each([
		[0, 1, 'séquentiel, lots automatiques'],
		[5000, 4, '4 workers, lots de 5000'],
		[100, 0, 'séquentiel, lots de 100']
	])('concurrencySummary(%i, %i)', (batch, workers, text) => {
		expect(concurrencySummary(batch, workers)).toBe(text);
	});

	it('summarises a selection', () => expect(selectionSummary(3, 10)).toBe('3 / 10 tables sélectionnées'));

	it.each([
		[new ApiRequestError(409, 'Nom déjà pris', { code: 'NAME_ALREADY_USED' }), 'Nom déjà pris', undefined],
		[new ApiRequestError(400, 'Expression invalide', { code: 'INVALID_CRON' }), undefined, 'Expression invalide'],
		[new ApiRequestError(409, 'x', { code: 'OTHER' }), undefined, undefined],
		[new ApiRequestError(400, 'Nom déjà pris', { code: 'NAME_ALREADY_USED' }), undefined, undefined],
		[new Error('Nom déjà pris'), undefined, undefined]
	])('reads %s', (err, name, cron) => {
		expect(isNameAlreadyUsed(err)).toBe(name);
		expect(isInvalidCron(err)).toBe(cron);
	});
});
