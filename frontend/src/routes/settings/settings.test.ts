import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SMTPConfig } from '$lib/api/records';
import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import { configApi } from '$lib/api/client';
import SettingsPage from './+page.svelte';
import { importFormat, isDirty, resetHelpStorage, smtpFrom, SMTP_DEFAULTS } from './settings';

const settle = async () => {
	for (let i = 0; i < 3; i++) {
		await tick();
		await new Promise((r) => setTimeout(r, 0));
	}
};

afterEach(() => {
	localStorage.clear();
	sessionStorage.clear();
});

describe('settings rules', () => {
	it.each([
		['export.yaml', 'yaml'],
		['export.YAML', 'yaml'],
		['export.Yml', 'yaml'],
		['export.json', 'json'],
		['export.yaml.json', 'json'],
		['yaml', 'json']
	])('%s is sent as %s', (name, format) => expect(importFormat(name)).toBe(format));

	it('is dirty only against a snapshot, on any of the seven fields', () => {
		const loaded = smtpFrom({ host: 'smtp', port: 25, password: '****', security_type: 'ssl', enabled: true });
		expect(isDirty({ ...loaded }, null)).toBe(false);
		expect(isDirty({ ...loaded }, loaded)).toBe(false);
		expect(isDirty({ ...loaded, enabled: false }, loaded)).toBe(true);
		expect(isDirty({ ...loaded, port: null }, loaded)).toBe(true);
		expect(smtpFrom(undefined)).toEqual({ ...SMTP_DEFAULTS, security_type: 'none' });
		// the backend's unset port is 0: the form offers the default
		expect(smtpFrom({ host: '', port: 0 }).port).toBe(587);
	});

	it('forgets only the help marks, in both storages', () => {
		sessionStorage.setItem('corvane:help:v2:session:models', '1');
		localStorage.setItem('corvane:help:v2:dismissed:a', '1');
		localStorage.setItem('corvane:help:v2:dismissed:b', '1');
		localStorage.setItem('theme-preference', 'light');
		localStorage.setItem('corvane:help:v1:dismissed:a', '1');
		resetHelpStorage([sessionStorage, localStorage]);
		expect(sessionStorage.length).toBe(0);
		expect(Object.keys({ ...localStorage }).sort()).toEqual(['corvane:help:v1:dismissed:a', 'theme-preference']);
	});
});

describe('settings page', () => {
	it('sends back the masked password untouched and asks before discarding edits', async () => {
		const user = userEvent.setup();
		const get = vi
			.spyOn(configApi, 'getSmtp')
			.mockResolvedValue({ host: 'smtp.a.fr', port: 587, username: 'u', password: '****', security_type: 'tls', recipient_email: 'x@a.fr', enabled: true });
		const put = vi.spyOn(configApi, 'updateSmtp').mockResolvedValue({} as SMTPConfig);
		render(SettingsPage);
		await settle();
		expect((screen.getByLabelText('Mot de passe') as HTMLInputElement).value).toBe('****');
		expect(screen.queryByText('Modifications non enregistrées')).toBeNull();

		await user.click(screen.getByRole('button', { name: 'Réinitialiser les modifications' }));
		await settle();
		expect(get).toHaveBeenCalledTimes(2);
		expect(screen.queryByRole('dialog')).toBeNull();

		const host = screen.getByLabelText('Hôte SMTP');
		await user.clear(host);
		await user.type(host, 'smtp.b.fr');
		expect(screen.getByText('Modifications non enregistrées')).toBeTruthy();
		await user.click(screen.getByRole('button', { name: 'Réinitialiser les modifications' }));
		await user.click(screen.getByRole('button', { name: 'Continuer la modification' }));
		expect((screen.getByLabelText('Hôte SMTP') as HTMLInputElement).value).toBe('smtp.b.fr');
		expect(get).toHaveBeenCalledTimes(2);

		await user.click(screen.getByRole('button', { name: 'Enregistrer les modifications' }));
		await settle();
		expect(put).toHaveBeenCalledWith({
			host: 'smtp.b.fr', port: 587, username: 'u', password: '****', security_type: 'tls', recipient_email: 'x@a.fr', enabled: true
		});
		expect(screen.getByText('Configuration SMTP sauvegardée avec succès.')).toBeTruthy();
		expect(screen.queryByText('Modifications non enregistrées')).toBeNull();

		await user.type(host, 'x');
		await user.click(screen.getByRole('button', { name: 'Réinitialiser les modifications' }));
		await user.click(screen.getByRole('button', { name: 'Abandonner les modifications' }));
		await settle();
		expect(get).toHaveBeenCalledTimes(3);
		expect((screen.getByLabelText('Hôte SMTP') as HTMLInputElement).value).toBe('smtp.a.fr');
	});

	it('refuses an empty export without opening a save dialog', async () => {
		const user = userEvent.setup();
		vi.spyOn(configApi, 'getSmtp').mockResolvedValue({} as SMTPConfig);
		vi.spyOn(configApi, 'export').mockResolvedValue(new Blob([]));
		const created = vi.fn();
		Object.assign(URL, { createObjectURL: created });
		render(SettingsPage);
		await settle();
		await user.click(screen.getByRole('button', { name: 'Exporter' }));
		await settle();
		expect(screen.getByText('Export vide — aucune donnée à exporter.')).toBeTruthy();
		expect(created).not.toHaveBeenCalled();
	});
});
