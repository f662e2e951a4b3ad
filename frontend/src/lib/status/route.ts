// The route of a migration from its source to its destination through the six stages.
import type { ExecutionSnapshot, Job } from '$lib/api/records';

export type StageId = 'connect' | 'analyze' | 'configure' | 'preflight' | 'migrate' | 'verify';
export type StageState = 'complete' | 'current' | 'available' | 'blocked' | 'future';
export type SnapshotAvailability = 'immutable' | 'incomplete' | 'not_applicable';

export const STAGES: { id: StageId; label: string }[] = [
	{ id: 'connect', label: 'Connexion' },
	{ id: 'analyze', label: 'Analyse' },
	{ id: 'configure', label: 'Configuration' },
	{ id: 'preflight', label: 'Contrôle préalable' },
	{ id: 'migrate', label: 'Migration' },
	{ id: 'verify', label: 'Vérification' }
];

export const STAGE_STATES: Record<StageState, { mark: string; text: string }> = {
	complete: { mark: '✓', text: 'étape terminée' },
	current: { mark: '●', text: 'étape actuelle' },
	available: { mark: '○', text: 'disponible' },
	blocked: { mark: '!', text: 'bloquée' },
	future: { mark: '–', text: 'à venir' }
};

export interface Segment {
	label: string;
	value?: string | null;
}

export interface Endpoint {
	engineLabel: string;
	connectionLabel: string;
	segments: Segment[];
	unresolvedReason?: string;
}

export interface Stage {
	id: StageId;
	label: string;
	state: StageState;
	evidence?: string;
}

export interface RouteDescription {
	source: Endpoint;
	destination: Endpoint;
	stages: Stage[];
	blocker?: { label: string; recoveryHref?: string };
	nextAction?: { label: string; href?: string };
	snapshotAvailability: SnapshotAvailability;
}

export interface RouteInput {
	source: Endpoint;
	destination: Endpoint;
	completed?: StageId[];
	available?: StageId[];
	current?: StageId;
	blocked?: StageId;
	blocker?: RouteDescription['blocker'];
	nextAction?: RouteDescription['nextAction'];
	snapshotAvailability?: SnapshotAvailability;
	evidence?: Partial<Record<StageId, string>>;
}

export function buildRoute(input: RouteInput): RouteDescription {
	const stages = STAGES.map(({ id, label }): Stage => {
		let state: StageState = 'future';
		if (input.completed?.includes(id)) state = 'complete';
		else if (input.current === id) state = 'current';
		else if (input.blocked === id) state = 'blocked';
		else if (input.available?.includes(id)) state = 'available';
		const evidence = input.evidence?.[id];
		return evidence ? { id, label, state, evidence } : { id, label, state };
	});
	return {
		source: input.source,
		destination: input.destination,
		stages,
		blocker: input.blocker,
		nextAction: input.nextAction,
		snapshotAvailability: input.snapshotAvailability ?? 'not_applicable'
	};
}

export interface ResolvedDestination {
	plan?: {
		source_connection_id?: string;
		source_connection_revision?: number;
		target_connection_id?: string;
		target_connection_revision?: number;
		destination?: { display_name?: string };
		[key: string]: unknown;
	};
	[key: string]: unknown;
}

/**
 * A job as its route reads it. The API document leaves the sealed destination untyped,
 * so it is read through `ResolvedDestination`.
 */
export type JobWithSnapshot = Omit<Partial<Job>, 'execution_snapshot'> & {
	execution_snapshot?:
		| (Partial<Omit<ExecutionSnapshot, 'resolved_destination'>> & {
				resolved_destination?: ResolvedDestination;
		  })
		| null;
};

/** The job's sealed destination, when its snapshot fixes it completely. */
export function sealedDestination(job: JobWithSnapshot): ResolvedDestination | undefined {
	const snapshot = job.execution_snapshot;
	const resolved = snapshot?.resolved_destination;
	const plan = resolved?.plan;
	if (!snapshot || !resolved || !plan) return undefined;
	if (!/^[0-9a-fA-F]{64}$/.test(snapshot.destination_plan_hash ?? '')) return undefined;
	if (!plan.source_connection_id || !plan.target_connection_id) return undefined;
	if (!((plan.source_connection_revision ?? 0) > 0)) return undefined;
	if (!((plan.target_connection_revision ?? 0) > 0)) return undefined;
	return resolved;
}

/** The job's source as the page knows it: its engine and its connection's name. */
export interface KnownSource {
	engineLabel: string;
	name: string;
}

export function historicalRoute(job: JobWithSnapshot, known?: KnownSource | null): RouteDescription {
	const running = job.status === 'pending' || job.status === 'running';
	const endedWell = job.status === 'completed' || job.status === 'partial';
	const sealed = sealedDestination(job);
	const modelHref = `/models/${job.model_id ?? ''}`;
	const lost = !sealed && !running;
	const completed: StageId[] = ['connect', 'analyze', 'configure', 'preflight'];
	if (endedWell) completed.push('migrate');
	return buildRoute({
		source:
			known && known.engineLabel
				? { engineLabel: known.engineLabel, connectionLabel: known.name, segments: [] }
				: {
						engineLabel: 'Source immuable indisponible',
						connectionLabel: 'Non enregistrée dans l’instantané',
						segments: []
					},
		destination: {
			engineLabel: sealed ? 'Destination immuable scellée' : 'Destination immuable indisponible',
			connectionLabel: sealed
				? (sealed.plan?.destination?.display_name ?? '')
				: "Non enregistrée dans l'instantané",
			segments: [],
			...(lost
				? {
						unresolvedReason:
							'La destination historique ne peut pas être reconstruite depuis le modèle courant.'
					}
				: {})
		},
		completed,
		current: endedWell ? 'verify' : 'migrate',
		blocker: lost
			? {
					label:
						'Les identifiants immuables de source et de destination ne sont pas enregistrés dans cet instantané.',
					recoveryHref: modelHref
				}
			: undefined,
		nextAction: running
			? { label: 'Surveiller l’exécution en cours' }
			: { label: 'Vérifier le modèle avant une nouvelle exécution', href: modelHref },
		snapshotAvailability: sealed ? 'immutable' : 'incomplete'
	});
}
