// The words that state a finished transfer's results: outcome, count gaps, slow tables, warnings.
import type * as R from '$lib/api/records';
import { finiteNumber, formatFrenchDate, formatNumber } from '$lib/format';
import { isEnded } from '$lib/status/jobStatus';

export type Tone = 'success' | 'warning' | 'danger' | 'neutral';

// The job's members as the result panels read them: any of them may be absent.
export type Outcome = Partial<R.JobOutcome>;
export type TableResult = Pick<R.JobTableResult, 'table_name' | 'status'> & Partial<R.JobTableResult>;
export type Verification = Pick<R.JobTableVerification, 'table_name' | 'status'> &
	Partial<R.JobTableVerification>;
export type RejectedSummary = Pick<R.RejectedRowSummary, 'table_name'> & Partial<R.RejectedRowSummary>;
export type Finding = Partial<R.JobFinding>;
export type PerformanceInsight = R.PerformanceInsight;

/** "<n> <singular>" when n is exactly 1, else "<n> <plural>", in French digit groups. */
export function counted(count: number, singular: string, plural: string): string {
	return `${formatNumber(count)} ${count === 1 ? singular : plural}`;
}

const BY_STATUS: Record<string, { title: string; tone: Tone }> = {
	completed: { title: 'Transfert terminé', tone: 'neutral' },
	failed: { title: 'Transfert échoué', tone: 'danger' },
	partial: { title: 'Transfert partiel', tone: 'warning' },
	interrupted: { title: 'Transfert interrompu', tone: 'warning' },
	cancelled: { title: 'Transfert annulé', tone: 'neutral' }
};

const BY_CODE: Record<string, { title: string; tone: Tone; detail?: string }> = {
	validated: { title: 'Migration terminée et validée', tone: 'success' },
	with_warnings: {
		title: 'Migration terminée avec avertissements',
		tone: 'warning',
		detail:
			'Des messages accompagnent certaines tables : lisez-les avant de considérer la migration comme finie.'
	},
	needs_attention: { title: 'Migration terminée avec anomalies à corriger', tone: 'warning' },
	partial: {
		title: 'Migration partielle',
		tone: 'warning',
		detail: 'Certaines tables n’ont pas été transférées complètement.'
	},
	failed: { title: 'Migration échouée', tone: 'danger' },
	interrupted: { title: 'Migration interrompue', tone: 'warning' },
	cancelled: { title: 'Migration annulée', tone: 'neutral' }
};

const IN_PROGRESS = { title: 'Transfert en cours', tone: 'neutral' as Tone, detail: '' };

function validatedDetail(o: Outcome): string {
	const parts = [
		finiteNumber(o.verified_tables) > 0
			? `Comptage des lignes contrôlé sur ${counted(finiteNumber(o.verified_tables), 'table', 'tables')}.`
			: 'Le comptage des lignes n’a pas été contrôlé.'
	];
	const optional: [number, string, string][] = [
		[finiteNumber(o.excluded_rows), 'ligne rejetée écartée à votre demande.', 'lignes rejetées écartées à votre demande.'],
		[finiteNumber(o.adaptations), 'adaptation réalisée automatiquement.', 'adaptations réalisées automatiquement.'],
		[finiteNumber(o.resolved_findings), 'anomalie résolue depuis l’application.', 'anomalies résolues depuis l’application.'],
		[finiteNumber(o.ignored_findings), 'relation laissée de côté à votre demande.', 'relations laissées de côté à votre demande.']
	];
	for (const [count, one, many] of optional) if (count > 0) parts.push(counted(count, one, many));
	return parts.join(' ');
}

function attentionDetail(o: Outcome): string {
	const optional: [number, string, string][] = [
		[finiteNumber(o.rejected_rows_to_handle), 'ligne rejetée à traiter', 'lignes rejetées à traiter'],
		[finiteNumber(o.open_findings), 'relation ou anomalie à résoudre', 'relations ou anomalies à résoudre'],
		[finiteNumber(o.failed_verifications), 'contrôle de comptage échoué', 'contrôles de comptage échoués']
	];
	return optional
		.filter(([count]) => count > 0)
		.map(([count, one, many]) => counted(count, one, many))
		.join(' · ');
}

export function outcomeSummary(
	outcome: Outcome | null | undefined,
	status: string
): { title: string; tone: Tone; detail: string } {
	const code = outcome?.code;
	if (!outcome || (code === 'in_progress' && isEnded(status))) {
		const row = BY_STATUS[status];
		if (!row) return { ...IN_PROGRESS };
		let detail = '';
		if (status === 'completed') {
			detail =
				code === 'in_progress'
					? 'Calcul du bilan de la migration en cours…'
					: 'Le bilan de la migration n’a pas pu être calculé : vérifiez les tables et les lignes rejetées avant de la considérer comme terminée.';
		}
		return { ...row, detail };
	}
	const row = code ? BY_CODE[code] : undefined;
	if (!row) return { ...IN_PROGRESS };
	let detail = row.detail ?? '';
	if (code === 'validated') detail = validatedDetail(outcome);
	if (code === 'needs_attention') detail = attentionDetail(outcome);
	return { title: row.title, tone: row.tone, detail };
}

/** "<n> réussie / <m> échouée", each word plural above 1. */
export function tablesTally(results: TableResult[]): string {
	const ok = results.filter((r) => r.status === 'completed').length;
	const ko = results.filter((r) => r.status === 'failed').length;
	return `${ok} ${ok > 1 ? 'réussies' : 'réussie'} / ${ko} ${ko > 1 ? 'échouées' : 'échouée'}`;
}

/** Rows written per second over a duration, rounded; 0 for no duration. */
export function averageSpeed(rows: number, durationMs: number): number {
	return durationMs > 0 ? Math.round(rows / (durationMs / 1000)) : 0;
}

export type VerificationReason =
	| 'key_range_mismatch'
	| 'explained_by_rejected_rows'
	| 'count_unavailable'
	| 'destination_matches_rows_written'
	| 'unexplained';

export function verificationReason(
	v: Verification,
	result: TableResult | undefined,
	rejected: RejectedSummary | undefined
): VerificationReason {
	if (v.key_range_match === false) return 'key_range_mismatch';
	const source = finiteNumber(v.source_count);
	const target = finiteNumber(v.target_count);
	const total = finiteNumber(rejected?.total);
	if (total > 0 && total === source - target) return 'explained_by_rejected_rows';
	if (source === 0 && target === 0) return 'count_unavailable';
	if (result && target === finiteNumber(result.rows_written) && source !== finiteNumber(result.rows_read))
		return 'destination_matches_rows_written';
	return 'unexplained';
}

function range(min: number | null | undefined, max: number | null | undefined): string {
	if (min === null || min === undefined || max === null || max === undefined) return 'aucune valeur';
	return `${formatNumber(min)} à ${formatNumber(max)}`;
}

const rows = (count: number) => `${formatNumber(count)} ${Math.abs(count) === 1 ? 'ligne' : 'lignes'}`;

export function verificationExplanation(
	v: Verification,
	result: TableResult | undefined,
	rejected: RejectedSummary | undefined
): string {
	switch (verificationReason(v, result, rejected)) {
		case 'key_range_mismatch':
			return `Les identifiants de « ${v.key_column || 'clé primaire'} » diffèrent entre la source et la destination (source : ${range(v.source_key_min, v.source_key_max)} ; destination : ${range(v.target_key_min, v.target_key_max)}). Les clés étrangères des tables liées peuvent pointer vers d’autres lignes : ne mettez pas cette destination en service avant contrôle. Des lignes rejetées portant les identifiants extrêmes peuvent aussi produire cet écart.`;
		case 'explained_by_rejected_rows':
			return 'L’écart correspond exactement aux lignes rejetées par la destination pendant l’écriture : traitez-les depuis l’écran des lignes rejetées.';
		case 'count_unavailable':
			return 'Le recomptage n’a pas pu être lu dans la source ni dans la destination : la table n’est pas déclarée conforme.';
		case 'destination_matches_rows_written':
			return `La destination compte autant de lignes que le transfert en a écrit (${rows(finiteNumber(v.target_count))}). Au recomptage, la source compte ${rows(finiteNumber(v.source_count))} alors que le transfert en a lu ${rows(finiteNumber(result?.rows_read))} : une modification de la source pendant ou après sa lecture est une explication possible, non confirmée ; des lignes illisibles ignorées en sont une autre.`;
		default:
			return 'Écart non expliqué par les données du transfert : comparez la table dans la source et dans la destination.';
	}
}

/** "<s> s" under a minute (at least 1), "<m> min" under an hour, "<h> h" or "<h> h <m> min". */
export function insightDuration(ms: number): string {
	if (ms < 60000) return `${Math.max(1, Math.round(ms / 1000))} s`;
	const minutes = Math.floor(ms / 60000);
	if (minutes < 60) return `${minutes} min`;
	const h = Math.floor(minutes / 60);
	const m = minutes % 60;
	return m === 0 ? `${h} h` : `${h} h ${m} min`;
}

/** Completed tables' warning lines that no handled finding of the same table explains. */
export function remainingWarnings(results: TableResult[], findings: Finding[]): TableResult[] {
	const out: TableResult[] = [];
	for (const r of results) {
		if (r.status !== 'completed' || !r.error_message) continue;
		const handled = new Set(
			findings
				.filter(
					(f) =>
						f.table_name === r.table_name &&
						(f.severity === 'adapted' || f.status === 'resolved' || f.status === 'ignored')
				)
				.map((f) => f.message ?? '')
		);
		const lines = r.error_message
			.split('\n')
			.filter((line) => line.trim() !== '' && !handled.has(line));
		if (lines.length > 0) out.push({ ...r, error_message: lines.join('\n') });
	}
	return out;
}

export function rejectedCardText(
	summaries: RejectedSummary[],
	startedAt: string | undefined,
	zoneLabel: string
): string {
	const toHandle = summaries.reduce((sum, s) => sum + finiteNumber(s.pending) + finiteNumber(s.failed), 0);
	if (toHandle === 0)
		return "Toutes les lignes rejetées conservées ont été traitées. Vous pouvez consulter l'historique.";
	return `${counted(toHandle, 'ligne à traiter', 'lignes à traiter')} : corrigez-les ici ou dans la source, puis rejouez-les sans relancer le transfert. Elles ont été refusées pendant l’écriture du transfert du ${formatFrenchDate(startedAt)} (${zoneLabel}).`;
}
