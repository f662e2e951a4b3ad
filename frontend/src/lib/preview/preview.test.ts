import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import { ApiRequestError } from '$lib/api/backend';
import { connectionsApi } from '$lib/api/client';
import ImageLightbox from './ImageLightbox.svelte';
import MediaCell from './MediaCell.svelte';
import TableDetail from './TableDetail.svelte';
import TypedCell from './TypedCell.svelte';
import {
	booleanWord,
	fieldCell,
	formatNumeric,
	safeHref,
	sampleText,
	shortenedText,
	tabId,
	tableRelations,
	withRelations,
	type PreviewCell
} from './preview';

const settle = async () => {
	await tick();
	await new Promise((r) => setTimeout(r, 0));
	await tick();
};

// A 1 × 1 PNG.
const PNG =
	'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

describe('relations of a table', () => {
	const detected = [
		{ name: 'fk_client', columns: ['CLIENT_ID'], referenced_table: 'CLIENTS', referenced_columns: ['ID'], origin: 'detected' },
		{ name: 'fk_vendeur', columns: ['vendeur_id'], referenced_table: 'vendeurs', referenced_columns: ['id'] }
	];
	const model = [
		{ table_name: 'commandes', columns: ['client_id'], referenced_table: 'clients', referenced_columns: ['id'] },
		{ name: 'autre', table_name: 'lignes', columns: ['x'], referenced_table: 'y', referenced_columns: ['z'] }
	];

	it('lets a model relation hide the detected one on the same columns and names it', () => {
		const merged = tableRelations('COMMANDES', detected, model);
		expect(merged.map((r) => r.name)).toEqual(['fk_vendeur', 'model_commandes_client_id_clients']);
		expect(merged[1].origin).toBe('model');
	});

	it('keeps a detected relation whose columns differ in number or order', () => {
		const two = [{ columns: ['a', 'b'], referenced_table: 't', referenced_columns: ['a', 'b'] }];
		const merged = tableRelations('x', two, [
			{ table_name: 'x', columns: ['b', 'a'], referenced_table: 't', referenced_columns: ['b', 'a'] },
			{ table_name: 'x', columns: ['a'], referenced_table: 't', referenced_columns: ['a'] }
		]);
		expect(merged).toHaveLength(3);
	});

	it('recomputes the foreign-key role of the sample columns', () => {
		const relations = tableRelations('commandes', detected, model);
		const columns = withRelations(
			[
				{ name: 'Client_Id', roles: ['foreign_key'], foreign_keys: [] },
				{ name: 'total', roles: ['foreign_key', 'primary_key'], foreign_keys: [] }
			],
			relations
		);
		expect(columns[0].roles).toEqual(['foreign_key']);
		expect(columns[0].foreign_keys.map((r) => r.referenced_table)).toEqual(['clients']);
		expect(columns[1].roles).toEqual(['primary_key']);
		expect(columns[1].foreign_keys).toEqual([]);
	});

	it('builds tab ids from letters, digits, "_" and "-" only', () => {
		expect(tabId('dbo.Ventes 2024', 'sample')).toBe('table-detail-dbo-Ventes-2024-sample');
	});
});

describe('cell texts', () => {
	it.each([
		['1234567.891', '1 234 567.891'],
		['-1234', '-1 234'],
		['+999', '+999'],
		['12,50 EUR', '12,50 EUR'],
		['1000000 usd', '1000000 usd'],
		['€1234', '€1234'],
		['1e5', '1e5'],
		['12.', '12.'],
		['', '']
	])('number %j reads %j', (raw, text) => expect(formatNumeric(raw)).toBe(text));

	it.each([
		['https://exemple.fr/a', 'url', 'https://exemple.fr/a'],
		['HTTP://EXEMPLE.FR', 'url', 'HTTP://EXEMPLE.FR'],
		['mailto:a@b.fr', 'url', 'mailto:a@b.fr'],
		['data:text/plain,abc', 'url', null],
		['javascript:alert(1)', 'url', null],
		['https://', 'url', null],
		['mailto:', 'url', null],
		['//exemple.fr', 'url', null],
		['a@b.fr', 'email', 'mailto:a@b.fr'],
		['a@b@c.fr', 'email', null],
		['a@localhost', 'email', null],
		['a b@c.fr', 'email', null],
		['a@b.fr', 'url', null]
	])('link %j of kind %s → %j', (text, kind, href) => expect(safeHref(kind, text)).toBe(href));

	it('cuts a long text after 120 characters only', () => {
		const exact = 'x'.repeat(120);
		expect(shortenedText(exact)).toEqual({ text: exact, cut: false });
		expect(shortenedText(exact + 'y')).toEqual({ text: `${exact}…`, cut: true });
	});

	it.each([
		['TRUE', 'Vrai'], ['1', 'Vrai'], ['Oui', 'Vrai'], ['yes', 'Vrai'],
		['false', 'Faux'], ['0', 'Faux'], ['NON', 'Faux'], ['no', 'Faux'],
		['peut-être', null], [undefined, null]
	])('boolean %j reads %j', (raw, word) => expect(booleanWord(raw)).toBe(word));

	it.each<[PreviewCell | undefined, string]>([
		[undefined, 'NULL'],
		[{ kind: 'null', state: 'available' }, 'NULL'],
		[{ kind: 'password', state: 'available' }, '••••••••'],
		[{ kind: 'short_text', state: 'available', raw: '' }, ''],
		[{ kind: 'image', state: 'unavailable' }, 'indisponible'],
		[{ kind: 'image', state: 'truncated' }, 'tronqué'],
		[{ kind: 'image', state: 'available' }, '']
	])('sample cell %j reads %j', (cell, text) => expect(sampleText(cell)).toBe(text));

	it('stands in for a missing, unavailable or invalid cell in the row dialog', () => {
		expect(fieldCell(undefined)).toEqual({
			kind: 'unknown', state: 'unavailable', source_type: '', error: { code: 'media_unavailable' }
		});
		const shown = { kind: 'integer', state: 'available', raw: '4', source_type: 'int' };
		expect(fieldCell(shown)).toBe(shown);
		expect(fieldCell({ ...shown, invalid: true })).toMatchObject({ raw: '4', invalid: true, error: { code: 'media_unavailable' } });
		const media = fieldCell({ kind: 'image', state: 'unavailable', media: { base64: PNG }, error: { code: 'too_big' } });
		expect(media.media).toBeUndefined();
		expect(media.error).toEqual({ code: 'too_big' });
	});
});

function renderCell(cell: PreviewCell, copyError?: string) {
	return render(TypedCell, { cell, tableName: 'clients', columnName: 'valeur', rowIndex: 2, copyError });
}

describe('TypedCell', () => {
	it.each<[PreviewCell, string]>([
		[{ kind: 'null', state: 'available' }, 'NULL'],
		[{ kind: 'short_text', state: 'available', raw: 'Dupont' }, 'Dupont'],
		[{ kind: 'uuid', state: 'available', raw: '6f1c' }, '6f1c'],
		[{ kind: 'spatial', state: 'available', raw: 'POINT(1 2)' }, 'POINT(1 2)'],
		[{ kind: 'unknown', state: 'available', raw: 'x', source_type: 'GEOGRAPHY' }, 'x GEOGRAPHY'],
		[{ kind: 'boolean', state: 'available', raw: 'oui' }, 'Vrai'],
		[{ kind: 'boolean', state: 'available', raw: '' }, '—'],
		[{ kind: 'boolean', state: 'available', raw: 'N/A' }, 'N/A'],
		[{ kind: 'integer', state: 'available', raw: '1234567' }, '1 234 567'],
		[{ kind: 'decimal', state: 'available', raw: '1234567.891' }, '1 234 567.891'],
		[{ kind: 'money', state: 'available', raw: '12,50 EUR' }, '12,50 EUR'],
		[{ kind: 'date', state: 'available', raw: '2024-01-31' }, '2024-01-31'],
		[{ kind: 'time', state: 'available', raw: '08:00:00' }, '08:00:00'],
		[{ kind: 'datetime', state: 'available', raw: '2024-01-31 08:00' }, '2024-01-31 08:00'],
		[{ kind: 'duration', state: 'available', raw: 'PT5M' }, 'PT5M'],
		[{ kind: 'binary', state: 'available', media: { mime_type: 'application/zip', size_bytes: 42 } }, 'application/zip42 octetsBinaire']
	])('%j reads %j', (cell, text) => {
		const { container } = renderCell(cell);
		const value = container.querySelector('.cvx-typed-value') as HTMLElement;
		expect(value.textContent?.replace(/\s+/g, ' ').trim().replace(/ (?=\d+ octets)|(?<=octets) /g, '')).toBe(text);
		const root = container.querySelector('.cvx-typed-cell') as HTMLElement;
		expect(root.dataset.kind).toBe(cell.kind);
		expect(root.dataset.state).toBe(cell.state);
	});

	it('masks a password without offering a copy', () => {
		renderCell({ kind: 'password', state: 'available' });
		expect(screen.getByRole('img', { name: 'Mot de passe masqué' }).textContent).toBe('••••••••');
		expect(screen.queryByRole('button', { name: /Copier/ })).toBeNull();
	});

	it('shows 120 characters of a long text and toggles the rest', async () => {
		const user = userEvent.setup();
		const raw = 'a'.repeat(120) + 'b';
		const { container } = renderCell({ kind: 'long_text', state: 'available', raw });
		const text = () => container.querySelector('.cvx-long-text')?.textContent;
		expect(text()).toBe('a'.repeat(120) + '…');
		await user.click(screen.getByRole('button', { name: 'Afficher tout' }));
		expect(text()).toBe(raw);
		await user.click(screen.getByRole('button', { name: 'Réduire' }));
		expect(text()).toBe('a'.repeat(120) + '…');
	});

	it('marks invalid JSON and offers a formatted view of an object only', () => {
		const { unmount } = renderCell({ kind: 'json', state: 'available', raw: '{"a":[1,2]}' });
		expect(screen.getByText('Vue formatée (dérivée)')).toBeTruthy();
		expect(document.querySelector('details pre')?.textContent).toBe('{\n  "a": [\n    1,\n    2\n  ]\n}');
		unmount();
		const second = renderCell({ kind: 'json', state: 'available', raw: '{a:1' });
		expect(screen.getByText('JSON invalide')).toBeTruthy();
		second.unmount();
		renderCell({ kind: 'json', state: 'available', raw: '42' });
		expect(screen.queryByText('JSON invalide')).toBeNull();
		expect(screen.queryByText('Vue formatée (dérivée)')).toBeNull();
	});

	it('links only safe addresses, without referrer or opener', () => {
		const { unmount } = renderCell({ kind: 'url', state: 'available', raw: 'https://exemple.fr' });
		const link = screen.getByRole('link', { name: 'https://exemple.fr' });
		expect(link.getAttribute('rel')).toBe('noopener noreferrer');
		expect(link.getAttribute('target')).toBe('_blank');
		unmount();
		renderCell({ kind: 'url', state: 'available', raw: 'javascript:alert(1)' });
		expect(screen.queryByRole('link')).toBeNull();
		expect(screen.getByText('javascript:alert(1)')).toBeTruthy();
	});

	it('copies the Base64 content before the raw text and announces the outcome', async () => {
		const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('refusé'));
		Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
		const { container } = renderCell({
			kind: 'binary', state: 'available', raw: 'ignored', media: { mime_type: 'application/octet-stream', size_bytes: 3, base64: 'AAEC' }
		});
		const button = screen.getByRole('button', { name: 'Copier la valeur brute de valeur' });
		await fireEvent.click(button);
		await settle();
		expect(writeText).toHaveBeenCalledWith('AAEC');
		const live = container.querySelector('[aria-live="polite"]') as HTMLElement;
		expect(live.textContent).toBe('Valeur copiée');
		await fireEvent.click(button);
		await settle();
		expect(live.textContent).toBe('Échec de la copie');
	});

	it('announces a copy error given by the host', () => {
		const { container } = renderCell({ kind: 'short_text', state: 'available', raw: 'x' }, 'Échec de la copie');
		expect(container.querySelector('[aria-live="polite"]')?.textContent).toBe('Échec de la copie');
	});
});

describe('MediaCell', () => {
	afterEach(() => vi.restoreAllMocks());

	function stubUrls() {
		let n = 0;
		const create = vi.fn(() => `blob:test/${++n}`);
		const revoke = vi.fn();
		Object.assign(URL, { createObjectURL: create, revokeObjectURL: revoke });
		return { create, revoke };
	}

	const png = (extra: Partial<PreviewCell> = {}): PreviewCell => ({
		kind: 'image', state: 'available', media: { mime_type: 'image/png', size_bytes: 68, base64: PNG }, ...extra
	});

	it('releases the address when the cell changes and when it goes', async () => {
		const { create, revoke } = stubUrls();
		const view = render(MediaCell, { cell: png(), tableName: 'produits', columnName: 'photo', rowIndex: 3 });
		await settle();
		const thumb = screen.getByRole('button', { name: "Agrandir l'image photo" });
		expect(within(thumb).getByRole('img').getAttribute('alt')).toBe('produits, photo, ligne 3');
		expect(create).toHaveBeenCalledTimes(1);

		await view.rerender({ cell: png({ media: { mime_type: 'image/png', size_bytes: 68, base64: PNG } }), tableName: 'produits', columnName: 'photo', rowIndex: 3 });
		await settle();
		expect(revoke).toHaveBeenCalledWith('blob:test/1');
		expect(create).toHaveBeenCalledTimes(2);
		view.unmount();
		expect(revoke).toHaveBeenCalledWith('blob:test/2');
	});

	it.each<[string, PreviewCell, string]>([
		['a truncated PNG', { kind: 'image', state: 'truncated', media: { mime_type: 'image/png', size_bytes: 3145728 } }, 'Contenu tronqué3145728 octetsimage/png'],
		['an unavailable cell', { kind: 'image', state: 'unavailable', error: { code: 'too_large' } }, 'too_large'],
		['an unavailable cell without code', { kind: 'audio', state: 'unavailable' }, 'media_unavailable'],
		['an SVG image', { kind: 'image', state: 'available', media: { mime_type: 'image/svg+xml', size_bytes: 5, base64: 'PHN2Zz4=' } }, 'image/svg+xml5 octetsBinaire'],
		['an image under another kind', { kind: 'binary', state: 'available', media: { mime_type: 'image/png', size_bytes: 68, base64: PNG } }, 'image/png68 octetsBinaire'],
		['content that does not decode', { kind: 'image', state: 'available', media: { mime_type: 'image/png', size_bytes: 1, base64: '%%%' } }, 'image/png1 octetsBinaire']
	])('shows %s as facts, decoding nothing', async (_label, cell, text) => {
		const { create } = stubUrls();
		const { container } = render(MediaCell, { cell, tableName: 't', columnName: 'c', rowIndex: 1 });
		await settle();
		expect(container.textContent?.replace(/\s+/g, '')).toBe(text.replace(/\s+/g, ''));
		expect(container.querySelector('img, audio, iframe')).toBeNull();
		if (cell.state !== 'available' || cell.media?.mime_type !== 'image/png' || cell.kind !== 'image') {
			expect(create).not.toHaveBeenCalled();
		}
	});

	it('plays audio and frames a PDF in a sandbox', async () => {
		stubUrls();
		const audio = render(MediaCell, {
			cell: { kind: 'audio', state: 'available', media: { mime_type: 'audio/ogg', size_bytes: 2, base64: 'AAE=' } },
			tableName: 't', columnName: 'son', rowIndex: 1
		});
		await settle();
		expect(audio.container.querySelector('audio[controls]')?.getAttribute('src')).toBe('blob:test/1');
		audio.unmount();
		render(MediaCell, {
			cell: { kind: 'pdf', state: 'available', media: { mime_type: 'application/pdf', size_bytes: 2, base64: 'JVA=' } },
			tableName: 'factures', columnName: 'doc', rowIndex: 4
		});
		await settle();
		const frame = screen.getByTitle('Aperçu PDF — factures, doc, ligne 4');
		expect(frame.getAttribute('sandbox')).toBe('allow-same-origin allow-scripts');
	});
});

describe('ImageLightbox', () => {
	it('isolates the page, keeps focus inside, and restores both on Escape', async () => {
		const user = userEvent.setup();
		const outside = document.createElement('button');
		outside.textContent = 'dehors';
		document.body.appendChild(outside);
		const trigger = document.createElement('button');
		document.body.appendChild(trigger);
		const view = render(ImageLightbox, { open: true, src: 'blob:x', alt: 'photo', trigger, onClose: vi.fn() });
		await settle();
		const dialog = screen.getByRole('dialog', { name: "Agrandissement de l'image" });
		expect(dialog.parentElement).toBe(document.body);
		expect(outside.hasAttribute('inert')).toBe(true);
		expect(view.container.hasAttribute('inert')).toBe(true);
		const close = within(dialog).getByRole('button', { name: 'Fermer' });
		expect(document.activeElement).toBe(close);
		await user.tab();
		expect(document.activeElement).toBe(close);
		await user.tab({ shift: true });
		expect(document.activeElement).toBe(close);
		await user.keyboard('{Escape}');
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(outside.hasAttribute('inert')).toBe(false);
		expect(outside.hasAttribute('data-modal-inert')).toBe(false);
		expect(document.activeElement).toBe(trigger);
		outside.remove();
		trigger.remove();
	});

	it('closes on a click on the backdrop', async () => {
		const onClose = vi.fn();
		render(ImageLightbox, { open: true, src: 'blob:x', alt: 'photo', onClose });
		await settle();
		await fireEvent.click(document.querySelector('.cvx-lightbox-backdrop') as HTMLElement);
		await settle();
		expect(onClose).toHaveBeenCalled();
		expect(screen.queryByRole('dialog')).toBeNull();
	});
});

describe('TableDetail', () => {
	const schema = {
		Name: 'commandes',
		Columns: [
			{ Name: 'id', DataType: 'INTEGER', IsNullable: false, IsPrimaryKey: true, IsAutoIncr: true },
			{ Name: 'client_id', DataType: 'INTEGER', IsNullable: true }
		],
		Indexes: [
			{ Name: 'PRIMARY', Columns: ['id'], IsPrimary: true, IsUnique: true },
			{ Name: 'ux', Columns: ['client_id', 'id'], IsUnique: true },
			{ Name: 'ix', Columns: ['client_id'] }
		],
		ForeignKeys: [{ name: 'fk', columns: ['CLIENT_ID'], referenced_table: 'CLIENTS', referenced_columns: ['ID'] }]
	};
	const cell = (raw: string): PreviewCell => ({ kind: 'integer', state: 'available', raw, source_type: 'INTEGER' });
	const typed = (rows: unknown[], columns = ['id', 'client_id']) => ({
		format: 'typed-v1',
		media_limit_bytes: 2097152,
		columns: columns.map((name) => ({ name, data_type: 'INTEGER', roles: [], foreign_keys: [] })),
		rows,
		count: rows.length
	});

	it('loads both parts at once and follows a single-column key to its parent row', async () => {
		const user = userEvent.setup();
		let releaseSchema: (v: unknown) => void = () => {};
		vi.spyOn(connectionsApi, 'tableSchema').mockReturnValue(new Promise((r) => (releaseSchema = r)) as never);
		const preview = vi.spyOn(connectionsApi, 'tablePreview').mockImplementation((async (_id: string, table: string) => {
			if (table === 'commandes') {
				return typed([{ cells: { id: cell('1'), client_id: cell('7') } }, { error: { code: 'row_scan_failed', message: 'x' } }]);
			}
			return typed([{ cells: { id: cell('7'), nom: { kind: 'short_text', state: 'available', raw: 'Durand' } } }], ['id', 'nom']);
		}) as never);

		render(TableDetail, {
			connectionId: 'c1',
			tableName: 'commandes',
			modelForeignKeys: [{ table_name: 'commandes', columns: ['client_id'], referenced_table: 'clients', referenced_columns: ['id'] }],
			schemaMappings: [{ table_name: 'commandes', column_name: 'client_id', target_type: 'BIGINT', is_custom: true }]
		});
		expect(preview).toHaveBeenCalledWith('c1', 'commandes', { limit: 5, typed: true });
		expect(screen.getByText('Chargement du schéma…')).toBeTruthy();
		expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Colonnes', 'Échantillon']);
		releaseSchema(schema);
		await settle();

		expect(screen.getByText('2 colonnes')).toBeTruthy();
		expect(screen.getByText('PK: id')).toBeTruthy();
		expect(screen.getByText('3 index')).toBeTruthy();
		expect(screen.getByText('1 relation')).toBeTruthy();
		expect(screen.getByText('FK → clients.id')).toBeTruthy();
		expect(screen.queryByText(/CLIENTS/)).toBeNull();
		expect(screen.getByText('BIGINT')).toBeTruthy();
		const tabs = screen.getAllByRole('tab');
		expect(tabs.map((t) => t.id)).toEqual([
			'table-detail-commandes-columns', 'table-detail-commandes-sample', 'table-detail-commandes-indexes'
		]);

		await user.click(tabs[2]);
		expect(screen.getAllByRole('row').slice(1).map((r) => r.lastElementChild?.textContent?.trim())).toEqual(['PRIMARY', 'UNIQUE', 'INDEX']);

		await user.click(screen.getByRole('tab', { name: 'Échantillon' }));
		expect(screen.getByText('row_scan_failed')).toBeTruthy();
		expect(screen.getByText('2 lignes affichées (échantillon)')).toBeTruthy();
		expect(screen.queryByRole('button', { name: 'Voir le détail de la ligne 2' })).toBeNull();
		const eye = screen.getByRole('button', { name: 'Voir le détail de la ligne 1' });
		await user.click(eye);
		await settle();
		const dialog = screen.getByRole('dialog', { name: 'commandes — ligne 1' });
		expect(within(dialog).getAllByText('FK')).toHaveLength(1);
		await user.click(within(dialog).getByRole('button', { name: 'Ouvrir clients' }));
		await settle();
		expect(preview).toHaveBeenLastCalledWith('c1', 'clients', { limit: 1, typed: true, filterColumn: 'id', filterValue: '7' });
		const parent = screen.getByRole('dialog', { name: 'clients — ligne 1' });
		expect(within(parent).getByText('Durand')).toBeTruthy();
		await user.keyboard('{Escape}');
		await settle();
		expect(screen.queryByRole('dialog', { name: 'clients — ligne 1' })).toBeNull();
		expect(screen.getByRole('dialog', { name: 'commandes — ligne 1' })).toBeTruthy();
		await user.keyboard('{Escape}');
		await settle();
		expect(document.activeElement).toBe(eye);
	});

	it('opens nothing for a missing parent and shows a failed lookup in the sample', async () => {
		const user = userEvent.setup();
		vi.spyOn(connectionsApi, 'tableSchema').mockRejectedValue(new ApiRequestError(404, 'table does not exist'));
		let parentAnswer: () => Promise<unknown> = async () => typed([]);
		vi.spyOn(connectionsApi, 'tablePreview').mockImplementation((async (_id: string, table: string) => {
			if (table === 'commandes') return typed([{ cells: { id: cell('1'), client_id: cell('7') } }]);
			return parentAnswer();
		}) as never);
		render(TableDetail, {
			connectionId: 'c1',
			tableName: 'commandes',
			modelForeignKeys: [{ table_name: 'commandes', columns: ['client_id'], referenced_table: 'clients', referenced_columns: ['id'] }]
		});
		await settle();
		expect(screen.getByText('table does not exist')).toBeTruthy();
		await user.click(screen.getByRole('tab', { name: 'Échantillon' }));
		expect(screen.getByText('1 ligne affichée (échantillon)')).toBeTruthy();
		await user.click(screen.getByRole('button', { name: 'Voir le détail de la ligne 1' }));
		await settle();
		await user.click(screen.getByRole('button', { name: 'Ouvrir clients' }));
		await settle();
		expect(screen.getAllByRole('dialog')).toHaveLength(1);

		parentAnswer = async () => {
			throw new ApiRequestError(0, '');
		};
		await user.click(screen.getByRole('button', { name: 'Ouvrir clients' }));
		await settle();
		await user.keyboard('{Escape}');
		await settle();
		expect(screen.getByText('Erreur de chargement du parent')).toBeTruthy();
	});
});
