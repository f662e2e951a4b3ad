// Waits used by discovery, polling and the stores; tests replace them.

export interface Timing {
	/** Resolves after `ms`, or early once `signal` aborts. */
	sleep(ms: number, signal?: AbortSignal): Promise<void>;
	now(): number;
}

export const realTiming: Timing = {
	sleep(ms, signal) {
		return new Promise((resolve) => {
			if (signal?.aborted) return resolve();
			const done = () => {
				clearTimeout(timer);
				signal?.removeEventListener('abort', done);
				resolve();
			};
			const timer = setTimeout(done, ms);
			signal?.addEventListener('abort', done, { once: true });
		});
	},
	now: () => Date.now()
};

export const timing: Timing = { ...realTiming };

export function setTimingForTesting(t: Partial<Timing> | null): void {
	Object.assign(timing, realTiming, t ?? {});
}
