// The analyze page's request, its messages, and the small rules of its controls.
import { backendFetch } from '$lib/api/backend';

export interface AnalysisResult {
	inventory: {
		tableCount: number;
		columnCount: number;
		viewCount: number;
		storedProcedureCount: number;
		triggerCount: number;
		estimatedSize?: string;
		recordCount?: number;
	};
	incompatibilities: {
		table: string;
		column: string;
		hfsqlType: string;
		problem: string;
		solution?: string;
		severity: 'critical' | 'moderate';
	}[];
	criticalIncompatibilityCount: number;
	tableScores: { table: string; level: 'simple' | 'moderate' | 'critical'; reasons?: string[] | null }[];
	globalScore: 'simple' | 'moderate' | 'complex';
	targetRecommendation: { targetDb: string; reason: string };
	durationEstimate: { diagnostic: string; migrationTest: string; production: string };
	topRisks: { risk: string; action: string }[];
}

export type AnalysisFormat = '' | 'json' | 'csv';

export const MISSING_INPUT = 'Veuillez fournir un schéma via un fichier ou le champ texte.';
export const UNSUPPORTED_FILE = 'Format de fichier non supporté. Veuillez utiliser un fichier .json ou .csv.';
export const UNREADABLE_FILE = 'Impossible de lire le fichier.';
export const UNREACHABLE =
	"Impossible de joindre le serveur d'analyse. Vérifiez que le backend Corvane est démarré.";
export const UNEXPECTED = 'Une erreur inattendue est survenue.';

/** The format a file's extension names, in any letter case; null for any other file. */
export function fileFormat(name: string): 'json' | 'csv' | null {
	const dot = name.lastIndexOf('.');
	const extension = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
	return extension === 'json' || extension === 'csv' ? extension : null;
}

/** The message for an answer that is not a success. */
export function failureMessage(status: number, body: unknown): string {
	const b = body && typeof body === 'object' ? (body as Record<string, unknown>) : {};
	if (typeof b.message === 'string' && b.message !== '') return b.message;
	if (typeof b.code === 'string' && b.code !== '') return `Erreur ${b.code}: Analyse impossible.`;
	return `Erreur HTTP ${status}: impossible d'analyser le schéma.`;
}

export type AnalysisOutcome = { result: AnalysisResult } | { error: string };

/** One plain POST /api/analyze: no time limit, no second attempt. */
export async function requestAnalysis(
	input: string,
	format: AnalysisFormat,
	target: string,
	fetcher: typeof backendFetch = backendFetch
): Promise<AnalysisOutcome> {
	const body: Record<string, string> = { input };
	if (format) body.format = format;
	if (target) body.target_db = target;
	let res: Response;
	try {
		res = await fetcher('/api/analyze', {
			method: 'POST',
			headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
			body: JSON.stringify(body)
		});
	} catch {
		return { error: UNREACHABLE };
	}
	if (!res.ok) {
		let parsed: unknown;
		try {
			parsed = await res.json();
		} catch {
			parsed = undefined;
		}
		return { error: failureMessage(res.status, parsed) };
	}
	try {
		return { result: (await res.json()) as AnalysisResult };
	} catch {
		return { error: UNREACHABLE };
	}
}

export function progressPercent(current: number, total: number): number {
	if (total <= 0) return 0;
	return Math.min(100, Math.round((current / total) * 100));
}

/** The simulated progress after one tick: up to 15 more, never past 90. */
export function nextProgress(progress: number, random: () => number = Math.random): number {
	if (progress >= 90) return progress;
	return Math.min(90, progress + random() * 15);
}
