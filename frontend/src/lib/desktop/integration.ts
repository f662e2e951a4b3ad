// Desktop services driven by the live state: taskbar progress and finished-job notices.
// They stay empty until the desktop integration; callers never await them.

export interface ProgressMessageLike {
	[key: string]: unknown;
	job_id?: string;
	table_name?: string;
	rows_written?: number;
	total_rows?: number;
}

export interface CompletionMessageLike {
	[key: string]: unknown;
	job_id?: string;
	status?: string;
	total_rows_written?: number;
	error_summary?: string;
}

export function setTaskbarProgress(_message: ProgressMessageLike): void {}

export function clearTaskbarProgress(): void {}

export function notifyJobFinished(_message: CompletionMessageLike): void {}
