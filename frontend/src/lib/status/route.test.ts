import { describe, expect, it } from 'vitest';
import type { JobStatus } from '$lib/api/records';
import { buildRoute, historicalRoute, sealedDestination, type JobWithSnapshot } from './route';

const endpoint = { engineLabel: 'MySQL', connectionLabel: 'prod', segments: [] };

function job(status: JobStatus, overrides: { hash?: string; srcRev?: number; dstRev?: number } = {}): JobWithSnapshot {
	return {
		status,
		model_id: 'm1',
		execution_snapshot: {
			destination_plan_hash: overrides.hash ?? 'aB'.repeat(32),
			resolved_destination: {
				plan: {
					source_connection_id: 'c1',
					target_connection_id: 'c2',
					source_connection_revision: overrides.srcRev ?? 2,
					target_connection_revision: overrides.dstRev ?? 1,
					destination: { display_name: 'entrepot.public' }
				}
			}
		}
	};
}

describe('buildRoute', () => {
	it('gives each stage its state, completed first', () => {
		const route = buildRoute({
			source: endpoint,
			destination: endpoint,
			completed: ['connect', 'analyze'],
			current: 'analyze',
			blocked: 'preflight',
			available: ['configure', 'preflight']
		});
		expect(route.stages.map((s) => s.state)).toEqual(['complete', 'complete', 'available', 'blocked', 'future', 'future']);
		expect(route.snapshotAvailability).toBe('not_applicable');
	});
});

describe('sealedDestination', () => {
	it.each([
		['a full seal', job('completed'), true],
		['63 hex digits', job('completed', { hash: 'a'.repeat(63) }), false],
		['a non-hex digit', job('completed', { hash: 'g' + 'a'.repeat(63) }), false],
		['revision 0', job('completed', { dstRev: 0 }), false],
		['no snapshot', { status: 'completed', model_id: 'm1' } as JobWithSnapshot, false]
	])('%s', (_name, j, sealed) => {
		expect(sealedDestination(j) !== undefined).toBe(sealed);
	});
});

describe('historicalRoute', () => {
	const current = (j: JobWithSnapshot) => historicalRoute(j).stages.find((s) => s.state === 'current')?.id;
	const completed = (j: JobWithSnapshot) => historicalRoute(j).stages.filter((s) => s.state === 'complete').length;

	it.each<[JobStatus, string, number]>([
		['failed', 'migrate', 4],
		['partial', 'verify', 5],
		['completed', 'verify', 5],
		['running', 'migrate', 4]
	])('a %s job is at %s with %i stages done', (status, stage, done) => {
		expect(current(job(status))).toBe(stage);
		expect(completed(job(status))).toBe(done);
	});

	it('seals the destination when the snapshot fixes it', () => {
		const route = historicalRoute(job('completed'));
		expect(route.destination).toMatchObject({ engineLabel: 'Destination immuable scellée', connectionLabel: 'entrepot.public' });
		expect(route.destination.unresolvedReason).toBeUndefined();
		expect(route.blocker).toBeUndefined();
		expect(route.snapshotAvailability).toBe('immutable');
		expect(route.nextAction).toEqual({ label: 'Vérifier le modèle avant une nouvelle exécution', href: '/models/m1' });
	});

	it('shows the source engine and name the page knows, else says it is unavailable', () => {
		expect(historicalRoute(job('completed'), { engineLabel: 'SQLite', name: 'Boutique' }).source).toMatchObject({
			engineLabel: 'SQLite',
			connectionLabel: 'Boutique'
		});
		expect(historicalRoute(job('completed'), null).source.engineLabel).toBe('Source immuable indisponible');
	});

	it('blocks a finished job without a seal, but not a running one', () => {
		const ended = historicalRoute(job('failed', { hash: 'a'.repeat(63) }));
		expect(ended.blocker).toEqual({
			label: 'Les identifiants immuables de source et de destination ne sont pas enregistrés dans cet instantané.',
			recoveryHref: '/models/m1'
		});
		expect(ended.destination.unresolvedReason).toBe('La destination historique ne peut pas être reconstruite depuis le modèle courant.');
		expect(ended.snapshotAvailability).toBe('incomplete');
		const live = historicalRoute(job('running', { srcRev: 0 }));
		expect(live.blocker).toBeUndefined();
		expect(live.destination.unresolvedReason).toBeUndefined();
		expect(live.nextAction).toEqual({ label: 'Surveiller l’exécution en cours' });
	});
});
