// The toasts the root layout shows, fed by job completions and job errors.
import { writable } from 'svelte/store';
import { notifyJobFinished } from '$lib/desktop/integration';
import type { CompletionMessage, ErrorMessage } from '$lib/api/events';
import { finiteNumber, formatDuration, formatNumber } from '$lib/format';
import { eventStream, type EventStreamClient } from './eventStream';

export type ToastType = 'success' | 'warning' | 'info' | 'error';

export interface Toast {
	id: string;
	message: string;
	type: ToastType;
	link?: string;
}

const MAX_TOASTS = 5;
const MAX_ERROR_LENGTH = 120;

export function completionToast(msg: CompletionMessage): Omit<Toast, 'id'> {
	const link = `/transfers/${msg.job_id ?? ''}`;
	const summary = typeof msg.error_summary === 'string' ? msg.error_summary : '';
	switch (msg.status) {
		case 'completed': {
			const unwritten = finiteNumber(msg.total_rows_read) - finiteNumber(msg.total_rows_written);
			if (unwritten > 0) {
				return {
					type: 'warning',
					link: `${link}/rejected`,
					message: `Transfert terminé avec rejets — ${formatNumber(unwritten)} ligne(s) non écrite(s) à traiter.`
				};
			}
			return {
				type: 'success',
				link,
				message: `Transfert terminé — ${formatNumber(finiteNumber(msg.total_rows_written))} lignes transférées en ${formatDuration(finiteNumber(msg.duration_ms))}.`
			};
		}
		case 'partial':
			return {
				type: 'warning',
				link,
				message: `Transfert partiel — ${finiteNumber(msg.tables_succeeded)} table(s) OK, ${finiteNumber(msg.tables_failed)} en échec.`
			};
		case 'cancelled':
			return { type: 'info', link, message: "Transfert interrompu par l'utilisateur." };
		case 'interrupted':
			return {
				type: 'warning',
				link,
				message: `Transfert interrompu — ${summary ? summary + ' ' : ''}Vérifiez la destination avant toute nouvelle exécution.`
			};
		default:
			return {
				type: 'error',
				link,
				message: summary ? `Transfert échoué — ${summary}` : 'Transfert échoué.'
			};
	}
}

export function errorToast(msg: ErrorMessage): Omit<Toast, 'id'> {
	let text = typeof msg.message === 'string' ? msg.message : '';
	const chars = [...text];
	if (chars.length > MAX_ERROR_LENGTH) text = chars.slice(0, 117).join('') + '…';
	return { type: 'warning', message: `Erreur transfert — ${text}`, link: `/transfers/${msg.job_id ?? ''}` };
}

export function createNotificationCenter(stream?: Pick<EventStreamClient, 'on'>) {
	const toasts = writable<Toast[]>([]);
	let counter = 0;

	function push(toast: Omit<Toast, 'id'>): string {
		const id = `notif-${Date.now()}-${counter++}`;
		toasts.update((list) => [...list, { ...toast, id }].slice(-MAX_TOASTS));
		return id;
	}

	stream?.on('completion', (msg) => {
		push(completionToast(msg));
		notifyJobFinished(msg);
	});
	stream?.on('error', (msg) => {
		push(errorToast(msg));
	});

	return {
		subscribe: toasts.subscribe,
		push,
		dismiss(id: string): void {
			toasts.update((list) => list.filter((t) => t.id !== id));
		},
		clear(): void {
			toasts.set([]);
		}
	};
}

export const notificationCenter = createNotificationCenter(eventStream);
