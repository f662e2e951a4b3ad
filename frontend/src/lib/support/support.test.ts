import { describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import SupportDialog from './SupportDialog.svelte';
import { buildSupportRequest, canSend, cleanLabel, normaliseJobId, normaliseStatus } from './support';

const context = { appVersion: '2.2.26', sourceType: 'SQL Server', targetType: 'MariaDB', jobId: 'j1', jobStatus: 'failed' };

describe('support request body', () => {
	it('cuts the message to 2000 units without splitting a pair', () => {
		expect(buildSupportRequest('r', `  ${'x'.repeat(2500)}  `, context).message).toHaveLength(2000);
		const paired = `${'x'.repeat(1999)}😀tail`;
		expect(buildSupportRequest('r', paired, context).message).toBe('x'.repeat(1999));
		const pairBefore = `${'x'.repeat(1998)}😀tail`;
		expect(buildSupportRequest('r', pairBefore, context).message).toBe(`${'x'.repeat(1998)}😀`);
	});

	it.each([
		['SQL Server', 'SQL Server'],
		['  Fire<bird>  3.0 ', 'Fire bird 3.0'],
		['@@@ ###', 'Non disponible'],
		['', 'Non disponible'],
		['Été (v2)+_-', 'Été (v2)+_-'],
		[`${'a'.repeat(39)} b`, 'a'.repeat(39)]
	])('label %j → %j', (label, sent) => expect(cleanLabel(label)).toBe(sent));

	it.each([
		['0123456789ABCDEF0123456789ABCDEF', '01234567-89ab-cdef-0123-456789abcdef'],
		[' 0A1B2C3D-0000-4000-8000-00000000000A ', '0a1b2c3d-0000-4000-8000-00000000000a'],
		['—', '00000000-0000-4000-8000-000000000000'],
		['0123456789abcdef0123456789abcde', '00000000-0000-4000-8000-000000000000']
	])('job id %j → %j', (id, sent) => expect(normaliseJobId(id)).toBe(sent));

	it.each([
		['interrupted', 'failed'],
		['—', 'failed'],
		[' partial ', 'partial'],
		['completed', 'completed']
	])('status %j → %j', (status, sent) => expect(normaliseStatus(status)).toBe(sent));

	it('needs ten visible characters and the consent', () => {
		expect(canSend('   123456789   ', true, false)).toBe(false);
		expect(canSend('  1234567890  ', true, false)).toBe(true);
		expect(canSend('1234567890', false, false)).toBe(false);
		expect(canSend('1234567890', true, true)).toBe(false);
	});
});

describe('support dialog', () => {
	async function fill(user: ReturnType<typeof userEvent.setup>) {
		await user.type(screen.getByLabelText('Votre message'), 'La table clients ne passe pas.');
		await user.click(screen.getByRole('checkbox'));
	}

	it('keeps one request id across failures and starts afresh after a success', async () => {
		const bodies: { request_id: string }[] = [];
		const statuses = [429, 503, 200, 200];
		const post = vi.fn(async (url: string, body: string) => {
			bodies.push(JSON.parse(body));
			const status = statuses.shift()!;
			return { ok: status < 300, status };
		});
		const onSent = vi.fn();
		const onClose = vi.fn();
		render(SupportDialog, { props: { context, open: true, onClose, onSent, origin: 'https://maker.test', address: 'aide@maker.test', post } });
		const user = userEvent.setup();
		await fill(user);
		const send = screen.getByRole('button', { name: 'Envoyer au support' });
		await user.click(send);
		await screen.findByText(/trop de demandes envoyées récemment\. Réessayez plus tard ou écrivez à aide@maker\.test\./);
		await user.click(send);
		await screen.findByText(/momentanément indisponible/);
		await user.click(send);
		await vi.waitFor(() => expect(onSent).toHaveBeenCalledOnce());
		expect(onClose).toHaveBeenCalled();
		expect(post.mock.calls[0][0]).toBe('https://maker.test/api/support/migration');
		expect(new Set(bodies.map((b) => b.request_id)).size).toBe(1);
		expect((screen.getByLabelText('Votre message') as HTMLTextAreaElement).value).toBe('');
		await fill(user);
		await user.click(send);
		await vi.waitFor(() => expect(bodies).toHaveLength(4));
		expect(bodies[3].request_id).not.toBe(bodies[0].request_id);
	});

	it('sends nothing and opens nothing without the maker\u2019s origin', async () => {
		const post = vi.fn();
		const openPage = vi.fn();
		render(SupportDialog, { props: { context, open: true, onClose: vi.fn(), origin: '', address: 'aide@maker.test', post, openPage } });
		const user = userEvent.setup();
		await fill(user);
		await user.click(screen.getByRole('button', { name: 'Envoyer au support' }));
		await screen.findByText(/le service d’aide est momentanément indisponible/);
		await user.click(screen.getByRole('button', { name: 'Ouvrir le formulaire de contact' }));
		await screen.findByText('Impossible d’ouvrir le formulaire de contact. Écrivez à aide@maker.test.');
		expect(post).not.toHaveBeenCalled();
		expect(openPage).not.toHaveBeenCalled();
	});

	it('tells a refused request and a network failure apart, and opens the contact page', async () => {
		const post = vi.fn().mockResolvedValueOnce({ ok: false, status: 422 }).mockRejectedValueOnce(new TypeError('Failed to fetch'));
		const openPage = vi.fn(async () => undefined);
		render(SupportDialog, { props: { context, open: true, onClose: vi.fn(), origin: 'https://maker.test', address: 'aide@maker.test', post, openPage } });
		const user = userEvent.setup();
		await fill(user);
		await user.click(screen.getByRole('button', { name: 'Envoyer au support' }));
		await screen.findByText(/elle a été refusée par le service d’aide\. Votre message est conservé/);
		await user.click(screen.getByRole('button', { name: 'Envoyer au support' }));
		await screen.findByText(/Vérifiez votre connexion internet puis réessayez/);
		await user.click(screen.getByRole('button', { name: 'Ouvrir le formulaire de contact' }));
		expect(openPage).toHaveBeenCalledWith('https://maker.test/?intent=migration_accompagnee#contact');
	});
});
