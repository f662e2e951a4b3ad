// Findings of a finished transfer and the texts of their correction panels.
import { formatFrenchDate, labelledDate, parseDate } from '$lib/format';

export interface FindingDetails {
	child_table?: string;
	referenced_table?: string;
	columns?: string[];
	column?: string;
	reason_codes?: string[];
	resolution?: { at?: string; action?: string; verified?: boolean };
	last_attempt?: { failure?: string };
	sql?: string;
	[key: string]: unknown;
}

export interface ReviewFinding {
	id: string;
	table_name: string;
	kind: string;
	severity: string;
	status: string;
	message?: string;
	created_at?: string;
	details?: FindingDetails;
}

const FOREIGN_KEY_KINDS = new Set(['foreign_key_refused', 'foreign_key_failed']);

export const REASON_TEXTS: Record<string, string> = {
	table_missing: 'La table référencée n’existe pas dans la destination.',
	column_missing: 'Une des colonnes de la relation est absente de la destination.',
	long_type: 'Une relation ne peut pas porter sur un texte ou un binaire long.',
	type_mismatch: 'Les deux colonnes sont de types incompatibles.',
	integer_mismatch: 'Les deux colonnes n’ont pas le même type entier (taille ou signe).',
	charset_mismatch:
		'Les deux colonnes n’ont pas le même jeu de caractères ou la même collation.',
	no_index: 'Aucun index ne commence par la colonne référencée.',
	engine_refused:
		'La destination a refusé la relation à sa création : des lignes de la table n’ont sans doute pas de parent correspondant.',
	table_not_transferred: 'La table référencée ne fait pas partie de ce transfert.',
	destination_unresolved: 'Le schéma de destination n’a pas pu être déterminé.'
};

const columnsOf = (f: ReviewFinding): string[] =>
	Array.isArray(f.details?.columns) ? f.details!.columns!.filter((c) => typeof c === 'string') : [];

export function isForeignKey(f: ReviewFinding): boolean {
	return FOREIGN_KEY_KINDS.has(f.kind);
}

/** A refused relation the interface can correct: it names its columns and its referenced table. */
export function isAlignable(f: ReviewFinding): boolean {
	const ref = f.details?.referenced_table;
	return isForeignKey(f) && columnsOf(f).length > 0 && typeof ref === 'string' && ref !== '';
}

export function findingTitle(f: ReviewFinding): string {
	const d = f.details ?? {};
	const cols = columnsOf(f);
	switch (f.kind) {
		case 'foreign_key_refused':
		case 'foreign_key_failed': {
			const child = d.child_table || f.table_name;
			if (!d.referenced_table) return `Relation non créée dans ${child}`;
			const paren = cols.length > 0 ? ` (${cols.join(', ')})` : '';
			return `Relation non créée : ${child}${paren} → ${d.referenced_table}`;
		}
		case 'identity_reseed_failed':
			return `Compteur d’identifiants non recalé : ${f.table_name}${d.column ? ` (${d.column})` : ''}`;
		case 'column_widened':
			return `Colonnes élargies dans ${f.table_name}`;
		case 'index_unique_relaxed':
			return `Index unique remplacé par un index simple : ${f.table_name}${cols.length > 0 ? ` (${cols.join(', ')})` : ''}`;
		case 'schema_repaired':
			return `Structure de la destination réparée : ${f.table_name}`;
		case 'post_transfer_failed':
			return `Rétablissement après transfert échoué : ${f.table_name}`;
		default:
			return f.table_name;
	}
}

export function findingState(f: ReviewFinding): string {
	if (f.severity === 'adapted') return 'Adaptation automatique';
	let state: string;
	if (f.status === 'ignored') state = 'Laissée telle quelle';
	else if (f.status === 'resolved') {
		const r = f.details?.resolution;
		state =
			r?.action === 'already_done'
				? 'Déjà présente — vérifiée'
				: r?.verified === true
					? 'Corrigée et vérifiée'
					: 'Corrigée';
	} else return 'À traiter';
	const at = f.details?.resolution?.at;
	if (parseDate(at) !== null) state += ` le ${formatFrenchDate(at)}`;
	return state;
}

export function findingMeta(
	f: ReviewFinding,
	jobId: string | undefined,
	startedAt: string | undefined,
	zoneLabel: string
): string {
	const parts = [`État : ${findingState(f)}`, labelledDate('Constatée', f.created_at)];
	if (jobId) {
		parts.push(
			parseDate(startedAt) === null
				? `Transfert ${jobId} (Date indisponible)`
				: `Transfert ${jobId} du ${formatFrenchDate(startedAt)}`
		);
	}
	return `${parts.join(' · ')} (${zoneLabel})`;
}

export function reasonTexts(f: ReviewFinding): string[] {
	const codes = Array.isArray(f.details?.reason_codes) ? f.details!.reason_codes! : [];
	return [...new Set(codes)].map((c) => REASON_TEXTS[c]).filter((t): t is string => !!t);
}

export function groupFindings(findings: ReviewFinding[]) {
	return {
		open: findings.filter((f) => f.severity === 'action_required' && f.status === 'open'),
		handled: findings.filter(
			(f) => f.severity === 'action_required' && (f.status === 'resolved' || f.status === 'ignored')
		),
		adapted: findings.filter((f) => f.severity === 'adapted')
	};
}

export function statementsText(statements: unknown): string {
	const list = Array.isArray(statements) ? statements.map(String) : [];
	return list.length === 0 ? '' : `${list.join(';\n')};`;
}

export interface AlignmentStep {
	table: string;
	column: string;
	from_type: string;
	to_type: string;
}

export function alignmentStepText(s: AlignmentStep): string {
	return `${s.table}.${s.column} : ${s.from_type} → ${s.to_type}`;
}

export function alignmentConsent(hasSteps: boolean): string {
	const scope = hasSteps ? 'le type des colonnes listées et une relation en plus' : 'une relation en plus';
	let text = `En appliquant, vous modifiez la structure de la base de destination : ${scope}. Vos données ne sont pas modifiées. `;
	if (hasSteps) text += 'L’opération peut durer quelques instants sur une grosse table.';
	return text;
}

export function alignmentDoneText(answer: {
	outcome?: { action?: string; verified?: boolean };
	plan?: { steps?: AlignmentStep[] };
}): string {
	if (answer.outcome?.action === 'already_done')
		return 'La relation existe déjà : l’anomalie est enregistrée comme résolue.';
	const steps = Array.isArray(answer.plan?.steps) ? answer.plan!.steps! : [];
	let text = 'Correction appliquée : ';
	if (steps.length > 0)
		text += `${steps.map((s) => `${s.table}.${s.column} est maintenant ${s.to_type}`).join(', ')}, et `;
	text += 'la relation est créée dans la destination';
	if (answer.outcome?.verified) text += ', vérifiée par relecture';
	return `${text}.`;
}

export interface RepairStep {
	table: string;
	column?: string;
	kind: string;
	from?: string;
	to?: string;
	skipped?: boolean;
	skipReason?: string;
	manualSql?: string;
}

export function repairStepText(s: RepairStep): string {
	const target = s.column ? `${s.table}.${s.column}` : s.table;
	switch (s.kind) {
		case 'float':
			return `${target} : type ${s.from || 'décimal approché'} converti en DOUBLE`;
		case 'primary_key':
			return `Clé primaire à poser sur ${target}`;
		case 'auto_increment':
			return `Numérotation automatique à rétablir sur ${target}`;
		case 'index':
			return `Index à recréer sur ${target}`;
		case 'collation':
			return `Tri sensible à la casse à rétablir sur ${target}`;
		default:
			return target;
	}
}

export function repairDoneText(outcome: { executed?: number; verified?: boolean; alreadyDone?: boolean }): string {
	if (outcome.alreadyDone) return 'Rien à réparer : la structure est déjà conforme';
	const n = outcome.executed ?? 0;
	const count = n === 1 ? '1 modification exécutée' : `${n} modifications exécutées`;
	return `Structure réparée : ${count}${outcome.verified ? ', vérifiée par relecture de la destination' : ''}.`;
}

export type RepairEngineEntry = string | { sgbd?: string; supported?: boolean };

/** The repair card shows for a finished job whose target engine the repair supports. */
export function offersRepair(
	status: string,
	targetEngine: string,
	engines: RepairEngineEntry[] | null
): boolean {
	if (status !== 'completed' && status !== 'partial') return false;
	if (!targetEngine) return false;
	if (engines === null) return targetEngine === 'mysql' || targetEngine === 'mariadb';
	return engines.some((e) =>
		typeof e === 'string' ? e === targetEngine : e.sgbd === targetEngine && e.supported === true
	);
}

export function errorMessage(err: unknown, fallback: string): string {
	return err instanceof Error && err.message ? err.message : fallback;
}
