// The asynchronous pre-transfer check: start, poll, cancel, and its progress texts.
import { ApiRequestError } from './backend';
import type * as R from './records';
import { timing } from './timing';

export class PreflightCancelledError extends Error {
	constructor() {
		super('Contrôle avant transfert annulé.');
		this.name = 'PreflightCancelledError';
	}
}

// A run as it is polled: any member may be missing from an answer.
export type PreflightProgress = Partial<R.PreflightProgress>;
export type FinishedStep = Partial<R.PreflightStep>;
/** An older backend named the run's id `run_id`. */
export type PreflightRun = Partial<R.PreflightRun> & { run_id?: string };

export interface PreflightOptions {
	onProgress?: (progress: PreflightProgress | undefined) => void;
	signal?: AbortSignal;
	pollIntervalMs?: number;
}

interface PreflightCalls {
	startPreflight(id: string): Promise<unknown>;
	preflightRun(id: string, runId: string): Promise<unknown>;
	cancelPreflight(id: string, runId: string): Promise<unknown>;
}

const PHASE_LABELS: Record<string, string> = {
	source_connect: 'Connexion à la source',
	target_connect: 'Connexion à la destination',
	target_namespace: 'Résolution de la destination',
	source_schema: 'Lecture du schéma source',
	source_count: 'Comptage des lignes source',
	target_schema: 'Lecture du schéma cible',
	target_count: 'Comptage des lignes cible',
	orphan_check: 'Recherche des références orphelines'
};

const RUN_ERRORS: Record<string, string> = {
	'source connection failed': 'Connexion à la source impossible pendant le contrôle.',
	'destination connection failed': 'Connexion à la destination impossible pendant le contrôle.',
	'source connection is unavailable': 'La connexion source du modèle est introuvable.',
	'destination connection is unavailable': 'La connexion destination du modèle est introuvable.',
	'destination namespace resolution failed': 'La destination choisie ne peut pas être résolue.'
};

const LONG_STEP_MS = 30000;
const LONG_STEP_HINT = ' (étape longue, le contrôle continue)';

export function preflightPhaseLabel(phase?: string): string {
	if (!phase) return 'Préparation du contrôle';
	return PHASE_LABELS[phase] ?? phase;
}

function objectText(step: { table?: string; column?: string }): string {
	if (step.table && step.column) return `${step.table}.${step.column}`;
	return step.table ?? '';
}

function isLongStep(progress: PreflightProgress): boolean {
	return (progress.step_elapsed_ms ?? 0) >= LONG_STEP_MS;
}

function labelWithObject(step: { phase?: string; table?: string; column?: string }): string {
	const object = objectText(step);
	const label = preflightPhaseLabel(step.phase);
	return object ? `${label} — ${object}` : label;
}

export function preflightProgressText(progress: PreflightProgress, withHint = true): string {
	const parts = [labelWithObject(progress)];
	const total = progress.tables_total ?? 0;
	const done = progress.tables_done ?? 0;
	if (total > 0) parts.push(done >= total ? `${total} tables lues` : `table ${done + 1} sur ${total}`);
	parts.push(`${Math.floor((progress.step_elapsed_ms ?? 0) / 1000)} s`);
	const text = parts.join(' · ');
	return withHint && isLongStep(progress) ? text + LONG_STEP_HINT : text;
}

export function preflightCurrentStepText(progress: PreflightProgress): string {
	const text = labelWithObject(progress);
	return isLongStep(progress) ? text + LONG_STEP_HINT : text;
}

const oneDecimal = new Intl.NumberFormat('fr-FR', {
	minimumFractionDigits: 1,
	maximumFractionDigits: 1
});

export function preflightFinishedStepText(step: FinishedStep): string {
	return `${labelWithObject(step)} : ${oneDecimal.format((step.duration_ms ?? 0) / 1000)} s`;
}

export function preflightElapsedText(ms: number): string {
	const seconds = Math.round(ms / 1000);
	if (seconds >= 60) return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
	return `${seconds} s`;
}

function runId(run: PreflightRun): string {
	return String(run.id ?? run.run_id ?? '');
}

/** Runs a pre-transfer check to its end; the report, or a failure in French. */
export async function runPreflight(
	calls: PreflightCalls,
	modelId: string,
	options: PreflightOptions = {}
): Promise<unknown> {
	const { onProgress, signal } = options;
	const interval = options.pollIntervalMs ?? 1000;
	let run = ((await calls.startPreflight(modelId)) ?? {}) as PreflightRun;
	const id = runId(run);
	onProgress?.(run.progress);
	let failures = 0;
	while (run.status === 'running') {
		if (signal?.aborted) {
			try {
				await calls.cancelPreflight(modelId, id);
			} catch {
				// the check is abandoned either way
			}
			throw new PreflightCancelledError();
		}
		await timing.sleep(interval, signal);
		if (signal?.aborted) continue;
		try {
			run = ((await calls.preflightRun(modelId, id)) ?? {}) as PreflightRun;
			failures = 0;
			onProgress?.(run.progress);
		} catch (err) {
			if (err instanceof ApiRequestError && err.status === 404) {
				throw new Error(
					'Le backend ne suit plus ce contrôle (il a peut-être redémarré). Relancez le contrôle.'
				);
			}
			failures++;
			if (failures >= 3) {
				throw new Error(
					`Le backend ne répond plus aux demandes d'état du contrôle. Dernière étape connue : ${preflightProgressText(run.progress ?? {}, false)}.`
				);
			}
		}
	}
	if (run.status === 'completed' && run.report !== undefined && run.report !== null) return run.report;
	if (run.status === 'cancelled') throw new PreflightCancelledError();
	if (!run.error) throw new Error('Le contrôle avant transfert a échoué.');
	throw new Error(RUN_ERRORS[run.error] ?? `Le contrôle avant transfert a échoué : ${run.error}`);
}
