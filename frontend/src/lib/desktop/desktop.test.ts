import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { get } from 'svelte/store';
import { setBridgeForTesting, type ShellBridge } from './bridge';
import { SHELL_REFUSALS } from './contract';
import {
	clearTaskbarProgress,
	notifyJobFinished,
	resetNotifiedForTesting,
	setTaskbarProgress
} from './integration';
import InstalledUpdateDialog from './InstalledUpdateDialog.svelte';
import UpdateBanner from './UpdateBanner.svelte';
import {
	INSTALLED_UPDATE_KEY,
	UPDATE_CHECK_INTERVAL_MS,
	clearInstalledUpdate,
	createUpdateFlow,
	isNewerVersion,
	readInstalledUpdate
} from './updates';

type Handler = (args: unknown) => unknown;

/** A shell bridge answering each command with its handler; a command without one is refused. */
function fakeShell(handlers: Record<string, Handler> = {}) {
	const calls: { command: string; args: unknown }[] = [];
	const listeners = new Map<string, (payload: unknown) => void>();
	const bridge: ShellBridge = {
		async invoke(command, args) {
			calls.push({ command, args });
			const handler = handlers[command];
			if (!handler) throw `${SHELL_REFUSALS.commandNotAllowed}: ${command}`;
			return await handler(args);
		},
		listen(event, handler) {
			listeners.set(event, handler);
			return () => listeners.delete(event);
		}
	};
	setBridgeForTesting(bridge);
	const emit = (event: string, payload: unknown) => listeners.get(event)?.(payload);
	const named = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);
	return { calls, emit, named, listeners, handlers };
}

const flush = async () => {
	for (let i = 0; i < 5; i++) await Promise.resolve();
};

function userLooking(visible: boolean, focused: boolean) {
	vi.spyOn(document, 'visibilityState', 'get').mockReturnValue(visible ? 'visible' : 'hidden');
	vi.spyOn(document, 'hasFocus').mockReturnValue(focused);
}

beforeEach(() => {
	resetNotifiedForTesting();
	localStorage.clear();
});
afterEach(() => {
	setBridgeForTesting(undefined);
	vi.useRealTimers();
});

describe('taskbar progress', () => {
	it('shows the latest table share, 0 % for an empty total, and ignores a message without a table', async () => {
		const shell = fakeShell({ 'window.set_progress_bar': () => undefined });
		setTaskbarProgress({ job_id: 'j', table_name: 'A', rows_written: 50, total_rows: 100 });
		setTaskbarProgress({ job_id: 'j', table_name: 'B', rows_written: 10, total_rows: 100 });
		setTaskbarProgress({ job_id: 'j', table_name: 'C', rows_written: 7, total_rows: 0 });
		setTaskbarProgress({ job_id: 'j', table_name: 'D', rows_written: 300, total_rows: 100 });
		setTaskbarProgress({ job_id: 'j', rows_written: 5, total_rows: 10 });
		setTaskbarProgress({ job_id: 'j', table_name: '', rows_written: 5, total_rows: 10 });
		clearTaskbarProgress();
		await flush();
		expect(shell.named('window.set_progress_bar')).toEqual([
			{ status: 'normal', progress: 50 },
			{ status: 'normal', progress: 10 },
			{ status: 'normal', progress: 0 },
			{ status: 'normal', progress: 100 },
			{ status: 'none' }
		]);
	});

	it('swallows a refused call and does nothing outside the shell', async () => {
		const shell = fakeShell({});
		setTaskbarProgress({ table_name: 'A', rows_written: 1, total_rows: 2 });
		clearTaskbarProgress();
		await flush();
		expect(shell.calls).toHaveLength(2);

		setBridgeForTesting(null);
		expect(() => setTaskbarProgress({ table_name: 'A', rows_written: 1, total_rows: 2 })).not.toThrow();
		expect(() => clearTaskbarProgress()).not.toThrow();
	});
});

describe('finished-job notification', () => {
	function notifyingShell(permission: boolean, answer = 'granted') {
		return fakeShell({
			'notification.is_permission_granted': () => permission,
			'notification.request_permission': () => answer,
			'notification.notify': () => undefined
		});
	}

	it('sends nothing and records nothing while the page is visible and focused', async () => {
		const shell = notifyingShell(true);
		userLooking(true, true);
		notifyJobFinished({ job_id: 'j1', status: 'completed', total_rows_written: 3 });
		await flush();
		expect(shell.calls).toEqual([]);

		userLooking(true, false);
		notifyJobFinished({ job_id: 'j1', status: 'completed', total_rows_written: 3 });
		await flush();
		expect(shell.named('notification.notify')).toHaveLength(1);
	});

	it('titles by status and writes the summary or the French row count, once per job', async () => {
		const shell = notifyingShell(true);
		userLooking(false, true);
		const cases: [string | undefined, string][] = [
			['completed', 'Transfert terminé'],
			['partial', 'Transfert partiel'],
			['cancelled', 'Transfert interrompu'],
			['interrupted', 'Transfert interrompu'],
			['failed', 'Échec du transfert'],
			[undefined, 'Échec du transfert']
		];
		cases.forEach(([status], i) => notifyJobFinished({ job_id: `s${i}`, status, total_rows_written: 1234567 }));
		notifyJobFinished({ job_id: 'e', status: 'failed', error_summary: 'Connexion perdue', total_rows_written: 2 });
		notifyJobFinished({ job_id: 'e', status: 'failed', error_summary: 'Connexion perdue' });
		await flush();
		const sent = shell.named('notification.notify') as { title: string; body: string }[];
		expect(sent.map((n) => n.title)).toEqual([...cases.map(([, title]) => title), 'Échec du transfert']);
		expect(sent[0].body).toBe('1\u202f234\u202f567 lignes traitées.');
		expect(sent[6].body).toBe('Connexion perdue');
	});

	it('asks for permission, stops unless granted, and asks again at the next job', async () => {
		const shell = notifyingShell(false, 'denied');
		userLooking(false, false);
		notifyJobFinished({ job_id: 'a', status: 'completed' });
		await flush();
		notifyJobFinished({ job_id: 'a', status: 'completed' });
		notifyJobFinished({ job_id: 'b', status: 'completed' });
		await flush();
		expect(shell.named('notification.request_permission')).toHaveLength(2);
		expect(shell.named('notification.notify')).toHaveLength(0);

		shell.handlers['notification.request_permission'] = () => 'granted';
		notifyJobFinished({ job_id: 'c', status: 'completed', total_rows_written: 0 });
		await flush();
		expect(shell.named('notification.notify')).toEqual([{ title: 'Transfert terminé', body: '0 lignes traitées.' }]);
	});

	it('swallows a desktop without a notification service', async () => {
		const shell = notifyingShell(true);
		shell.handlers['notification.notify'] = () => {
			throw SHELL_REFUSALS.notificationsUnavailable;
		};
		userLooking(false, false);
		expect(() => notifyJobFinished({ job_id: 'x', status: 'completed' })).not.toThrow();
		await flush();
		expect(shell.named('notification.notify')).toHaveLength(1);
	});
});

describe('update check', () => {
	it.each([
		['2.2.27', '2.2.26', true],
		['2.3.0', '2.2.26', true],
		['10.0.0', '9.9.9', true],
		['v2.2.27', '2.2.26', true],
		['2.2.26', '2.2.26', false],
		['2.2.25', '2.2.26', false],
		['2.2.27-beta', '2.2.27', false],
		['2.2.27', '2.2.27-beta', true],
		['latest', '2.2.26', false]
	])('%s is newer than %s: %s', (candidate, current, newer) => {
		expect(isNewerVersion(candidate, current)).toBe(newer);
	});

	it('checks at start and every 4 hours; a dismissed version stays hidden, a newer one shows again, an older one is ignored', async () => {
		vi.useFakeTimers();
		let offered: string | null = '2.2.27';
		const shell = fakeShell({
			'updater.check': () =>
				offered && { available: true, version: offered, current_version: '2.2.26' }
		});
		const flow = createUpdateFlow();
		const stop = flow.start();
		await flush();
		expect(get(flow.state)).toMatchObject({ offered: '2.2.27', hidden: false });

		flow.dismiss();
		expect(get(flow.state).hidden).toBe(true);
		await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS);
		expect(get(flow.state)).toMatchObject({ offered: '2.2.27', hidden: true });

		offered = '2.2.28';
		await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS - 1);
		expect(get(flow.state).hidden).toBe(true);
		await vi.advanceTimersByTimeAsync(1);
		expect(get(flow.state)).toMatchObject({ offered: '2.2.28', hidden: false });

		flow.dismiss();
		offered = '2.2.25';
		await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS);
		expect(get(flow.state)).toMatchObject({ offered: '2.2.28', hidden: true });

		stop();
		const checks = shell.named('updater.check').length;
		await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS * 2);
		expect(shell.named('updater.check')).toHaveLength(checks);
		expect(checks).toBe(4);
	});

	it('reports nothing for no update, an unavailable one, or a failed check (with a console warning)', async () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		const answers: unknown[] = [
			null,
			{ available: false, version: '2.2.30', current_version: '2.2.26' },
			{ available: true, version: '', current_version: '2.2.26' }
		];
		fakeShell({ 'updater.check': () => answers.shift() });
		const flow = createUpdateFlow();
		for (let i = 0; i < 3; i++) expect(await flow.check()).toBeNull();
		expect(warn).not.toHaveBeenCalled();

		setBridgeForTesting(null);
		expect(await flow.check()).toBeNull();
		expect(warn).toHaveBeenCalledWith('[updater] Check failed:', expect.anything());
	});
});

describe('update install', () => {
	async function offered(download: Handler) {
		const shell = fakeShell({
			'updater.check': () => ({ available: true, version: '2.2.27', current_version: '2.2.26' }),
			'updater.download_and_install': download
		});
		const flow = createUpdateFlow();
		expect(await flow.check()).toBe('2.2.27');
		return { shell, flow };
	}

	it('shows 0 % until the end when the size is unknown, then 100 %, and leaves the marker', async () => {
		let emit: (event: unknown) => void = () => {};
		const { shell, flow } = await offered((args) => {
			const { channel } = args as { channel: string };
			emit = (event) => shell.emit(channel, event);
			emit({ event: 'Started', data: {} });
			emit({ event: 'Progress', data: { chunkLength: 400 } });
			emit({ event: 'Progress', data: { chunkLength: 600 } });
			emit({ event: 'Finished' });
		});
		const seen: number[] = [];
		await flow.install((p) => seen.push(p));
		expect(seen).toEqual([100]);
		expect(get(flow.state)).toMatchObject({ progress: 100, error: null });
		expect(localStorage.getItem(INSTALLED_UPDATE_KEY)).toBe('2.2.27');
		expect(shell.listeners.size).toBe(0);
	});

	it('reports rounded percentages of a known size', async () => {
		const { shell, flow } = await offered((args) => {
			const { channel } = args as { channel: string };
			shell.emit(channel, { event: 'Started', data: { contentLength: 3000 } });
			shell.emit(channel, { event: 'Progress', data: { chunkLength: 1000 } });
			shell.emit(channel, { event: 'Progress', data: { chunkLength: 2000 } });
			shell.emit(channel, { event: 'Finished' });
		});
		const seen: number[] = [];
		await flow.install((p) => seen.push(p));
		expect(seen).toEqual([33, 100, 100]);
	});

	it('shows the failure, clears the progress and leaves no marker; without an offer it says so', async () => {
		const { flow } = await offered(() => {
			throw new Error('signature invalide');
		});
		await flow.install();
		expect(get(flow.state)).toMatchObject({ progress: null, error: 'signature invalide' });
		expect(localStorage.getItem(INSTALLED_UPDATE_KEY)).toBeNull();

		const silent = await offered(() => {
			throw {};
		});
		await silent.flow.install();
		expect(get(silent.flow.state).error).toBe('Échec du téléchargement');

		const none = createUpdateFlow();
		await none.install();
		expect(get(none.state)).toMatchObject({ progress: null, error: 'No update available to install' });
	});
});

describe('installed-update marker', () => {
	it('opens only for the running version; another value stays stored', () => {
		localStorage.setItem(INSTALLED_UPDATE_KEY, '2.2.25');
		expect(readInstalledUpdate('2.2.26')).toBeNull();
		clearInstalledUpdate('2.2.26');
		expect(localStorage.getItem(INSTALLED_UPDATE_KEY)).toBe('2.2.25');

		localStorage.setItem(INSTALLED_UPDATE_KEY, '2.2.26');
		expect(readInstalledUpdate('2.2.26')).toBe('2.2.26');
		clearInstalledUpdate('2.2.26');
		expect(localStorage.getItem(INSTALLED_UPDATE_KEY)).toBeNull();
	});
});

describe('UpdateBanner', () => {
	const noop = () => {};
	it.each([
		[{ progress: 40, error: 'Réseau coupé' }, 'Réseau coupé', 'Réessayer', true],
		[{ progress: 100, error: null }, 'Mise à jour téléchargée. Redémarrage en cours...', null, false],
		[{ progress: 40, error: null }, 'Téléchargement v2.2.27...', null, false],
		[{ progress: null, error: null }, 'Version 2.2.27 disponible', 'Mettre à jour', true]
	])('%o shows %s', (state, text, button, closable) => {
		render(UpdateBanner, {
			version: '2.2.27',
			...state,
			onInstall: noop,
			onDismiss: noop,
			onRetry: noop
		});
		const banner = screen.getByTestId('update-banner');
		expect(banner.textContent).toContain(text);
		expect(banner.getAttribute('aria-live')).toBe('polite');
		const buttons = screen.queryAllByRole('button').map((b) => b.getAttribute('aria-label') ?? b.textContent?.trim());
		expect(buttons).toEqual([...(button ? [button] : []), ...(closable ? ['Fermer'] : [])]);
	});

	it('reports its buttons and shows the percent while downloading', async () => {
		const user = userEvent.setup();
		const onInstall = vi.fn();
		const onDismiss = vi.fn();
		const onRetry = vi.fn();
		const { rerender } = render(UpdateBanner, { version: '2.2.27', onInstall, onDismiss, onRetry });
		await user.click(screen.getByRole('button', { name: 'Mettre à jour' }));
		await user.click(screen.getByRole('button', { name: 'Fermer' }));
		await rerender({ error: 'x' });
		await user.click(screen.getByRole('button', { name: 'Réessayer' }));
		expect([onInstall.mock.calls.length, onDismiss.mock.calls.length, onRetry.mock.calls.length]).toEqual([1, 1, 1]);
		await rerender({ error: null, progress: 42 });
		expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('42');
		expect(screen.getByText('42%')).toBeTruthy();
	});
});

describe('InstalledUpdateDialog', () => {
	it('lists the version notes by category, or points to the release notes', async () => {
		const user = userEvent.setup();
		const onClose = vi.fn();
		const onShowChangelog = vi.fn();
		const notes = [
			{ title: 'Ajouté', items: ['Une chose', 'Une autre'] },
			{ title: 'Corrigé', items: ['Un défaut'] }
		];
		const { rerender } = render(InstalledUpdateDialog, {
			open: true,
			version: '2.2.26',
			notes,
			onClose,
			onShowChangelog
		});
		expect(screen.getByRole('dialog', { name: 'Mise à jour v2.2.26 installée' })).toBeTruthy();
		expect(screen.getByText('Découvrez ce qui a changé avant de reprendre votre travail.')).toBeTruthy();
		const added = document.getElementById('installed-update-Ajouté');
		expect(added?.querySelector('h3')?.textContent).toBe('Ajouté');
		expect([...(added?.querySelectorAll('li') ?? [])].map((li) => li.textContent)).toEqual(['Une chose', 'Une autre']);
		expect(document.getElementById('installed-update-Corrigé')).not.toBeNull();

		await user.click(screen.getByRole('button', { name: 'Continuer' }));
		await user.click(screen.getByRole('button', { name: 'Voir toutes les nouveautés' }));
		expect([onClose.mock.calls.length, onShowChangelog.mock.calls.length]).toEqual([1, 1]);

		await rerender({ notes: [] });
		expect(screen.getByText('Les notes détaillées sont disponibles dans les nouveautés.')).toBeTruthy();
	});
});
