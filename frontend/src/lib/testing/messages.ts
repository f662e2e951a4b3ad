// Event-stream messages for tests: the fields a case names, every other one at its zero.
import type { CompletionMessage, ErrorMessage, ProgressMessage } from '$lib/api/events';

export function progressMessage(fields: Partial<ProgressMessage>): ProgressMessage {
	return {
		type: 'progress',
		job_id: '',
		table_name: '',
		rows_read: 0,
		total_rows: 0,
		rows_written: 0,
		batch_number: 0,
		errors_count: 0,
		speed_rows_sec: 0,
		eta_seconds: 0,
		...fields
	};
}

export function completionMessage(fields: Partial<CompletionMessage>): CompletionMessage {
	return {
		type: 'completion',
		job_id: '',
		status: 'completed',
		total_rows_read: 0,
		total_rows_written: 0,
		duration_ms: 0,
		tables_succeeded: 0,
		tables_failed: 0,
		...fields
	};
}

export function errorMessage(fields: Partial<ErrorMessage>): ErrorMessage {
	return { type: 'error', job_id: '', message: '', ...fields };
}
