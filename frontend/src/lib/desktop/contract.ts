// What the desktop shell's page bridge offers the interface. The shell injects one object,
// `window.corvaneShell`, before any page script runs; its absence means a plain browser.

/** Answer of `get_api_port`: where the backend listens and the token it requires this run. */
export interface BackendInfo {
	port: number;
	base_url: string;
	token: string;
}

/** Page commands and their arguments and answers. A failed command rejects with a text. */
export interface ShellCommands {
	/** The backend's address; rejects with "Backend not ready yet" or the start-up failure text. */
	get_api_port: { args: undefined; result: BackendInfo };
	/** Taskbar progress of the window: status "normal" with progress 0..100, or "none". */
	'window.set_progress_bar': {
		args: { status: 'normal' | 'none'; progress?: number };
		result: void;
	};
	'notification.is_permission_granted': { args: undefined; result: boolean };
	/** Answers "granted" or another word. */
	'notification.request_permission': { args: undefined; result: string };
	'notification.notify': { args: { title: string; body: string }; result: void };
	/** Null when no update is offered; the shell offers only a version newer than the running one. */
	'updater.check': { args: undefined; result: UpdateInfo | null };
	/** Download events reach `channel` through `listen`; resolves once the package is verified and installed. */
	'updater.download_and_install': { args: { channel: string }; result: void };
	/** The chosen path, or null when the user cancelled. */
	'dialog.save': {
		args: { defaultPath: string; filters: { name: string; extensions: string[] }[] };
		result: string | null;
	};
	/** Writes the bytes (as an array of 0..255 numbers) to the path the last save dialog returned, once. */
	'fs.write_file': { args: { path: string; contents: number[] }; result: void };
	/** Opens an http, https or mailto address with the system's default handler. */
	'shell.open': { args: { url: string }; result: void };
}

export interface UpdateInfo {
	available: boolean;
	version: string;
	current_version: string;
	date?: string;
	notes?: string;
}

export type UpdateDownloadEvent =
	| { event: 'Started'; data: { contentLength?: number } }
	| { event: 'Progress'; data: { chunkLength: number } }
	| { event: 'Finished' };

/** Events the shell sends to the page. */
export interface ShellEvents {
	'backend-ready': BackendInfo;
	/** The cause, as text. */
	'backend-failed': string;
	'app-backgrounded': { reason: 'close' };
	/** The download events of one `updater.download_and_install` call, on the channel it named. */
	[channel: `update-download:${string}`]: UpdateDownloadEvent;
}

/**
 * Rejection texts of the calls the shell refuses. The page swallows each: a refused call changes nothing
 * and the interface goes on.
 */
export const SHELL_REFUSALS = {
	/** Any module command outside the window's capability (followed by ": <module>.<command>"). */
	commandNotAllowed: 'command not allowed',
	/** `notification.notify` where the desktop has no notification service. */
	notificationsUnavailable: 'notifications unavailable: no notification service',
	/** `shell.open` of an address other than http, https or mailto. */
	addressNotAllowed: 'address not allowed: only http, https and mailto addresses',
	/** `fs.write_file` to a path the last save dialog did not return, or a second write to it. */
	writeNotGranted: 'write not allowed: the path was not chosen in the save dialog'
} as const;

export type ShellCommand = keyof ShellCommands;
export type Unlisten = () => void;

/** The object the shell injects. */
export interface ShellBridge {
	invoke(command: string, args?: unknown): Promise<unknown>;
	listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> | Unlisten;
}

export const BRIDGE_GLOBAL = 'corvaneShell';
