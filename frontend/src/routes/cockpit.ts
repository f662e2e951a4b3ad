// What the cockpit derives from the jobs, models and connections it has loaded.
import type { JobWith } from '$lib/api/records';
import { endedWithoutRecovery, finiteNumber, formatNumber, openAnomalies, parseDate } from '$lib/format';
import { endedWithRejects, isEnded, isLive, rowsToHandle } from '$lib/status/jobStatus';
import type { FeedbackAction, FeedbackKind } from '$lib/status/FeedbackState.svelte';

export type CockpitJob = JobWith<'id' | 'status'>;

function rows(job: CockpitJob): number {
	return finiteNumber(job.total_rows_written);
}

export function rowsText(job: CockpitJob): string {
	return formatNumber(rows(job));
}

/** Newest first by the end, else the start; jobs without a readable date last, in their order. */
export function recentHistory<J extends CockpitJob>(finished: J[], count = 6): J[] {
	return finished
		.map((job, index) => ({ job, index, at: parseDate(job.completed_at) ?? parseDate(job.started_at) }))
		.sort((a, b) => {
			if (a.at === null && b.at === null) return a.index - b.index;
			if (a.at === null) return 1;
			if (b.at === null) return -1;
			return b.at - a.at || a.index - b.index;
		})
		.slice(0, count)
		.map((e) => e.job);
}

export function deriveJobs<J extends CockpitJob>(jobs: J[]) {
	const finished = jobs.filter((j) => isEnded(j.status));
	return {
		active: jobs.filter((j) => isLive(j.status)),
		attention: [...openAnomalies(jobs), ...jobs.filter((j) => endedWithRejects(j))],
		counted: endedWithoutRecovery(jobs),
		finished,
		recent: recentHistory(finished)
	};
}

export function indicators(counted: CockpitJob[]) {
	const n = counted.length;
	const completed = counted.filter((j) => j.status === 'completed' && !endedWithRejects(j)).length;
	const duration = counted.reduce((sum, j) => sum + (j.duration_ms ?? 0), 0);
	return {
		completed,
		successRate: n === 0 ? 0 : Math.round((completed * 100) / n),
		rowsWritten: counted.reduce((sum, j) => sum + rows(j), 0),
		averageMs: n === 0 ? 0 : Math.round(duration / n)
	};
}

export function primaryAction(input: {
	active: CockpitJob[];
	attention: CockpitJob[];
	connections: number;
	models: { id: string }[];
}): { label: string; href: string } {
	if (input.active.length > 0) {
		return { label: 'Suivre la migration', href: `/transfers/${encodeURIComponent(input.active[0].id)}` };
	}
	if (input.attention.length > 0) {
		return { label: 'Examiner la reprise', href: `/transfers/${encodeURIComponent(input.attention[0].id)}` };
	}
	if (input.connections === 0) return { label: 'Configurer une connexion', href: '/connections' };
	if (input.models.length === 0) return { label: 'Créer un modèle', href: '/models/new' };
	return { label: 'Préparer une migration', href: `/models/${encodeURIComponent(input.models[0].id)}` };
}

export interface AttentionCard {
	kind: FeedbackKind;
	title: string;
	impact: string;
	retainedState: string;
	successfulScope?: string;
	failedScope?: string;
	action: FeedbackAction;
}

const CHECK = 'Cette exécution nécessite une vérification.';

export function attentionCard(job: CockpitJob, modelName: string): AttentionCard {
	const href = `/transfers/${encodeURIComponent(job.id)}`;
	const summary = job.error_summary || '';
	if (job.status === 'interrupted') {
		return {
			kind: 'warning',
			title: 'Interrompu',
			impact: `${modelName} — ${summary || CHECK}`,
			retainedState: 'Vérifiez la destination avant toute nouvelle exécution.',
			action: { label: 'Réconcilier la destination', href, emphasis: 'secondary' }
		};
	}
	if (endedWithRejects(job)) {
		const n = rowsToHandle(job);
		return {
			kind: 'partial',
			title: `${modelName} — Terminé avec rejets`,
			impact: `${formatNumber(n)} ${n === 1 ? 'ligne refusée' : 'lignes refusées'} à traiter.`,
			retainedState: `${rowsText(job)} lignes écrites restent conservées.`,
			successfulScope: `${rowsText(job)} lignes écrites`,
			failedScope: `${formatNumber(n)} ${n === 1 ? 'ligne refusée' : 'lignes refusées'}`,
			action: { label: 'Traiter les lignes refusées', href: `${href}/rejected`, emphasis: 'secondary' }
		};
	}
	if (job.status === 'partial') {
		return {
			kind: 'partial',
			title: modelName,
			impact: summary || CHECK,
			retainedState: `${rowsText(job)} lignes écrites restent conservées.`,
			successfulScope: `${rowsText(job)} lignes écrites`,
			failedScope: 'Périmètre en échec à examiner dans le détail',
			action: { label: 'Examiner la reprise', href, emphasis: 'secondary' }
		};
	}
	return {
		kind: 'failed',
		title: modelName,
		impact: summary || CHECK,
		retainedState: 'Les exécutions précédentes restent consultables.',
		action: { label: 'Examiner la reprise', href, emphasis: 'secondary' }
	};
}

export function countLabel(n: number, singular: string, plural: string): string {
	return `${n} ${n === 1 ? singular : plural}`;
}
