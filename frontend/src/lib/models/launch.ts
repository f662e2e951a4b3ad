// Reading a destination check's expiry, the texts of its failures, and the launch request.
import type { RequestBody } from '$lib/api/contract';
import type { DestinationPreflightResult } from '$lib/api/records';
import { ApiRequestError } from '$lib/api/backend';

export const PREFLIGHT_FALLBACK = 'Impossible de contrôler la destination. Vérifiez le modèle puis réessayez.';

const COLLISION_TEXT =
	'La destination contient déjà une table du modèle qui ne peut pas être réutilisée telle quelle. Vérifiez le mode de chaque table (création/ajout/remplacement) avant de relancer le contrôle.';
const STALE_TEXT =
	'Le modèle a été modifié pendant le contrôle. Rechargez la page puis relancez le contrôle de destination.';
const NOT_FOUND_TEXT = 'La ressource de destination est introuvable : table inexistante ou inaccessible.';

export const PREFLIGHT_CODE_TEXTS: Record<string, string> = {
	COLLISION: COLLISION_TEXT,
	PREFLIGHT_COLLISION: COLLISION_TEXT,
	PREFLIGHT_INVALID:
		'La configuration de destination du modèle est incomplète. Ouvrez le modèle pour corriger la destination.',
	PREFLIGHT_PLAN_STALE: STALE_TEXT,
	PLAN_STALE: STALE_TEXT,
	PREFLIGHT_PERMISSION_DENIED: "Le compte de connexion n'a pas les droits nécessaires sur la destination.",
	PREFLIGHT_PERMISSION_BLOCKED: 'Le contrôle de destination est bloqué par des permissions insuffisantes.',
	PREFLIGHT_PERMISSION_UNKNOWN:
		'Les droits de destination sont indéterminés. Accordez les permissions demandées puis relancez le contrôle.',
	PREFLIGHT_AUTHORIZATION_STORE_UNAVAILABLE:
		'Le stockage interne du contrôle de destination est temporairement indisponible. Réessayez dans quelques instants.',
	PREFLIGHT_AUTHORIZATION_UNAVAILABLE:
		"Le service d'autorisation de lancement est indisponible. Réessayez dans quelques instants.",
	PREFLIGHT_TOKEN_INVALID: 'Le jeton du contrôle de destination est invalide ou expiré. Relancez le contrôle.',
	PREFLIGHT_ALREADY_CONSUMED: 'Le jeton de contrôle a déjà été utilisé. Relancez le contrôle de destination.',
	PREFLIGHT_EXPIRED: 'Le contrôle de destination a expiré. Relancez le contrôle.',
	MODEL_NOT_FOUND: 'Le modèle est introuvable ou n’est plus accessible.',
	MODEL_VERSION_REQUIRED: 'La version du modèle est invalide ou absente. Rechargez la page puis relancez.',
	NAMESPACE_PERMISSION_DENIED:
		"Le compte de connexion n'a pas les droits nécessaires sur le schéma de destination.",
	NAMESPACE_NOT_FOUND: 'Le schéma de destination est introuvable.',
	NAMESPACE_INVALID_IDENTIFIER: 'Le nom du schéma/namespace de destination est invalide.',
	NAMESPACE_AMBIGUOUS_DEFAULT: 'Le schéma de destination est ambigu. Choisissez explicitement un schéma.',
	NAMESPACE_RESOLUTION_TIMEOUT:
		'La résolution du schéma de destination a dépassé le délai. Vérifiez la connexion puis relancez.',
	NAMESPACE_RESOLUTION_CANCELED:
		'La résolution du schéma de destination a été interrompue. Relancez le contrôle.',
	DESTINATION_ROUTING_FAILED: "Le service de routage de destination n'a pas pu compléter le contrôle.",
	DESTINATION_ROUTING_UNAVAILABLE: 'Le service de routage de destination est indisponible pour le moment.',
	TARGET_DESTINATION_INVALID:
		'La destination du modèle est invalide. Vérifiez sa base, le schéma et le mode de création.',
	TARGET_OBJECT_INVALID: 'Une table/objet cible est invalide. Ajustez votre modèle ou la destination.',
	TARGET_VALIDATION_UNAVAILABLE: 'La validation de destination est indisponible temporairement.',
	TARGET_SGBD_UNSUPPORTED:
		'Le moteur cible de destination ne prend pas en charge cette opération de contrôle.',
	NOT_FOUND: NOT_FOUND_TEXT
};

function bodyOf(err: ApiRequestError): Record<string, unknown> {
	const body = err.apiError;
	return body && typeof body === 'object' ? (body as Record<string, unknown>) : {};
}

function trimmedText(value: unknown): string {
	return typeof value === 'string' ? value.trim() : '';
}

/** The trimmed `code` of a failed request's body, "" when none. */
export function errorCode(err: unknown): string {
	return err instanceof ApiRequestError ? trimmedText(bodyOf(err).code) : '';
}

function buildFailureText(err: unknown): string {
	if (!(err instanceof ApiRequestError)) return PREFLIGHT_FALLBACK;
	const body = bodyOf(err);
	const code = trimmedText(body.code);
	const rawStatus = Number(err.status);
	const status = Number.isFinite(rawStatus) ? Math.trunc(rawStatus) : 0;
	const firstText = [body.error, body.message, err.message].find(
		(v) => typeof v === 'string' && v !== ''
	);
	const detail = trimmedText(firstText);
	const suffix = code ? ` (code ${code})` : '';
	if (code && Object.hasOwn(PREFLIGHT_CODE_TEXTS, code)) return PREFLIGHT_CODE_TEXTS[code] + suffix;
	if (status === 400) {
		return detail
			? `La demande de contrôle est invalide. ${detail}`
			: `La demande de contrôle est invalide.${suffix}`;
	}
	const withDetail = (text: string) => text + (detail ? ` Détail : ${detail}` : '') + suffix;
	if (status === 401 || status === 403) {
		return withDetail("Vous n'avez pas le droit requis pour contrôler la destination.");
	}
	if (status === 404) return withDetail(NOT_FOUND_TEXT);
	if (status >= 500) return `Erreur serveur lors du contrôle de destination.${suffix}`;
	return detail ? detail + suffix : PREFLIGHT_FALLBACK;
}

/** The French text for a failed destination check. */
export function preflightFailureText(err: unknown): string {
	try {
		return buildFailureText(err);
	} catch {
		return PREFLIGHT_FALLBACK;
	}
}

const LOCAL_DATE =
	/^(\d{2})\/(\d{2})\/(\d{4})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?$/;

/** The instant a check stops being valid; null when absent or unreadable. */
export function expiryOf(value: unknown): Date | null {
	if (typeof value !== 'string' || value.trim() === '') return null;
	const text = value.trim();
	if (/^\d{4}-\d{2}-\d{2}/.test(text)) {
		const ms = Date.parse(text);
		if (!Number.isNaN(ms)) return new Date(ms);
	}
	const m = LOCAL_DATE.exec(text);
	if (!m) return null;
	const [day, month, year] = [Number(m[1]), Number(m[2]), Number(m[3])];
	const [hours, minutes, seconds] = [Number(m[4] ?? 0), Number(m[5] ?? 0), Number(m[6] ?? 0)];
	const millis = m[7] ? Math.floor(Number(`0.${m[7]}`) * 1000) : 0;
	const date = new Date(year, month - 1, day, hours, minutes, seconds, millis);
	const sameParts =
		date.getFullYear() === year &&
		date.getMonth() === month - 1 &&
		date.getDate() === day &&
		date.getHours() === hours &&
		date.getMinutes() === minutes;
	return sameParts ? date : null;
}

/** True when the check has no readable expiry or it is not later than `now`. */
export function isExpired(expiresAt: unknown, now: number = Date.now()): boolean {
	const expiry = expiryOf(expiresAt);
	return expiry === null || expiry.getTime() <= now;
}

/** A fresh idempotency key for one launch attempt. */
export function launchRequestId(modelId: string, now: number = Date.now()): string {
	const c = globalThis.crypto as Crypto | undefined;
	if (c && typeof c.randomUUID === 'function') return c.randomUUID();
	return `${modelId}-${now}`;
}

/** Launch refusals after which the held check cannot be used again. */
export const SPENT_PREFLIGHT_CODES = new Set([
	'PREFLIGHT_EXPIRED',
	'PREFLIGHT_PLAN_STALE',
	'PREFLIGHT_TOKEN_INVALID',
	'PREFLIGHT_ALREADY_CONSUMED'
]);

export type LaunchBody = RequestBody<'/api/jobs', 'post'>;

export function launchBody(
	model: { id: string; version: number },
	preflight: Partial<DestinationPreflightResult>,
	requestId: string
): LaunchBody {
	return {
		model_id: model.id,
		model_version: model.version,
		preflight_token: preflight.preflight_token ?? '',
		plan_hash: preflight.plan_hash ?? '',
		launch_request_id: requestId
	};
}
