// Groups, names and sentences of the transfers list.
import type { JobWith } from '$lib/api/records';
import { groupAnomalies } from '$lib/format';
import { isLive, jobStatusText } from '$lib/status/jobStatus';

export type ListedJob = JobWith<'id' | 'model_id' | 'status'>;

export const HISTORY_PAGE_SIZE = 10;

export function displayName(job: ListedJob): string {
	const name = job.audit_snapshot?.model_name;
	return typeof name === 'string' && name !== '' ? name : `Migration ${job.id}`;
}

export function statusText(job: ListedJob): string {
	return jobStatusText(job);
}

export function countPhrase(n: number, singular: string, plural: string): string {
	return `${n} ${n === 1 ? singular : plural}`;
}

export function groupJobs<J extends ListedJob>(jobs: J[]) {
	const by = (status: string) => jobs.filter((j) => j.status === status);
	const { active: toRecover, historical } = groupAnomalies(jobs);
	const completed = by('completed');
	const failed = by('failed');
	const interrupted = by('interrupted');
	const cancelled = by('cancelled');
	return {
		active: jobs.filter((j) => isLive(j.status)),
		toRecover,
		historical,
		completed,
		failed,
		interrupted,
		cancelled,
		clearable: [...completed, ...failed, ...interrupted, ...cancelled]
	};
}

export function clearingMessage(clearable: ListedJob[]): string {
	const count = (s: string) => clearable.filter((j) => j.status === s).length;
	const phrases = [
		['completed', 'terminée', 'terminées'],
		['failed', 'échouée', 'échouées'],
		['interrupted', 'interrompue', 'interrompues'],
		['cancelled', 'annulée', 'annulées']
	]
		.map(([status, one, many]) => ({ n: count(status), one, many }))
		.filter((p) => p.n > 0)
		.map((p) => countPhrase(p.n, p.one, p.many));
	return `Candidats à supprimer : ${phrases.join(' · ')}. Les migrations actives, partielles ou avec un bail vivant sont conservées. Cette action ne peut pas être annulée.`;
}

export function blockingSentence(active: ListedJob[]): string {
	const names = active.map((j) => `«${displayName(j)}»`).join(', ');
	const subject = countPhrase(active.length, 'migration active bloque', 'migrations actives bloquent');
	return `${subject} la suppression des exécutions liées : ${names}. Interrompez-les d'abord.`;
}

const ACTION_LABELS: Record<string, string> = {
	CREATE_DATABASE: 'Créer la base',
	CREATE_SCHEMA: 'Créer le schéma',
	CREATE_CATALOG: 'Créer le catalogue',
	CREATE_TABLE: 'Créer la table',
	APPEND_TABLE: 'Ajouter des données',
	REPLACE_TABLE: 'Remplacer la table'
};

export function actionLabel(kind: string): string {
	return ACTION_LABELS[kind] ?? kind;
}

export interface DryRunItem {
	kind?: string;
	operation?: string;
	mode?: string;
	row_count?: number;
	object?: string;
	namespace?: string;
	catalog?: string;
	name?: string;
	exists?: boolean;
	status?: string;
}

export interface DryRunResult {
	model_name?: string;
	actions: DryRunItem[];
	collisions: DryRunItem[];
	permissions: DryRunItem[];
	warnings: string[];
	expires_at?: string;
}

export function objectOf(item: DryRunItem): string {
	return item.object || item.namespace || item.catalog || '';
}

export function permissionBadge(status: string | undefined): { text: string; tone: 'success' | 'danger' } {
	if (status === 'allowed') return { text: 'accordé', tone: 'success' };
	return { text: status === 'denied' ? 'refusé' : 'inconnu', tone: 'danger' };
}

const PRIVILEGE_LABELS: Record<string, string> = {
	CREATE_NAMESPACE: 'CREATE (schéma)',
	CREATE_DATABASE: 'CREATE (base)'
};

function qualifiedOf(item: DryRunItem): string {
	return [item.catalog, item.namespace, item.object].filter((p) => typeof p === 'string' && p !== '').join('.');
}

/**
 * One line per privilege the run needs: its name and what it applies to ("INSERT sur public.clients"),
 * the same privilege asked twice (for two actions) said once.
 */
export function permissionLines(permissions: DryRunItem[]): { text: string; status?: string }[] {
	const seen = new Set<string>();
	const out: { text: string; status?: string }[] = [];
	for (const p of permissions) {
		const operation = p.operation ? (PRIVILEGE_LABELS[p.operation] ?? p.operation) : 'Privilège';
		const target = qualifiedOf(p);
		const text = target ? `${operation} sur ${target}` : operation;
		const key = `${text}\u0000${p.status ?? ''}`;
		if (seen.has(key)) continue;
		seen.add(key);
		out.push({ text, status: p.status });
	}
	return out;
}

/** A collision in plain words: what happens to an existing table, and the rows it holds. */
export function collisionLine(c: DryRunItem): string {
	const name = c.name ?? objectOf(c);
	if (!c.exists) return name;
	if (c.mode !== 'replace') return `${name} (existe déjà)`;
	const rows =
		typeof c.row_count === 'number'
			? c.row_count === 0
				? 'vide'
				: `${new Intl.NumberFormat('fr-FR').format(c.row_count)} ${c.row_count === 1 ? 'ligne perdue' : 'lignes perdues'}`
			: 'ses lignes seront perdues';
	return `${name} (existe déjà) — supprimée puis recréée, ${rows}`;
}

export function normalizeDryRun(answer: unknown): DryRunResult {
	const a = (answer ?? {}) as Record<string, unknown>;
	const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
	return {
		...(a as object),
		model_name: typeof a.model_name === 'string' ? a.model_name : undefined,
		actions: list(a.actions),
		collisions: list(a.collisions),
		permissions: list(a.permissions),
		warnings: list(a.warnings),
		expires_at: typeof a.expires_at === 'string' ? a.expires_at : undefined
	};
}
