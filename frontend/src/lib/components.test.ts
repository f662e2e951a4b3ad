import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import { setBridgeForTesting } from '$lib/desktop/bridge';
import DataTable from './controls/DataTable.svelte';
import ErrorPanel from './controls/ErrorPanel.svelte';
import Pagination from './controls/Pagination.svelte';
import { saveFile } from './controls/saveFile';
import Icon from './status/Icon.svelte';
import MigrationRoute from './status/MigrationRoute.svelte';
import { buildRoute, historicalRoute } from './status/route';
import DrawerHarness from './testing/DrawerHarness.svelte';
import FeedbackHarness from './testing/FeedbackHarness.svelte';
import HelpHarness from './testing/HelpHarness.svelte';
import ModalHarness from './testing/ModalHarness.svelte';

const settle = async () => {
	await tick();
	await new Promise((r) => setTimeout(r, 0));
};

afterEach(() => setBridgeForTesting(undefined));

describe('Modal', () => {
	it('makes the background inert, cycles Tab inside, and restores exactly what it found', async () => {
		const user = userEvent.setup();
		render(ModalHarness);
		const opener = screen.getByRole('button', { name: 'Ouvrir' });
		await user.click(opener);
		await settle();
		const dialog = screen.getByRole('dialog', { name: 'Titre' });
		expect(dialog.getAttribute('aria-modal')).toBe('true');
		const plain = screen.getByTestId('plain');
		const already = screen.getByTestId('already-inert');
		expect(plain.hasAttribute('inert')).toBe(true);
		expect(plain.hasAttribute('data-modal-inert')).toBe(true);
		expect(already.hasAttribute('data-modal-inert')).toBe(false);
		// the frame around the page that holds the dialog too
		const frame = screen.getByTestId('frame');
		expect(frame.hasAttribute('inert')).toBe(true);

		const field = screen.getByLabelText('Champ');
		expect(document.activeElement).toBe(screen.getAllByRole('button', { name: 'Fermer' })[0]);
		await user.tab();
		expect(document.activeElement).toBe(field);
		await user.tab();
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Valider' }));
		await user.tab();
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Fermer' }));
		await user.tab({ shift: true });
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Valider' }));
		// Shift+Tab as WebKitGTK reports it
		screen.getAllByRole('button', { name: 'Fermer' })[0].focus();
		await fireEvent.keyDown(document.activeElement!, { key: 'Unidentified', code: 'Tab', shiftKey: true });
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Valider' }));

		await user.keyboard('{Escape}');
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(plain.hasAttribute('inert')).toBe(false);
		expect(plain.hasAttribute('data-modal-inert')).toBe(false);
		expect(frame.hasAttribute('inert')).toBe(false);
		expect(already.hasAttribute('inert')).toBe(true);
		expect(document.activeElement).toBe(opener);
	});

	it('keeps a working button focused, answers Escape once the focus fell out, and falls back to the heading', async () => {
		const user = userEvent.setup();
		render(ModalHarness, { extras: true });
		await user.click(screen.getByRole('button', { name: 'Ouvrir' }));
		await settle();
		const work = screen.getByRole('button', { name: /^Travailler/ });
		await user.click(work);
		expect(work.textContent).toContain('(1)');
		// busy under the focus: marked, not disabled, and its clicks ignored
		expect(document.activeElement).toBe(work);
		expect(work.getAttribute('aria-disabled')).toBe('true');
		expect(work.getAttribute('aria-busy')).toBe('true');
		expect((work as HTMLButtonElement).disabled).toBe(false);
		await user.click(work);
		expect(work.textContent).toContain('(1)');
		// once the focus leaves, it is disabled as any other
		screen.getByLabelText('Champ').focus();
		await tick();
		expect((work as HTMLButtonElement).disabled).toBe(true);

		await user.click(screen.getByRole('button', { name: 'Retirer l’ouvreur' }));
		(document.activeElement as HTMLElement).blur();
		expect(document.activeElement).toBe(document.body);
		await fireEvent.keyDown(document.body, { key: 'Escape' });
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(document.activeElement).toBe(screen.getByRole('heading', { name: 'Page' }));
	});
});

describe('ContextDrawer', () => {
	it('restores the inert and hidden state it found and gives focus back', async () => {
		const user = userEvent.setup();
		render(DrawerHarness);
		const opener = screen.getByRole('button', { name: 'Ouvrir la navigation' });
		const main = screen.getByTestId('main');
		const already = screen.getByTestId('already-inert');
		const drawer = document.querySelector('.cvx-drawer') as HTMLElement;
		expect(drawer.hasAttribute('inert')).toBe(true);
		expect(drawer.getAttribute('aria-hidden')).toBe('true');

		await user.click(opener);
		await settle();
		expect(drawer.hasAttribute('inert')).toBe(false);
		expect(main.hasAttribute('inert')).toBe(true);
		expect(main.getAttribute('aria-hidden')).toBe('true');
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Fermer' }));
		await user.tab();
		expect(document.activeElement).toBe(screen.getByRole('link', { name: 'Journaux' }));
		await user.tab();
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Fermer' }));

		await user.keyboard('{Escape}');
		await settle();
		expect(main.hasAttribute('inert')).toBe(false);
		expect(main.hasAttribute('aria-hidden')).toBe(false);
		expect(already.hasAttribute('inert')).toBe(true);
		expect(already.getAttribute('aria-hidden')).toBe('false');
		expect(drawer.hasAttribute('inert')).toBe(true);
		expect(document.activeElement).toBe(opener);
	});
});

describe('HelpBubble', () => {
	it('pins by Enter and Space and gives focus back on Escape', async () => {
		const user = userEvent.setup();
		render(HelpHarness);
		const bubble = screen.getByRole('button', { name: 'Aide' });
		await user.tab();
		await user.tab();
		expect(document.activeElement).toBe(bubble);
		expect(screen.getByRole('tooltip').textContent).toBe('Explication détaillée');
		await user.keyboard('{Enter}'); // pinned
		await user.keyboard(' '); // unpinned, hover cleared
		expect(screen.queryByRole('tooltip')).toBeNull();
		await user.keyboard(' ');
		expect(bubble.getAttribute('aria-expanded')).toBe('true');
		expect(bubble.getAttribute('aria-describedby')).toBe(screen.getByRole('tooltip').id);
		await user.keyboard('{Escape}');
		expect(screen.queryByRole('tooltip')).toBeNull();
		expect(document.activeElement).toBe(bubble);
	});
});

describe('FeedbackState', () => {
	it.each([
		['failed', true],
		['blocked', true],
		['warning', false],
		['completed', false]
	] as const)('%s says "Action impossible": %s', (kind, impossible) => {
		render(FeedbackHarness, { kind });
		const region = document.querySelector('[data-kind]') as HTMLElement;
		expect(region.textContent?.includes('Action impossible')).toBe(impossible);
		expect(region.textContent).toContain('La destination est inchangée.');
	});

	it('announces busy kinds politely', () => {
		render(FeedbackHarness, { kind: 'loading' });
		const status = screen.getByRole('status', { name: 'Chargement : Transfert' });
		expect(status.getAttribute('aria-busy')).toBe('true');
	});
});

describe('DataTable', () => {
	it('asks for ascending, then descending once the caller sorted ascending', async () => {
		const user = userEvent.setup();
		const onSort = vi.fn();
		const columns = [
			{ key: 'name', label: 'Nom', sortable: true },
			{ key: 'rows', label: 'Lignes' }
		];
		const { rerender } = render(DataTable, { columns, data: [{ name: 'a', rows: 1 }], onSort });
		await user.click(screen.getByRole('button', { name: 'Sort by Nom' }));
		expect(onSort).toHaveBeenLastCalledWith('name', 'asc');
		await rerender({ columns, data: [{ name: 'a', rows: 1 }], onSort, sortBy: 'name', sortDir: 'asc' });
		await user.click(screen.getByRole('button', { name: 'Sort by Nom' }));
		expect(onSort).toHaveBeenLastCalledWith('name', 'desc');
		await rerender({ columns, data: [], onSort });
		expect(screen.getByText('Aucune donnée disponible')).toBeTruthy();
	});
});

describe('Icon', () => {
	it('finds "warning" in ui without a category, and nothing under navigation', () => {
		const { container, unmount } = render(Icon, { name: 'warning', label: 'Attention' });
		expect(screen.getByRole('img', { name: 'Attention' })).toBeTruthy();
		unmount();
		const other = render(Icon, { name: 'warning', category: 'navigation' });
		expect(other.container.querySelector('svg')).toBeNull();
		expect(container.querySelector('svg')).toBeNull();
	});
});

describe('saveFile', () => {
	it.each([
		[null, false, ['dialog.save']],
		['/tmp/export.csv', true, ['dialog.save', 'fs.write_file']]
	])('inside the shell, a dialog answering %s writes: %s', async (chosen, written, commands) => {
		const calls: { command: string; args: unknown }[] = [];
		setBridgeForTesting({
			invoke: async (command, args) => {
				calls.push({ command, args });
				return command === 'dialog.save' ? chosen : undefined;
			},
			listen: () => () => {}
		});
		const filters = [{ name: 'CSV', extensions: ['csv'] }];
		const ok = await saveFile(new Blob(['a,b']), { defaultFileName: 'export.csv', filters });
		expect(ok).toBe(written);
		expect(calls.map((c) => c.command)).toEqual(commands);
		expect(calls[0].args).toEqual({ defaultPath: 'export.csv', filters });
		if (written) expect(calls[1].args).toEqual({ path: '/tmp/export.csv', contents: [97, 44, 98] });
	});

	it('downloads outside the shell', async () => {
		setBridgeForTesting(null);
		const create = vi.fn(() => 'blob:x');
		const revoke = vi.fn();
		Object.assign(URL, { createObjectURL: create, revokeObjectURL: revoke });
		const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {});
		expect(await saveFile(new Blob(['x']), { defaultFileName: 'a.txt' })).toBe(true);
		expect(click).toHaveBeenCalledTimes(1);
		expect(revoke).toHaveBeenCalledWith('blob:x');
	});
});

describe('Pagination and ErrorPanel', () => {
	it('disables both arrows with no items, and reports the unclamped neighbours', async () => {
		const user = userEvent.setup();
		const onPageChange = vi.fn();
		const { rerender } = render(Pagination, { totalItems: 0, pageSize: 8, currentPage: 1, onPageChange });
		expect(screen.getByRole('navigation', { name: 'Pagination' })).toBeTruthy();
		expect((screen.getByRole('button', { name: 'Page précédente' }) as HTMLButtonElement).disabled).toBe(true);
		expect((screen.getByRole('button', { name: 'Page suivante' }) as HTMLButtonElement).disabled).toBe(true);
		expect(screen.getByRole('button', { name: 'Page 1' }).getAttribute('aria-current')).toBe('page');
		await rerender({ totalItems: 95, pageSize: 8, currentPage: 6, onPageChange });
		await user.click(screen.getByRole('button', { name: 'Page suivante' }));
		await user.click(screen.getByRole('button', { name: 'Page 12' }));
		expect(onPageChange.mock.calls).toEqual([[7], [12]]);
	});

	it('counts its entries and opens on click', async () => {
		const user = userEvent.setup();
		const errors = [
			{ id: 1, table_name: 'CLIENTS', error_message: 'clé dupliquée', error_sql: 'INSERT INTO clients' },
			{ id: 2, table_name: 'COMMANDES' }
		];
		render(ErrorPanel, { errors });
		const header = screen.getByRole('button', { name: /2 erreurs/ });
		expect(screen.queryByText('CLIENTS')).toBeNull();
		await user.click(header);
		expect(screen.getByText('CLIENTS')).toBeTruthy();
		expect(screen.getByText('INSERT INTO clients').tagName).toBe('PRE');
	});
});

describe('MigrationRoute', () => {
	it('shows the blocker, the unresolved reason and the next action of an unsealed failed job', () => {
		render(MigrationRoute, { route: historicalRoute({ status: 'failed', model_id: 'm7' }) });
		const section = screen.getByRole('region', { name: 'Parcours de migration' });
		expect(section.textContent).toContain('Étape actuelle : Migration');
		expect(section.textContent).toContain('Instantané immuable incomplet');
		expect(screen.getByText('La destination historique ne peut pas être reconstruite depuis le modèle courant.')).toBeTruthy();
		expect(screen.getByRole('link', { name: 'Résoudre le blocage' }).getAttribute('href')).toBe('/models/m7');
		expect(screen.getByRole('link', { name: 'Vérifier le modèle avant une nouvelle exécution' })).toBeTruthy();
		expect(document.querySelector('[aria-current="step"]')?.textContent).toContain('Migration');
	});

	it('names missing segment values for assistive technology', () => {
		const route = buildRoute({
			source: { engineLabel: 'HFSQL', connectionLabel: 'Compta', segments: [{ label: 'Base', value: '' }] },
			destination: { engineLabel: 'PostgreSQL', connectionLabel: 'Entrepôt', segments: [{ label: 'Schéma', value: 'public' }] },
			completed: ['connect'],
			current: 'connect'
		});
		render(MigrationRoute, { route, editSourceHref: '/connections/c1' });
		expect(screen.getByRole('group', { name: 'Source : HFSQL, Compta, Base : valeur manquante' })).toBeTruthy();
		expect(screen.getByRole('group', { name: 'Destination : PostgreSQL, Entrepôt, Schéma : public' })).toBeTruthy();
		expect(screen.getByText('Valeur manquante')).toBeTruthy();
		expect(screen.getByRole('link', { name: 'Modifier la source' })).toBeTruthy();
		expect(screen.queryByRole('link', { name: 'Modifier la destination' })).toBeNull();
		expect(document.querySelector('li[data-state="complete"]')?.textContent).toContain('État : étape terminée');
	});
});
