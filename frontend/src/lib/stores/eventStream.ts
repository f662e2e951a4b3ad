// The one WebSocket to the backend's event hub, reopened with a back-off when it drops.
import { getApiToken, getBaseUrl } from '$lib/api/backend';
import type { AuthMessage, MessageOf, ServerMessageType } from '$lib/api/events';

export type StreamState = 'disconnected' | 'connected' | 'reconnecting';
/** A reader of one type of the server's messages. */
export type MessageHandler<T extends ServerMessageType = ServerMessageType> = (message: MessageOf<T>) => void;
export type StateHandler = (state: StreamState) => void;

export interface StreamOptions {
	createSocket?: (url: string) => WebSocket;
	setTimer?: (fn: () => void, ms: number) => unknown;
	clearTimer?: (handle: unknown) => void;
	initialDelayMs?: number;
	maxDelayMs?: number;
	factor?: number;
}

const OPEN = 1;
const CONNECTING = 0;

/** The hub's first message to a client it has admitted. */
export const ADMITTED = 'auth_ok';

const SERVER_TYPES: ReadonlySet<string> = new Set<ServerMessageType>([
	'log',
	'progress',
	'completion',
	'error',
	'type_analysis_status'
]);

function isServerType(type: unknown): type is ServerMessageType {
	return typeof type === 'string' && SERVER_TYPES.has(type);
}

export class EventStreamClient {
	private socket: WebSocket | null = null;
	private handlers = new Map<ServerMessageType, Set<MessageHandler<never>>>();
	private stateHandlers = new Set<StateHandler>();
	private _state: StreamState = 'disconnected';
	private _hasEverConnected = false;
	private reconnectTimer: unknown = null;
	private reconnectDelay: number;
	private shouldReconnect = false;
	private readonly createSocket: (url: string) => WebSocket;
	private readonly setTimer: (fn: () => void, ms: number) => unknown;
	private readonly clearTimer: (handle: unknown) => void;
	private readonly initialDelay: number;
	private readonly maxDelay: number;
	private readonly factor: number;

	constructor(options: StreamOptions = {}) {
		this.createSocket = options.createSocket ?? ((url) => new WebSocket(url));
		this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
		this.clearTimer =
			options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
		this.initialDelay = options.initialDelayMs ?? 1000;
		this.maxDelay = options.maxDelayMs ?? 30000;
		this.factor = options.factor ?? 2;
		this.reconnectDelay = this.initialDelay;
	}

	get state(): StreamState {
		return this._state;
	}

	get hasEverConnected(): boolean {
		return this._hasEverConnected;
	}

	connect(): void {
		if (this.socket && (this.socket.readyState === OPEN || this.socket.readyState === CONNECTING)) {
			return;
		}
		this.shouldReconnect = true;
		this.open();
	}

	disconnect(): void {
		this.shouldReconnect = false;
		if (this.reconnectTimer !== null) {
			this.clearTimer(this.reconnectTimer);
			this.reconnectTimer = null;
		}
		const socket = this.socket;
		this.socket = null;
		if (socket) {
			socket.onopen = socket.onclose = socket.onmessage = socket.onerror = null;
			try {
				socket.close(1000, 'Client disconnect');
			} catch {
				// already closed
			}
		}
		this.setState('disconnected');
	}

	on<T extends ServerMessageType>(type: T, handler: MessageHandler<T>): void {
		let set = this.handlers.get(type);
		if (!set) this.handlers.set(type, (set = new Set()));
		set.add(handler as unknown as MessageHandler<never>);
	}

	off<T extends ServerMessageType>(type: T, handler: MessageHandler<T>): void {
		this.handlers.get(type)?.delete(handler as unknown as MessageHandler<never>);
	}

	onStateChange(handler: StateHandler): void {
		this.stateHandlers.add(handler);
	}

	offStateChange(handler: StateHandler): void {
		this.stateHandlers.delete(handler);
	}

	private address(): string | null {
		const base = getBaseUrl();
		if (base === null) return null;
		return base.replace(/^http/, 'ws') + '/ws';
	}

	private open(): void {
		let socket: WebSocket;
		try {
			const url = this.address();
			if (url === null) throw new Error('backend address not known yet');
			socket = this.createSocket(url);
		} catch {
			this.scheduleReconnect();
			return;
		}
		this.socket = socket;
		socket.onopen = () => {
			const token = getApiToken();
			// The hub admits a client once it has presented this run's token, and says so with
			// ADMITTED; the stream is connected from then on, not before.
			if (token) {
				const auth: AuthMessage = { type: 'auth', token };
				socket.send(JSON.stringify(auth));
			}
		};
		socket.onclose = () => {
			if (this.socket === socket) this.socket = null;
			if (this.shouldReconnect) {
				this.setState('reconnecting');
				this.scheduleReconnect();
			} else {
				this.setState('disconnected');
			}
		};
		socket.onmessage = (event: MessageEvent) => {
			if (typeof event.data === 'string') this.handleFrame(event.data);
		};
	}

	private admitted(): void {
		this._hasEverConnected = true;
		this.reconnectDelay = this.initialDelay;
		this.setState('connected');
	}

	private scheduleReconnect(): void {
		if (this.reconnectTimer !== null) this.clearTimer(this.reconnectTimer);
		this.reconnectTimer = this.setTimer(() => {
			this.reconnectTimer = null;
			this.open();
		}, this.reconnectDelay);
		this.reconnectDelay = Math.min(this.reconnectDelay * this.factor, this.maxDelay);
	}

	private setState(state: StreamState): void {
		if (state === this._state) return;
		this._state = state;
		for (const handler of [...this.stateHandlers]) {
			try {
				handler(state);
			} catch {
				// one failing handler must not starve the others
			}
		}
	}

	/** Dispatches one text frame, which may hold several messages, one a line. */
	handleFrame(frame: string): void {
		if (frame.includes('\n')) {
			for (const part of frame.split('\n')) {
				if (part.trim() !== '') this.dispatch(part);
			}
		} else {
			this.dispatch(frame);
		}
	}

	private dispatch(text: string): void {
		let message: unknown;
		try {
			message = JSON.parse(text);
		} catch {
			return;
		}
		if (!message || typeof message !== 'object' || Array.isArray(message)) return;
		const type = (message as { type?: unknown }).type;
		if (type === ADMITTED) {
			this.admitted();
			return;
		}
		if (!isServerType(type)) return;
		const handlers = this.handlers.get(type);
		if (!handlers) return;
		for (const handler of [...handlers]) {
			try {
				(handler as unknown as MessageHandler)(message as MessageOf<typeof type>);
			} catch {
				// a reader's fault stays its own
			}
		}
	}
}

export const eventStream = new EventStreamClient();
