// Desktop services driven by the live state: the taskbar progress of a running transfer and one desktop
// notification per finished transfer while the user is not looking. Every failure is swallowed.
import { formatNumber } from '$lib/format';
import { inShell, invoke } from './bridge';

export interface ProgressMessageLike {
	job_id?: string;
	table_name?: string;
	rows_written?: number;
	total_rows?: number;
}

export interface CompletionMessageLike {
	job_id?: string;
	status?: string;
	total_rows_written?: number;
	error_summary?: string;
}

const ignore = () => {};

/** Shows the share of the table named by a progress message on the window's taskbar button. */
export function setTaskbarProgress(message: ProgressMessageLike): void {
	if (!inShell() || !message.table_name) return;
	const written = Number(message.rows_written ?? 0);
	const total = Number(message.total_rows ?? 0);
	const ratio = total > 0 ? Math.min(1, Math.max(0, written / total)) : 0;
	invoke('window.set_progress_bar', { status: 'normal', progress: Math.round(ratio * 100) }).catch(
		ignore
	);
}

export function clearTaskbarProgress(): void {
	if (!inShell()) return;
	invoke('window.set_progress_bar', { status: 'none' }).catch(ignore);
}

// Jobs already notified in this page's life.
const notified = new Set<string>();

function userIsLooking(): boolean {
	return document.visibilityState === 'visible' && document.hasFocus();
}

export function notificationTitle(status: string | undefined): string {
	switch (status) {
		case 'completed':
			return 'Transfert terminé';
		case 'partial':
			return 'Transfert partiel';
		case 'cancelled':
		case 'interrupted':
			return 'Transfert interrompu';
		default:
			return 'Échec du transfert';
	}
}

export function notificationBody(message: CompletionMessageLike): string {
	if (message.error_summary) return message.error_summary;
	return `${formatNumber(Number(message.total_rows_written ?? 0))} lignes traitées.`;
}

async function notify(message: CompletionMessageLike): Promise<void> {
	let granted = await invoke('notification.is_permission_granted');
	if (!granted) granted = (await invoke('notification.request_permission')) === 'granted';
	if (!granted) return;
	await invoke('notification.notify', {
		title: notificationTitle(message.status),
		body: notificationBody(message)
	});
}

/** One desktop notification per finished job, only while the page is hidden or the window unfocused. */
export function notifyJobFinished(message: CompletionMessageLike): void {
	const id = message.job_id;
	if (!inShell() || !id || notified.has(id) || userIsLooking()) return;
	notified.add(id);
	notify(message).catch(ignore);
}

/** Forgets the notified jobs. For tests. */
export function resetNotifiedForTesting(): void {
	notified.clear();
}
