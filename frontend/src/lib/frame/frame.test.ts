import { describe, expect, it } from 'vitest';
import { activeMigrationsText, nextBackendStatus, type StatusTracker } from './backendStatus';
import { errorPageMessage } from './errorPage';
import { focusPageHeading } from './focus';
import { rovingIndex } from './keys';
import { isCurrentLink } from './navigation';
import { placeTooltip } from './placeTooltip';
import { readStoredTheme } from './theme';

describe('placeTooltip', () => {
	const viewport = { width: 1000, height: 800 };
	const panel = { width: 100, height: 40 };
	it.each([
		['keeps the preferred side', 'top', { top: 400, left: 450, width: 100, height: 20 }, { side: 'top', left: 450, top: 352 }],
		['takes the opposite side', 'top', { top: 20, left: 450, width: 100, height: 20 }, { side: 'bottom', left: 450, top: 48 }],
		['clamps to the left margin', 'bottom', { top: 400, left: 0, width: 20, height: 20 }, { side: 'bottom', left: 8, top: 428 }],
		['goes left when the right is short', 'right', { top: 400, left: 950, width: 20, height: 20 }, { side: 'left', left: 842, top: 390 }]
	] as const)('%s', (_name, side, trigger, expected) => {
		expect(placeTooltip(side, trigger, panel, viewport)).toEqual(expected);
	});

	it('takes a vertical side only when its room is strictly larger than the horizontal room', () => {
		const wide = { width: 300, height: 200 };
		const narrow = { width: 320, height: 300 };
		// right edge, no horizontal fit; vertical rooms 142 / 142 against horizontal 142: horizontal wins the tie
		const trigger = { top: 150, left: 150, width: 20, height: 0 };
		expect(placeTooltip('right', trigger, wide, narrow).side).toBe('left');
		// one pixel more of vertical room: top
		expect(placeTooltip('right', { ...trigger, top: 151 }, wide, { width: 320, height: 302 }).side).toBe('top');
	});
});

describe('current link', () => {
	it.each([
		['/transfers', '/transfers/abc', true],
		['/models', '/models-old', false],
		['/models', '/models', true],
		['/', '/', true],
		['/', '/connections', false],
		['/connections', '/', false]
	])('%s on %s: %s', (href, path, current) => expect(isCurrentLink(href, path)).toBe(current));
});

describe('backendStatus', () => {
	const run = (states: ('connected' | 'reconnecting' | 'disconnected')[]) => {
		let t: StatusTracker = { status: 'starting', everConnected: false };
		const seen: string[] = [];
		for (const s of states) {
			t = nextBackendStatus(t, s);
			seen.push(t.status);
		}
		return seen;
	};
	it.each([
		[['disconnected'], ['unavailable']],
		[['reconnecting', 'reconnecting', 'connected'], ['unavailable', 'unavailable', 'ready']],
		[['connected', 'reconnecting', 'connected'], ['ready', 'reconnecting', 'reconnected']],
		[['connected', 'disconnected'], ['ready', 'reconnecting']]
	] as const)('%j gives %j', (states, statuses) => expect(run([...states])).toEqual(statuses));
});

describe('status line', () => {
	it.each([
		[0, 'Aucune migration en cours'],
		[1, '1 migration en cours'],
		[2, '2 migrations en cours']
	])('%i running: %s', (count, text) => expect(activeMigrationsText(count)).toBe(text));
});

describe('error page', () => {
	it.each([
		[404, 'Not Found', 'Page introuvable.'],
		[500, 'Internal Error', 'Une erreur inattendue est survenue.'],
		[500, undefined, 'Une erreur inattendue est survenue.'],
		[403, 'Accès refusé à ce modèle.', 'Accès refusé à ce modèle.']
	])('%i %s: %s', (status, message, text) => expect(errorPageMessage(status, message)).toBe(text));
});

describe('stored theme', () => {
	const storage = (value: string | null) => ({ getItem: () => value });
	it.each([
		['light', 'light'],
		['dark', 'dark'],
		['Light', 'dark'],
		['blue', 'dark'],
		[null, 'dark']
	])('%s gives %s', (value, theme) => expect(readStoredTheme(storage(value))).toBe(theme));

	it('is dark when storage throws', () => {
		expect(
			readStoredTheme({
				getItem: () => {
					throw new Error('denied');
				}
			})
		).toBe('dark');
	});
});

describe('focus after a page change', () => {
	it('goes to the new page heading, made focusable, else to the page', () => {
		const main = document.createElement('main');
		main.tabIndex = 0;
		main.innerHTML = '<button>Retour</button><h1>Connexions</h1>';
		document.body.append(main);
		const heading = focusPageHeading(main);
		expect(heading?.tagName).toBe('H1');
		expect(document.activeElement).toBe(heading);
		expect(heading?.getAttribute('tabindex')).toBe('-1');
		main.innerHTML = '<p>rien</p>';
		expect(focusPageHeading(main)).toBe(main);
		expect(document.activeElement).toBe(main);
		main.remove();
	});
});

describe('rovingIndex', () => {
	it.each([
		['ArrowDown', 0, 3, 'vertical', 1],
		['ArrowDown', 2, 3, 'vertical', 0],
		['ArrowUp', 0, 3, 'vertical', 2],
		['ArrowDown', -1, 3, 'vertical', 0],
		['ArrowUp', -1, 3, 'vertical', 2],
		['ArrowRight', 1, 3, 'horizontal', 2],
		['ArrowLeft', 0, 3, 'horizontal', 2],
		['Home', 2, 3, 'vertical', 0],
		['End', 0, 3, 'horizontal', 2],
		['ArrowRight', 0, 3, 'vertical', null],
		['ArrowDown', 0, 3, 'horizontal', null],
		['Enter', 0, 3, 'vertical', null],
		['ArrowDown', 0, 0, 'vertical', null]
	] as const)('%s from %i of %i (%s) goes to %s', (key, index, count, orientation, want) => {
		expect(rovingIndex(key, index, count, orientation)).toBe(want);
	});
});
