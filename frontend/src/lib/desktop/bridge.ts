// The one access to the desktop shell's page bridge.
import {
	BRIDGE_GLOBAL,
	type ShellBridge,
	type ShellCommand,
	type ShellCommands,
	type ShellEvents,
	type Unlisten
} from './contract';

export type { BackendInfo, ShellBridge, ShellCommands, ShellEvents } from './contract';

let override: ShellBridge | null | undefined;

function injected(): ShellBridge | null {
	if (override !== undefined) return override;
	if (typeof window === 'undefined') return null;
	const candidate = (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL] as
		| ShellBridge
		| undefined;
	if (candidate && typeof candidate.invoke === 'function' && typeof candidate.listen === 'function') {
		return candidate;
	}
	return null;
}

/** True inside the desktop shell. */
export function inShell(): boolean {
	return injected() !== null;
}

export async function invoke<C extends ShellCommand>(
	command: C,
	...args: ShellCommands[C]['args'] extends undefined ? [] : [ShellCommands[C]['args']]
): Promise<ShellCommands[C]['result']> {
	const bridge = injected();
	if (!bridge) throw new Error('desktop shell not available');
	return (await bridge.invoke(command, args[0])) as ShellCommands[C]['result'];
}

export async function listen<E extends keyof ShellEvents>(
	event: E,
	handler: (payload: ShellEvents[E]) => void
): Promise<Unlisten> {
	const bridge = injected();
	if (!bridge) throw new Error('desktop shell not available');
	return await bridge.listen(event, handler as (payload: unknown) => void);
}

/** Replaces the injected bridge (null: none); `undefined` goes back to the window's. For tests. */
export function setBridgeForTesting(bridge: ShellBridge | null | undefined): void {
	override = bridge;
}
