// Five-field schedule expressions: the picker's reading and writing, and the page's description.

export type Frequency = 'minutes' | 'hourly' | 'daily' | 'weekly' | 'monthly';

export interface PickerState {
	frequency: Frequency;
	interval: number;
	minute: number;
	hour: number;
	dayOfWeek: string;
	dayOfMonth: number;
}

export const DEFAULT_PICKER: PickerState = {
	frequency: 'hourly',
	interval: 5,
	minute: 0,
	hour: 8,
	dayOfWeek: '1',
	dayOfMonth: 1
};

export const WEEK_DAYS: { value: string; label: string }[] = [
	{ value: '1', label: 'Lundi' },
	{ value: '2', label: 'Mardi' },
	{ value: '3', label: 'Mercredi' },
	{ value: '4', label: 'Jeudi' },
	{ value: '5', label: 'Vendredi' },
	{ value: '6', label: 'Samedi' },
	{ value: '0', label: 'Dimanche' }
];

const fieldsOf = (expression: string) => expression.trim().split(/\s+/).filter((f) => f !== '');

/** A whole number written with digits only; the fallback for anything else. */
function strictNumber(text: string, fallback: number): number {
	return /^\d+$/.test(text) ? Number(text) : fallback;
}

/** The picker's state for an expression; null when it has fewer than five fields. */
export function readCron(expression: string, current: PickerState = DEFAULT_PICKER): PickerState | null {
	const f = fieldsOf(expression);
	if (f.length < 5) return null;
	const [m, h, d, , w] = f;
	const minute = strictNumber(m, 0);
	const hour = strictNumber(h, 8);
	if (m.startsWith('*/')) return { ...current, frequency: 'minutes', interval: strictNumber(m.slice(2), 5) };
	if (h === '*' && d === '*' && w === '*') return { ...current, frequency: 'hourly', minute };
	if (d === '*' && w !== '*') return { ...current, frequency: 'weekly', minute, hour, dayOfWeek: w };
	if (d !== '*' && w === '*') {
		return { ...current, frequency: 'monthly', minute, hour, dayOfMonth: strictNumber(d, 1) };
	}
	if (h !== '*' && d === '*') return { ...current, frequency: 'daily', minute, hour };
	return { ...current, frequency: 'hourly', minute };
}

export function writeCron(s: PickerState): string {
	switch (s.frequency) {
		case 'minutes':
			return `*/${s.interval} * * * *`;
		case 'hourly':
			return `${s.minute} * * * *`;
		case 'daily':
			return `${s.minute} ${s.hour} * * *`;
		case 'weekly':
			return `${s.minute} ${s.hour} * * ${s.dayOfWeek}`;
		case 'monthly':
			return `${s.minute} ${s.hour} ${s.dayOfMonth} * *`;
	}
}

const two = (n: number | string) => String(n).padStart(2, '0');

export const CUSTOM_SCHEDULE = 'Planification personnalisée';

/**
 * The picker's sentence. It names the controls' schedule only when they hold `expression`
 * exactly; any other expression reads as a personalised one.
 */
export function pickerSummary(s: PickerState, expression: string): string {
	const held = fieldsOf(expression).join(' ') === writeCron(s);
	const knownDay = WEEK_DAYS.some((d) => d.value === s.dayOfWeek);
	if (!held || (s.frequency === 'weekly' && !knownDay)) return CUSTOM_SCHEDULE;
	const at = `${two(s.hour)}:${two(s.minute)}`;
	switch (s.frequency) {
		case 'minutes':
			return `Toutes les ${s.interval} minutes`;
		case 'hourly':
			return `Toutes les heures à la minute ${two(s.minute)}`;
		case 'daily':
			return `Chaque jour à ${at}`;
		case 'weekly':
			return `Chaque ${(WEEK_DAYS.find((d) => d.value === s.dayOfWeek)?.label ?? 'Lundi').toLowerCase()} à ${at}`;
		case 'monthly':
			return `Le ${s.dayOfMonth} de chaque mois à ${at}`;
	}
}

const DAY_NAMES = ['Dimanche', 'Lundi', 'Mardi', 'Mercredi', 'Jeudi', 'Vendredi', 'Samedi'];

/** The schedules page's own reading of an expression. */
export function describeSchedule(expression: string): string {
	const f = fieldsOf(expression);
	if (f.length < 5) return CUSTOM_SCHEDULE;
	const [minute, hour, dom, , dow] = f;
	const parsed = Number.parseInt(minute, 10);
	const mm = two(Number.isNaN(parsed) ? 0 : parsed);
	const hh = hour.padStart(2, '0');
	if (minute === '*' && hour === '*') return 'Toutes les minutes';
	if (minute.startsWith('*/')) {
		const n = Number.parseInt(minute.slice(2), 10);
		return n === 1 ? 'Toutes les minutes' : `Toutes les ${n} minutes`;
	}
	if (hour === '*' && dom === '*' && dow === '*') return `Toutes les heures à :${mm}`;
	if (dom === '*' && dow !== '*') {
		// mid-sentence, French day names take no capital
		const day = /^[0-6]$/.test(dow) ? DAY_NAMES[Number(dow)].toLowerCase() : dow;
		return `Chaque ${day} à ${hh}:${mm}`;
	}
	if (dom !== '*' && dow === '*') return `Le ${dom} de chaque mois à ${hh}:${mm}`;
	if (hour !== '*' && dom === '*' && dow === '*') return `Chaque jour à ${hh}:${mm}`;
	return CUSTOM_SCHEDULE;
}
