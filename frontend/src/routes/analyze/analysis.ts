// The analyze page's request, its messages, and the small rules of its controls.
import { ApiRequestError } from '$lib/api/backend';
import { analyzeApi } from '$lib/api/client';
import type * as R from '$lib/api/records';

export type AnalysisResult = R.AnalysisResult;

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

/** One POST /api/analyze, no time limit. */
export async function requestAnalysis(
	input: string,
	format: AnalysisFormat,
	target: string,
	send: typeof analyzeApi.analyze = analyzeApi.analyze
): Promise<AnalysisOutcome> {
	const body: Parameters<typeof analyzeApi.analyze>[0] = { input };
	if (format) body.format = format;
	if (target) body.target_db = target;
	let answer: AnalysisResult | undefined;
	try {
		answer = await send(body);
	} catch (err) {
		if (err instanceof ApiRequestError && err.status !== 0) {
			return { error: failureMessage(err.status, err.apiError) };
		}
		return { error: UNREACHABLE };
	}
	// a success that is not a JSON record came from something else than the backend
	if (!answer || typeof answer !== 'object') return { error: UNREACHABLE };
	return { result: answer };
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
