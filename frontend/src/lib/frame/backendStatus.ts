// The backend's state as the status line shows it, following the event stream.
import type { StreamState } from '$lib/stores/eventStream';

export type BackendStatus = 'starting' | 'ready' | 'unavailable' | 'reconnecting' | 'reconnected';

export const BACKEND_STATUS_LABELS: Record<BackendStatus, string> = {
	starting: 'démarrage',
	ready: 'disponible',
	unavailable: 'indisponible',
	reconnecting: 'reconnexion',
	reconnected: 'reconnecté'
};

export interface StatusTracker {
	status: BackendStatus;
	everConnected: boolean;
}

export function nextBackendStatus(tracker: StatusTracker, state: StreamState): StatusTracker {
	if (state === 'connected') {
		return { status: tracker.everConnected ? 'reconnected' : 'ready', everConnected: true };
	}
	// a server never reached cannot be reconnected to: it is unavailable until it answers
	const status: BackendStatus = tracker.everConnected ? 'reconnecting' : 'unavailable';
	return { status, everConnected: tracker.everConnected };
}

// The status line's count of running migrations, in agreement with its number.
export function activeMigrationsText(count: number): string {
	if (count <= 0) return 'Aucune migration en cours';
	return count === 1 ? '1 migration en cours' : `${count} migrations en cours`;
}
