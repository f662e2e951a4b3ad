// The event stream's messages as docs/api/events.schema.json describes them; `events.d.ts` is
// generated from it by `npm run api:types` (run by build, dev and check).
import type { ServerMessage } from './events.d';

export type {
	AdmittedMessage,
	AuthMessage,
	CompletionMessage,
	ErrorMessage,
	LogMessage,
	ProgressMessage,
	ServerMessage,
	TypeAnalysisStatusMessage
} from './events.d';

/** The type of a message the server sends after admitting a client. */
export type ServerMessageType = ServerMessage['type'];

/** The server's message of that type. */
export type MessageOf<T extends ServerMessageType> = Extract<ServerMessage, { type: T }>;
