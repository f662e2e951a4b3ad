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
	const status: BackendStatus =
		state === 'reconnecting' || tracker.everConnected ? 'reconnecting' : 'unavailable';
	return { status, everConnected: tracker.everConnected };
}
