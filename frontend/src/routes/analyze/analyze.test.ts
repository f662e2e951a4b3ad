import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import AnalyzePage from './+page.svelte';
import ProgressCell from './ProgressCell.svelte';
import {
	failureMessage,
	fileFormat,
	MISSING_INPUT,
	nextProgress,
	progressPercent,
	requestAnalysis,
	UNREACHABLE,
	UNSUPPORTED_FILE
} from './analysis';

const settle = async () => {
	for (let i = 0; i < 3; i++) {
		await tick();
		await new Promise((r) => setTimeout(r, 0));
	}
};

const json = (status: number, body: unknown) =>
	new Response(typeof body === 'string' ? body : JSON.stringify(body), {
		status,
		headers: { 'Content-Type': 'application/json' }
	});

afterEach(() => vi.unstubAllGlobals());

describe('analysis rules', () => {
	it.each([
		['schema.JSON', 'json'],
		['export.v2.Csv', 'csv'],
		['schema.xml', null],
		['json', null],
		['schema.json.bak', null]
	])('file %j has format %j', (name, format) => expect(fileFormat(name)).toBe(format));

	it.each([
		[422, { code: 'PARSE_ERROR', message: 'ligne 3 illisible' }, 'ligne 3 illisible'],
		[400, { code: 'EMPTY_INPUT' }, 'Erreur EMPTY_INPUT: Analyse impossible.'],
		[400, { error: 'invalid request body' }, "Erreur HTTP 400: impossible d'analyser le schéma."],
		[502, undefined, "Erreur HTTP 502: impossible d'analyser le schéma."]
	])('status %i with %j reads %j', (status, body, text) => expect(failureMessage(status, body)).toBe(text));

	it('sends the untrimmed input and omits the automatic choices', async () => {
		const fetcher = vi.fn().mockResolvedValue(json(200, { inventory: {} }));
		vi.stubGlobal('fetch', fetcher);
		await requestAnalysis(' a;b\n', '', '');
		await requestAnalysis('x', 'csv', 'SQL Server');
		expect(JSON.parse(fetcher.mock.calls[0][1].body)).toEqual({ input: ' a;b\n' });
		expect(JSON.parse(fetcher.mock.calls[1][1].body)).toEqual({ input: 'x', format: 'csv', target_db: 'SQL Server' });
		expect(fetcher.mock.calls[0][0]).toMatch(/\/api\/analyze$/);
	});

	it('reads no answer, and a success that is not JSON, as an unreachable server', async () => {
		const answering = (reply: () => Promise<Response>) => {
			vi.stubGlobal('fetch', vi.fn(reply));
			return requestAnalysis('x', '', '');
		};
		expect(await answering(() => Promise.reject(new TypeError('Failed to fetch')))).toEqual({ error: UNREACHABLE });
		expect(await answering(async () => json(200, '<html>'))).toEqual({ error: UNREACHABLE });
		expect(await answering(async () => json(500, 'oops'))).toEqual({
			error: "Erreur HTTP 500: impossible d'analyser le schéma."
		});
		expect(await answering(async () => json(422, { code: 'PARSE_ERROR', message: 'ligne 3 illisible' }))).toEqual({
			error: 'ligne 3 illisible'
		});
	});

	it.each([
		[0, 0, 0], [5, -1, 0], [1, 3, 33], [2, 3, 67], [150, 100, 100]
	])('progress %i of %i is %i%%', (current, total, percent) => expect(progressPercent(current, total)).toBe(percent));

	it('moves the simulated progress by at most 15 and holds it at 90', () => {
		expect(nextProgress(0, () => 0.5)).toBe(7.5);
		expect(nextProgress(85, () => 0.99)).toBe(90);
		expect(nextProgress(90, () => 0.99)).toBe(90);
	});

	it('names the progress bar with its percent', () => {
		render(ProgressCell, { current: 1, total: 3, label: 'Analyse en cours', status: 'failed' });
		const bar = screen.getByRole('progressbar', { name: 'Analyse en cours — 33%' });
		expect(bar.getAttribute('aria-valuemax')).toBe('3');
		expect(bar.querySelector('[data-tone]')?.getAttribute('data-tone')).toBe('danger');
	});
});

describe('analyze page', () => {
	function pick(name: string, text: string) {
		const picker = document.querySelector('input[type="file"]') as HTMLInputElement;
		const file = new File([text], name);
		Object.defineProperty(picker, 'files', { value: [file], configurable: true });
		return fireEvent.change(picker);
	}

	it('refuses another extension, takes any letter case, and resets the format when pasting', async () => {
		const user = userEvent.setup();
		const fetch = vi.fn().mockResolvedValue(json(422, { code: 'PARSE_ERROR', message: 'CSV illisible' }));
		vi.stubGlobal('fetch', fetch);
		render(AnalyzePage);
		const refresh = screen.getByRole('button', { name: 'Rafraîchir' }) as HTMLButtonElement;
		expect(refresh.disabled).toBe(true);

		await pick('schema.xml', '<x/>');
		await settle();
		expect(screen.getByText(UNSUPPORTED_FILE)).toBeTruthy();

		await pick('schema.JSON', '{"tables":[]}');
		await settle();
		expect(screen.queryByText(UNSUPPORTED_FILE)).toBeNull();
		expect(screen.getByText('schema.JSON')).toBeTruthy();
		expect((screen.getByLabelText('Format') as HTMLSelectElement).value).toBe('json');
		expect((screen.getByLabelText('Contenu du schéma') as HTMLTextAreaElement).value).toBe('{"tables":[]}');

		await user.click(screen.getByRole('button', { name: 'Supprimer le fichier' }));
		expect((screen.getByLabelText('Format') as HTMLSelectElement).value).toBe('');
		await user.selectOptions(screen.getByLabelText('Format'), 'csv');
		await user.type(screen.getByLabelText('Contenu du schéma'), 'a;b');
		expect((screen.getByLabelText('Format') as HTMLSelectElement).value).toBe('');
		await user.click(refresh);
		await settle();
		expect(JSON.parse(fetch.mock.calls[0][1].body)).toEqual({ input: 'a;b' });
		expect(screen.getByText("Erreur d'analyse")).toBeTruthy();
		expect(screen.getAllByText('CSV illisible')).toHaveLength(1);
	});

	it('takes a dropped file, also over one already loaded', async () => {
		render(AnalyzePage);
		const target = screen.getByRole('group', { name: 'Zone de dépôt de fichier' });
		const drop = (name: string, text: string) =>
			fireEvent.drop(target, { dataTransfer: { files: [new File([text], name)] } });
		await fireEvent.dragEnter(target);
		expect(target.classList.contains('cvx-drag-over')).toBe(true);
		await drop('a.csv', 'x;y');
		await settle();
		expect(target.classList.contains('cvx-drag-over')).toBe(false);
		await drop('b.Json', '[]');
		await settle();
		expect(screen.getByText('b.Json')).toBeTruthy();
		expect((screen.getByLabelText('Format') as HTMLSelectElement).value).toBe('json');
		expect((screen.getByLabelText('Contenu du schéma') as HTMLTextAreaElement).value).toBe('[]');
	});

	it('asks for input at the top, and shows a failed analysis twice with its timer stopped', async () => {
		const user = userEvent.setup();
		const started = vi.spyOn(window, 'setInterval');
		const stopped = vi.spyOn(window, 'clearInterval');
		vi.stubGlobal('fetch', vi.fn().mockResolvedValue(json(400, { error: 'invalid request body' })));
		render(AnalyzePage);
		await user.click(screen.getByRole('button', { name: "Lancer l'analyse" }));
		expect(screen.getByRole('alert').textContent).toContain(MISSING_INPUT);
		expect(started).not.toHaveBeenCalled();

		await user.type(screen.getByLabelText('Contenu du schéma'), 'a;b');
		await user.click(screen.getByRole('button', { name: "Lancer l'analyse" }));
		await settle();
		const text = "Erreur HTTP 400: impossible d'analyser le schéma.";
		expect(screen.getAllByText(text)).toHaveLength(2);
		const id = started.mock.results.find((r) => r.type === 'return')?.value;
		expect(stopped).toHaveBeenCalledWith(id);
		expect(screen.queryByRole('progressbar')).toBeNull();
	});

	it('stops the timer when the page goes during an analysis', async () => {
		const user = userEvent.setup();
		const started = vi.spyOn(window, 'setInterval');
		const stopped = vi.spyOn(window, 'clearInterval');
		vi.stubGlobal('fetch', vi.fn(() => new Promise(() => {})));
		const view = render(AnalyzePage);
		await user.type(screen.getByLabelText('Contenu du schéma'), 'a;b');
		await user.click(screen.getByRole('button', { name: "Lancer l'analyse" }));
		await settle();
		const busy = screen.getByRole('button', { name: 'Analyse en cours...' });
		expect(busy.getAttribute('aria-busy')).toBe('true');
		expect(screen.getByRole('progressbar', { name: /^Analyse en cours — \d+%$/ })).toBeTruthy();
		const id = started.mock.results.at(-1)?.value;
		view.unmount();
		expect(stopped).toHaveBeenCalledWith(id);
	});
});
