// The support request sent to the maker's service about a finished transfer.

export const SUPPORT_MESSAGE_LIMIT = 2000;
const LABEL_LIMIT = 40;
const FALLBACK_JOB_ID = '00000000-0000-4000-8000-000000000000';
const STATUSES = new Set(['pending', 'running', 'completed', 'failed', 'cancelled', 'partial']);

export interface SupportContext {
	appVersion: string;
	sourceType: string;
	targetType: string;
	jobId: string;
	jobStatus: string;
}

/** Cut to a number of UTF-16 units without leaving half of a surrogate pair at the end. */
export function cutUnits(text: string, limit: number): string {
	if (text.length <= limit) return text;
	const last = text.charCodeAt(limit - 1);
	return text.slice(0, last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit);
}

export function cleanLabel(label: string): string {
	const cleaned = label
		.replace(/[^\p{L}\p{N} ._+()-]+/gu, ' ')
		.replace(/\s+/g, ' ')
		.trim();
	const cut = cleaned.slice(0, LABEL_LIMIT).trim();
	return cut === '' ? 'Non disponible' : cut;
}

export function normaliseJobId(id: string): string {
	const t = id.trim();
	if (/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(t)) return t.toLowerCase();
	if (/^[0-9a-f]{32}$/i.test(t)) {
		const h = t.toLowerCase();
		return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
	}
	return FALLBACK_JOB_ID;
}

export function normaliseStatus(status: string): string {
	const t = status.trim();
	return STATUSES.has(t) ? t : 'failed';
}

export function buildSupportRequest(requestId: string, message: string, context: SupportContext) {
	return {
		request_id: requestId,
		message: cutUnits(message.trim(), SUPPORT_MESSAGE_LIMIT),
		consent: true,
		context: {
			app_version: context.appVersion,
			source_type: cleanLabel(context.sourceType),
			target_type: cleanLabel(context.targetType),
			job_id: normaliseJobId(context.jobId),
			job_status: normaliseStatus(context.jobStatus)
		}
	};
}

export function supportErrorText(status: number | null, address: string): string {
	if (status === null)
		return `Impossible d’envoyer la demande. Vérifiez votre connexion internet puis réessayez, ou écrivez à ${address}.`;
	if (status === 429)
		return `Impossible d’envoyer la demande : trop de demandes envoyées récemment. Réessayez plus tard ou écrivez à ${address}.`;
	if (status === 400 || status === 413 || status === 422)
		return `Impossible d’envoyer la demande : elle a été refusée par le service d’aide. Votre message est conservé, écrivez-nous directement à ${address}.`;
	return `Impossible d’envoyer la demande : le service d’aide est momentanément indisponible. Réessayez plus tard ou écrivez à ${address}.`;
}

export function canSend(message: string, consent: boolean, sending: boolean): boolean {
	return message.trim().length >= 10 && consent && !sending;
}

/** The maker's service origin and support address this interface was built with. */
export const SUPPORT_SERVICE_ORIGIN: string = __CVX_SERVICE_ORIGIN__;
export const SUPPORT_ADDRESS: string = __CVX_SUPPORT_ADDRESS__;
