// Backend error codes read by the forms, and short summaries.
import { ApiRequestError } from '$lib/api/backend';

function codedMessage(err: unknown, status: number, code: string): string | undefined {
	if (!(err instanceof ApiRequestError) || err.status !== status) return undefined;
	const body = err.apiError as { code?: unknown } | undefined;
	if (!body || body.code !== code || !err.message) return undefined;
	return err.message;
}

export function isNameAlreadyUsed(err: unknown): string | undefined {
	return codedMessage(err, 409, 'NAME_ALREADY_USED');
}

export function isInvalidCron(err: unknown): string | undefined {
	return codedMessage(err, 400, 'INVALID_CRON');
}

export function concurrencySummary(batchSize: number, workers: number): string {
	const workersText = workers <= 1 ? 'séquentiel' : `${workers} workers`;
	const batchText = batchSize === 0 ? 'lots automatiques' : `lots de ${batchSize}`;
	return `${workersText}, ${batchText}`;
}

export function selectionSummary(selected: number, total: number): string {
	return `${selected} / ${total} tables sélectionnées`;
}
