// One shared one-second clock, running only while someone holds it.
import { writable } from 'svelte/store';

function createClockStore() {
	const { subscribe, set } = writable(Date.now());
	let holders = 0;
	let timer: ReturnType<typeof setInterval> | null = null;

	return {
		subscribe,
		/** Starts the clock when needed; the returned function lets go of it. */
		hold(): () => void {
			holders++;
			if (timer === null) {
				set(Date.now());
				timer = setInterval(() => set(Date.now()), 1000);
			}
			let released = false;
			return () => {
				if (released) return;
				released = true;
				holders = Math.max(0, holders - 1);
				if (holders === 0 && timer !== null) {
					clearInterval(timer);
					timer = null;
				}
			};
		},
		get holders() {
			return holders;
		},
		get running() {
			return timer !== null;
		}
	};
}

export const clockStore = createClockStore();
