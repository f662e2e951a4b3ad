import { afterEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import type { ModelView } from '$lib/stores/models';
import type { Schemas } from '$lib/api/contract';

type NamespaceCapabilities = Schemas['NamespaceCapabilities'];
import { fireEvent, render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import { connectionsApi } from '$lib/api/client';
import PickerHarness from '$lib/testing/PickerHarness.svelte';
import DestinationPreflightReview from './DestinationPreflightReview.svelte';
import ForeignKeyEditor from './ForeignKeyEditor.svelte';
import TableSelector from './TableSelector.svelte';

const settle = async () => {
	for (let i = 0; i < 3; i++) {
		await tick();
		await new Promise((r) => setTimeout(r, 0));
	}
};

const valueOf = () => JSON.parse(screen.getByTestId('value').textContent ?? '{}');

afterEach(() => vi.restoreAllMocks());

describe('DestinationNamespacePicker', () => {
	it('shows only the SQLite text for "SQLite " and asks for nothing', async () => {
		const spy = vi.spyOn(connectionsApi, 'namespaces');
		render(PickerHarness, { engine: 'SQLite ' });
		await settle();
		expect(screen.getByText(/Le fichier SQLite sélectionné est la destination logique complète/)).toBeTruthy();
		expect(screen.queryByRole('radio')).toBeNull();
		expect(spy).not.toHaveBeenCalled();
	});

	it('offers only blocking without can_create, says when the listing is empty, and edits whole values', async () => {
		const user = userEvent.setup();
		const spy = vi
			.spyOn(connectionsApi, 'namespaces')
			.mockResolvedValue({ items: [], capabilities: { can_create: false } as NamespaceCapabilities });
		render(PickerHarness, {
			engine: 'postgresql',
			initial: { mode: 'explicit', name: 'old', create_policy: 'require_existing', origin: 'legacy_migration' }
		});
		await settle();
		expect(spy).toHaveBeenCalledWith('c1');
		expect(screen.getByText('Sélection historique non confirmée. Vérifiez-la avant le prochain transfert.')).toBeTruthy();
		expect(
			screen.getByText('Aucun schéma PostgreSQL disponible. Vous pouvez saisir un nom autorisé.')
		).toBeTruthy();
		const policy = screen.getByLabelText('Si cet espace n’existe pas') as HTMLSelectElement;
		expect([...policy.options].map((o) => o.textContent?.trim())).toEqual(['Bloquer et demander une correction']);

		await user.click(screen.getByRole('radio', { name: 'Utiliser la destination par défaut du moteur' }));
		expect(valueOf()).toEqual({ mode: 'default', create_policy: 'require_existing', origin: 'user' });
		expect(screen.queryByText(/Sélection historique/)).toBeNull();
		await user.click(screen.getByRole('radio', { name: 'Choisir un schéma PostgreSQL' }));
		const field = screen.getByLabelText('schéma PostgreSQL') as HTMLInputElement;
		expect(field.value).toBe('');
		await user.type(field, 'ventes ');
		expect(valueOf()).toEqual({ mode: 'explicit', name: 'ventes ', create_policy: 'require_existing', origin: 'user' });
	});

	it('keeps the choice when the listing fails, offering a retry', async () => {
		const user = userEvent.setup();
		const spy = vi
			.spyOn(connectionsApi, 'namespaces')
			.mockRejectedValueOnce(new Error('down'))
			.mockResolvedValue({ items: [{ name: 'APP' }], capabilities: { can_create: true } as NamespaceCapabilities });
		render(PickerHarness, {
			engine: 'oracle',
			initial: { mode: 'explicit', name: 'APP', create_policy: 'create_if_missing', origin: 'user' }
		});
		await settle();
		expect(
			screen.getByText('Impossible de charger les destinations (propriétaire Oracle). Votre sélection est conservée.')
		).toBeTruthy();
		expect(valueOf().name).toBe('APP');
		await user.click(screen.getByRole('button', { name: 'Réessayer' }));
		await settle();
		expect(spy).toHaveBeenCalledTimes(2);
		const policy = screen.getByLabelText('Si cet espace n’existe pas') as HTMLSelectElement;
		expect(policy.options).toHaveLength(2);
		expect(policy.value).toBe('create_if_missing');
	});
});

describe('DestinationPreflightReview', () => {
	const future = new Date(Date.now() + 3600_000).toISOString();
	const preflight = {
		destination: { database: 'ventes', namespace: 'public' },
		model_version: 4,
		expires_at: future,
		warnings: 'pas une liste',
		collisions: [{ namespace: 'public', name: 'clients', exists: true, mode: 'replace', collision: 'ambiguous' }],
		permissions: [
			{ operation: 'CREATE', status: 'allowed', namespace: 'public', object: 'clients' },
			{ operation: 'INSERT', status: 'denied', namespace: 'public', object: 'clients' }
		]
	};
	const legacyModel: ModelView = {
		id: 'm1',
		name: 'M',
		destination_namespace: { mode: 'default', create_policy: 'require_existing', origin: 'legacy_migration' }
	};

	it('gates the launch on the legacy box and reports it', async () => {
		const user = userEvent.setup();
		const onLaunch = vi.fn();
		render(DestinationPreflightReview, { model: legacyModel, preflight, onRefresh: vi.fn(), onLaunch });
		expect(screen.getByText('ventes.public')).toBeTruthy();
		expect(screen.getByText('v4')).toBeTruthy();
		expect(screen.queryByText('Points à vérifier')).toBeNull();
		const launch = screen.getByRole('button', { name: 'Confirmer et lancer' }) as HTMLButtonElement;
		expect(launch.disabled).toBe(true);
		expect(screen.getAllByText('Confirmation obligatoire avant lancement.')).toHaveLength(2);
		await user.click(screen.getByRole('checkbox', { name: /migration historique/ }));
		// the replaced table still waits for its own confirmation
		expect(launch.disabled).toBe(true);
		await user.click(screen.getByRole('checkbox', { name: /^Je confirme la suppression/ }));
		expect(launch.disabled).toBe(false);
		await user.click(launch);
		expect(onLaunch).toHaveBeenCalledWith(true);

		await user.click(screen.getByRole('button', { name: '1 collision · 2 permissions' }));
		expect(screen.getByRole('list', { name: 'Collisions' }).textContent).toContain('existe, remplacement (ambiguë)');
		const denied = screen.getByText('INSERT sur public.clients — refusé');
		expect(denied.classList.contains('blocked')).toBe(true);
	});

	it('names the tables it will drop with the rows they hold, and launches only once that is confirmed', async () => {
		const user = userEvent.setup();
		const onLaunch = vi.fn();
		const at = (name: string, over: Record<string, unknown>) => ({
			namespace: 'public',
			name,
			exists: true,
			mode: 'replace',
			collision: 'none',
			...over
		});
		render(DestinationPreflightReview, {
			model: { id: 'm3', name: 'M' },
			preflight: {
				...preflight,
				collisions: [
					at('clients', { row_count: 1250 }),
					at('produits', { row_count: 0 }),
					at('commandes', { target_name: 'orders' }),
					at('notes', { mode: 'append', row_count: 9 }),
					at('stock', { exists: false })
				]
			},
			onRefresh: vi.fn(),
			onLaunch
		});
		// in plain words and in sight, not behind the details toggle
		const list = screen.getByRole('list', { name: 'Tables remplacées à la destination' });
		expect([...list.querySelectorAll('li')].map((li) => li.textContent)).toEqual([
			'public.clients — 1\u202f250 lignes',
			'public.produits — vide',
			'public.orders — nombre de lignes inconnu'
		]);
		expect(screen.getByText(/^Ces 3 tables existent déjà à la destination/)).toBeTruthy();
		const launch = screen.getByRole('button', { name: 'Confirmer et lancer' }) as HTMLButtonElement;
		expect(launch.disabled).toBe(true);
		const box = screen.getByRole('checkbox', {
			name: 'Je confirme la suppression puis la recréation de public.clients, public.produits et public.orders à la destination et la perte de toutes les lignes qu’elles contiennent.'
		});
		await user.click(box);
		await user.click(launch);
		expect(onLaunch).toHaveBeenCalledWith(false);
	});

	it('disables both buttons while launching, and the launch for an unreadable expiry', async () => {
		const model = { id: 'm2', name: 'M' };
		const { rerender } = render(DestinationPreflightReview, {
			model,
			preflight,
			launching: true,
			onRefresh: vi.fn(),
			onLaunch: vi.fn()
		});
		expect((screen.getByRole('button', { name: 'Lancement…' }) as HTMLButtonElement).disabled).toBe(true);
		expect((screen.getByRole('button', { name: 'Actualiser le contrôle' }) as HTMLButtonElement).disabled).toBe(true);
		await rerender({ model, preflight: { ...preflight, expires_at: 'plus tard' }, launching: false, onRefresh: vi.fn(), onLaunch: vi.fn() });
		expect((screen.getByRole('button', { name: 'Confirmer et lancer' }) as HTMLButtonElement).disabled).toBe(true);
		expect(screen.getByText('Expiré')).toBeTruthy();
		expect(screen.getByText('inconnue')).toBeTruthy();
	});
});

describe('TableSelector', () => {
	it('pages, searches back to page 1 and adds names by hand without selecting them', async () => {
		const user = userEvent.setup();
		const tables = Array.from({ length: 20 }, (_, i) => `table_${String(i).padStart(2, '0')}`).concat('Clients');
		render(TableSelector, { tables, selected: [], allowManualEntry: true });
		expect(screen.getAllByRole('checkbox')).toHaveLength(8);
		await user.click(screen.getByRole('button', { name: 'Page 3' }));
		expect(screen.getByText('Clients')).toBeTruthy();
		await user.type(screen.getByPlaceholderText('Rechercher une table...'), 'cli');
		expect(screen.getByText('0 / 21 tables sélectionnées · 1 résultat')).toBeTruthy();
		expect(screen.queryByRole('navigation', { name: 'Pagination' })).toBeNull();
		await user.clear(screen.getByPlaceholderText('Rechercher une table...'));
		expect(screen.getByRole('button', { name: 'Page 1' }).getAttribute('aria-current')).toBe('page');

		await user.type(screen.getByLabelText('Ajouter une table source connue'), 'CLIENTS');
		await user.click(screen.getByRole('button', { name: 'Ajouter la table' }));
		expect(screen.getByText('0 / 21 tables sélectionnées')).toBeTruthy();
		await user.type(screen.getByLabelText('Ajouter une table source connue'), ' Factures ');
		await user.click(screen.getByRole('button', { name: 'Ajouter la table' }));
		expect(screen.getByText('0 / 22 tables sélectionnées')).toBeTruthy();
		expect((screen.getByLabelText('Ajouter une table source connue') as HTMLInputElement).value).toBe('');
	});

	it('reorders with a pointer drag: the third onto the first, a drop outside the list changes nothing', async () => {
		const entry = (table_name: string, sort_order: number) => ({
			table_name,
			create_table: true,
			preserve_indexes: true,
			hfsql_password: '',
			sort_order
		});
		render(TableSelector, { tables: ['a', 'b', 'c'], selected: [entry('a', 0), entry('b', 1), entry('c', 2)] });
		const items = () => screen.getAllByRole('listitem', { name: /^Table / });
		const names = () => items().map((li) => li.getAttribute('aria-label'));
		// no layout here: the hit test answers the item whose position is the pointer's x
		const hit = (x: number) => items()[x] ?? document.body;
		Object.defineProperty(document, 'elementFromPoint', { value: hit, configurable: true });
		onTestFinished(() => {
			delete (document as { elementFromPoint?: unknown }).elementFromPoint;
		});
		const drag = async (from: number, path: number[]) => {
			await fireEvent.pointerDown(items()[from], { button: 0, pointerId: 1, clientX: from });
			for (const x of path) await fireEvent.pointerMove(items()[from], { pointerId: 1, clientX: x });
			await fireEvent.pointerUp(items()[from], { pointerId: 1, clientX: path.at(-1) });
		};

		await fireEvent.pointerDown(items()[2], { button: 0, pointerId: 1, clientX: 2 });
		expect(items()[2].classList.contains('dragging')).toBe(true);
		await fireEvent.pointerMove(items()[2], { pointerId: 1, clientX: 0 });
		expect(items()[0].classList.contains('target')).toBe(true);
		await fireEvent.pointerUp(items()[2], { pointerId: 1, clientX: 0 });
		expect(names()).toEqual(['Table c, position 1', 'Table a, position 2', 'Table b, position 3']);
		expect(items().some((li) => li.classList.contains('dragging') || li.classList.contains('target'))).toBe(false);

		await drag(0, [1, 9]);
		expect(names()).toEqual(['Table c, position 1', 'Table a, position 2', 'Table b, position 3']);
		expect(items().some((li) => li.classList.contains('target'))).toBe(false);
	});

	it('reorders by its buttons, the focus following the moved table and its new place said', async () => {
		const user = userEvent.setup();
		const entry = (table_name: string, sort_order: number) => ({
			table_name,
			create_table: true,
			preserve_indexes: true,
			hfsql_password: '',
			sort_order
		});
		render(TableSelector, { tables: ['a', 'b', 'c'], selected: [entry('a', 0), entry('b', 1), entry('c', 2)] });
		const names = () => screen.getAllByRole('listitem', { name: /^Table / }).map((li) => li.getAttribute('aria-label'));
		expect((screen.getByRole('button', { name: 'Monter a' }) as HTMLButtonElement).disabled).toBe(true);
		expect((screen.getByRole('button', { name: 'Descendre c' }) as HTMLButtonElement).disabled).toBe(true);

		await user.click(screen.getByRole('button', { name: 'Monter b' }));
		await tick();
		expect(names()).toEqual(['Table b, position 1', 'Table a, position 2', 'Table c, position 3']);
		// at the top it can no longer go up: the focus stays on the table, on its other button
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Descendre b' }));
		expect(screen.getByRole('status').textContent).toBe('b : position 1 sur 3');

		await user.keyboard('{Enter}');
		await tick();
		expect(names()).toEqual(['Table a, position 1', 'Table b, position 2', 'Table c, position 3']);
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Descendre b' }));
		expect(screen.getByRole('status').textContent).toBe('b : position 2 sur 3');
	});
});

describe('ForeignKeyEditor', () => {
	const schemas: Record<string, unknown> = {
		orders: { Columns: [{ Name: 'id', IsPrimaryKey: true }, { Name: 'client_id' }, { Name: 'seller_id' }] },
		clients: { Columns: [{ Name: 'code' }, { Name: 'id', IsPrimaryKey: true }] },
		notes: { Columns: [{ Name: 'text' }] }
	};

	it('reads each table once, offers primary keys only, and refuses a second relation on a column', async () => {
		const user = userEvent.setup();
		const spy = vi.spyOn(connectionsApi, 'tableSchema').mockImplementation(async (_id, t) => schemas[t] as never);
		render(ForeignKeyEditor, { connectionId: 'c1', selectedTables: ['orders', 'clients', 'notes'], value: [] });
		await settle();
		expect(spy.mock.calls.map((c) => c[1]).sort()).toEqual(['clients', 'notes', 'orders']);

		const [childTable, childColumn, parentTable, parentKey] = screen.getAllByRole('combobox') as HTMLSelectElement[];
		await user.selectOptions(childTable, 'orders');
		await user.selectOptions(childColumn, 'client_id');
		await user.selectOptions(parentTable, 'notes');
		expect([...parentKey.options].map((o) => o.textContent)).toEqual(['Choisir…']);
		await user.click(screen.getByRole('button', { name: 'Ajouter la relation' }));
		expect(screen.getByText('Sélectionnez les deux tables et leurs colonnes.')).toBeTruthy();

		await user.selectOptions(parentTable, 'clients');
		expect(parentKey.value).toBe('id');
		expect([...parentKey.options].map((o) => o.textContent)).toEqual(['Choisir…', 'id (PK)']);
		await user.click(screen.getByRole('button', { name: 'Ajouter la relation' }));
		expect(screen.getByRole('button', { name: 'Supprimer orders.client_id → clients.id' })).toBeTruthy();

		await user.selectOptions(childColumn, 'client_id');
		await user.click(screen.getByRole('button', { name: 'Ajouter la relation' }));
		expect(screen.getByText('Cette colonne enfant possède déjà une relation.')).toBeTruthy();
		await user.selectOptions(childColumn, 'seller_id');
		await user.click(screen.getByRole('button', { name: 'Ajouter la relation' }));
		expect(screen.getAllByRole('button', { name: /^Supprimer / })).toHaveLength(2);
		expect(spy).toHaveBeenCalledTimes(3);
	});
});
