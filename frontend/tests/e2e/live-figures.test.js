import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage } from './support/browser.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addModel, addSqlite, holdSqliteWrites, runModel, sqliteFile, waitForJob } from './support/seed.js';
import { startStaticServer } from './support/static-server.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

// five tables of different sizes, moved one after the other: a run of several seconds
const TABLES = [
	['articles', 300000],
	['clients', 600000],
	['factures', 200000],
	['lignes', 500000],
	['stocks', 400000]
];
const TOTAL = TABLES.reduce((s, [, n]) => s + n, 0);
const sourceSql = TABLES.map(
	([name, rows]) => `create table ${name}(id integer primary key, libelle text, montant real);
with recursive s(i) as (select 1 union all select i + 1 from s where i < ${rows})
insert into ${name}(libelle, montant) select printf('${name} %08d', i), i * 0.25 from s;`
).join('\n');

/** The figures of the page as a user reads them, taken every 100 ms into window.__readings. */
function recordReadings() {
	window.__readings = [];
	const text = (el) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
	setInterval(() => {
		const panel = document.querySelector('section[aria-label="Métriques temps réel"]');
		const card = (label) => {
			if (!panel) return null;
			const dt = [...panel.querySelectorAll('dt')].find((d) => text(d) === label);
			return dt ? text(dt.nextElementSibling) : null;
		};
		window.__readings.push({
			t: Date.now(),
			badge: text(document.querySelector('h1')),
			panel: panel ? text(panel) : null,
			percent: card('Progression globale'),
			bar: panel ? Number(panel.querySelector('progress[aria-label="Progression globale"]')?.value) : null,
			rows: card('Lignes'),
			speed: card('Vitesse'),
			eta: card('Temps restant'),
			duration: card('Durée'),
			tally: panel ? text(panel.querySelector('p')) : null,
			tables: panel
				? [...panel.querySelectorAll('li[data-table]')].map((li) => ({
						name: li.dataset.table,
						state: li.dataset.state,
						text: text(li)
					}))
				: null
		});
	}, 100);
}

/** The digits of a French figure ("1 234 567 lignes/s" → 1234567); NaN without any. */
const figure = (s) => Number(String(s ?? '').replace(/[^\d]/g, '') || NaN);
const ORDER = { pending: 0, active: 1, completed: 2, failed: 2 };

describe('the live figures of a sequential five-table run', needsBackend(), () => {
	let site, backend, browser;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('lists every table from the start and tells the backend’s total, rate and end', async () => {
		const src = await addSqlite(backend, 'Entrepôt', sqliteFile(backend, 'entrepot.db', sourceSql));
		const dstPath = sqliteFile(backend, 'copie.db');
		const dst = await addSqlite(backend, 'Copie', dstPath);
		const model = await addModel(backend, {
			name: 'Cinq tables',
			source_connection_id: src.id,
			dest_connection_id: dst.id,
			max_concurrency: 1,
			tables: TABLES.map(([name]) => name)
		});
		const stream = await backend.listen();
		// each message noted with when it came
		stream.messages.push = (...ms) =>
			Array.prototype.push.apply(
				stream.messages,
				ms.map((m) => ({ ...m, at: Date.now() }))
			);
		// the run waits on the destination until its page is open, so the page sees it from the start
		const hold = await holdSqliteWrites(dstPath);
		const launched = await runModel(backend, model, { wait: false });

		const { page, context } = await openShellPage(browser, backend);
		await context.addInitScript(recordReadings);
		await page.goto(site.origin + `/transfers/${launched.id}`);
		const panel = page.getByRole('region', { name: 'Métriques temps réel' });
		await panel.waitFor();
		await page.waitForFunction(() => window.__readings.some((r) => r.tables?.length > 0));
		await hold.release();

		await page.getByRole('region', { name: 'Transfert terminé' }).waitFor({ timeout: 60000 });
		const job = await waitForJob(backend, launched.id);
		assert.equal(job.status, 'completed');
		assert.equal(job.total_rows_written, TOTAL);
		await page
			.getByRole('heading', { name: /Détail du transfert/ })
			.getByText('Terminé', { exact: true })
			.waitFor();
		const readings = await page.evaluate(() => window.__readings);
		const ended = stream.messages.find((m) => m.type === 'completion' && m.job_id === launched.id);
		assert.ok(ended, 'the backend announced the end');

		// the backend's own rate: its rows over the time they moved, from its progress messages
		const moving = stream.messages.filter(
			(m) => m.type === 'progress' && m.job_id === launched.id && m.table_name && m.phase === 'transfer'
		);
		stream.close();
		assert.ok(moving.length >= 10, `${moving.length} progress messages`);
		const movingMs = moving[moving.length - 1].at - moving[0].at;
		assert.ok(movingMs > 2000, `the run moved for ${movingMs} ms only`);
		const rate = (TOTAL - moving[0].rows_read) / (movingMs / 1000);
		const live = readings.filter((r) => r.panel !== null);
		assert.ok(live.length >= 20, `${live.length} readings while running`);
		const firstMove = live.findIndex((r) => r.tables.some((t) => t.state !== 'pending'));
		assert.ok(firstMove >= 0, 'the page saw the tables move');

		// every table of the job is listed from the first reading, in the model's order, none ended
		assert.deepEqual(
			live[0].tables.map((t) => t.name),
			TABLES.map(([name]) => name)
		);
		assert.ok(
			live[0].tables.every((t) => t.state === 'pending' || t.state === 'active'),
			JSON.stringify(live[0].tables)
		);
		const byTable = new Map();
		let counted = 0;
		let percent = 0;
		let speedsRead = 0;
		for (const r of live) {
			const where = JSON.stringify(r);
			assert.deepEqual(
				r.tables.map((t) => t.name),
				TABLES.map(([name]) => name),
				where
			);
			// one at a time, each going from to come, to running, to done; never back
			assert.ok(r.tables.filter((t) => t.state === 'active').length <= 1, where);
			for (const t of r.tables) {
				assert.ok(t.state in ORDER, where);
				assert.notEqual(t.state, 'failed', where);
				assert.ok(ORDER[t.state] >= (byTable.get(t.name) ?? 0), `${t.name} went back: ${where}`);
				byTable.set(t.name, ORDER[t.state]);
			}
			// the overall percentage never goes back and stays under 100 while running
			const p = figure(r.percent);
			assert.ok(p >= percent && p <= 99 && r.bar === p, `percentage ${percent} → ${r.percent}: ${where}`);
			percent = p;
			// the rows counted so far only grow, up to the job's total
			const c = /lignes comptées/.test(r.tally) ? figure(r.tally.split('·')[1]) : 0;
			assert.ok(c >= counted && c <= TOTAL, `counted ${counted} → ${r.tally}`);
			counted = c;
			const [written, read] = r.rows.split('/').map(figure);
			assert.ok(written <= TOTAL && read <= TOTAL, where);
			// nothing reads as ended while the run goes on
			assert.doesNotMatch(`${r.badge} ${r.panel}`, /Terminé(?!e)/, where);
			// the speed of the table moving now, near the backend's rate (past the first table, whose own
			// figure counts its wait on the held destination, and once it has moved rows)
			const active = r.tables.find((t) => t.state === 'active');
			const moved = active ? figure(/(\S+) \/ \S+ lignes/.exec(active.text.replace(/(\d)\s(?=\d)/g, '$1'))?.[1]) : 0;
			if (r.tables[0].state === 'completed' && moved > 0) {
				speedsRead++;
				const speed = figure(r.speed);
				assert.ok(
					speed >= rate / 4 && speed <= rate * 4,
					`speed ${r.speed} against ${Math.round(rate)} rows/s: ${where}`
				);
			}
		}
		assert.ok(percent > 0, 'the percentage moved');
		assert.ok(
			speedsRead > 5,
			`the speed was read ${speedsRead} times while a table moved: ${JSON.stringify(live.map((r) => [r.t, r.speed, r.tables.map((t) => t.text)]))}`
		);
		// once every table has been counted, the total is the job's
		assert.equal(counted, job.total_rows_read);
		// the duration ticks while the run goes on
		const durations = new Set(live.slice(firstMove).map((r) => r.duration));
		assert.ok(durations.size >= 3, `durations seen: ${[...durations].join(', ')}`);

		// the end: every table done, the job's figures and its status
		const outcome = page.getByRole('region', {
			name: 'Migration terminée et validée'
		});
		await outcome.waitFor();
		const rowsText = await outcome.getByText(/lues \/ .* écrites/).textContent();
		assert.deepEqual(rowsText.split('/').map(figure), [job.total_rows_read, job.total_rows_written]);
		assert.equal(await panel.count(), 0);
		await context.close();
	});
});
