import { describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import CronPicker from './CronPicker.svelte';
import { DEFAULT_PICKER, describeSchedule, pickerSummary, readCron, writeCron } from './cron';

describe('picker reading and writing', () => {
	it.each([
		['*/15 * * * *', { frequency: 'minutes', interval: 15 }, '*/15 * * * *', 'Toutes les 15 minutes'],
		['30 6 * * 0', { frequency: 'weekly', minute: 30, hour: 6, dayOfWeek: '0' }, '30 6 * * 0', 'Chaque dimanche à 06:30'],
		['0 2 15 * *', { frequency: 'monthly', minute: 0, hour: 2, dayOfMonth: 15 }, '0 2 15 * *', 'Le 15 de chaque mois à 02:00'],
		['  7   * * * * ', { frequency: 'hourly', minute: 7 }, '7 * * * *', 'Toutes les heures à la minute 07'],
		['5 9 * * *', { frequency: 'daily', minute: 5, hour: 9 }, '5 9 * * *', 'Chaque jour à 09:05'],
		['7 9 * * *', { frequency: 'daily', minute: 7, hour: 9 }, '7 9 * * *', 'Chaque jour à 09:07'],
		['*/x * * * *', { frequency: 'minutes', interval: 5 }, '*/5 * * * *', 'Planification personnalisée'],
		['0 */2 * * *', { frequency: 'daily', minute: 0, hour: 8 }, '0 8 * * *', 'Planification personnalisée'],
		['0 9 * * 1-5', { frequency: 'weekly', minute: 0, hour: 9, dayOfWeek: '1-5' }, '0 9 * * 1-5', 'Planification personnalisée'],
		['0 8 1 1 *', { frequency: 'monthly', minute: 0, hour: 8, dayOfMonth: 1 }, '0 8 1 * *', 'Planification personnalisée'],
		['1.5 8 * * *', { frequency: 'daily', minute: 0, hour: 8 }, '0 8 * * *', 'Planification personnalisée'],
		['0 8 1 * 1', { frequency: 'hourly', minute: 0 }, '0 * * * *', 'Planification personnalisée']
	])('%j', (expression, state, written, summary) => {
		const read = readCron(expression);
		expect(read).toMatchObject(state);
		expect(writeCron(read!)).toBe(written);
		expect(pickerSummary(read!, expression)).toBe(summary);
	});

	it('leaves the state alone for fewer than five fields', () => {
		expect(readCron('0 8 * *')).toBeNull();
		expect(pickerSummary(DEFAULT_PICKER, '0 8 * *')).toBe('Planification personnalisée');
	});
});

describe('schedule descriptions', () => {
	it.each([
		['*/15 * * * *', 'Toutes les 15 minutes'],
		['*/1 * * * *', 'Toutes les minutes'],
		['* * * * *', 'Toutes les minutes'],
		['30 * * * *', 'Toutes les heures à :30'],
		['0 8 * * 1', 'Chaque lundi à 08:00'],
		['0 8 * * 1-5', 'Chaque 1-5 à 08:00'],
		['5 7 15 * *', 'Le 15 de chaque mois à 07:05'],
		['0 6 * * *', 'Chaque jour à 06:00'],
		['0 8 1 1 *', 'Le 1 de chaque mois à 08:00'],
		['0 8 1 * 1', 'Planification personnalisée'],
		['x 8 * * *', 'Chaque jour à 08:00'],
		['0 8 * *', 'Planification personnalisée']
	])('%j reads %j', (expression, text) => expect(describeSchedule(expression)).toBe(text));
});

describe('CronPicker', () => {
	it('rewrites a personalised expression on the first touch, keeping a read minute until changed', async () => {
		const user = userEvent.setup();
		const onchange = vi.fn();
		const view = render(CronPicker, { value: '0 */2 * * *', onchange });
		await tick();
		expect(screen.getByText('Planification personnalisée')).toBeTruthy();
		expect(screen.getByText(/^Cette heure est en heure locale, /)).toBeTruthy();
		await user.selectOptions(screen.getByLabelText('Heure'), '8');
		expect(onchange).toHaveBeenLastCalledWith('0 8 * * *');
		expect(screen.getByText('Chaque jour à 08:00')).toBeTruthy();

		await view.rerender({ value: '7 6 * * *', onchange });
		await tick();
		const minute = screen.getByLabelText('Minute') as HTMLSelectElement;
		expect(minute.value).toBe('7');
		expect(screen.getByText('Chaque jour à 06:07')).toBeTruthy();
		await user.selectOptions(screen.getByLabelText('Fréquence'), 'weekly');
		expect(onchange).toHaveBeenLastCalledWith('7 6 * * 1');
		await user.selectOptions(screen.getByLabelText('Minute'), '10');
		expect(onchange).toHaveBeenLastCalledWith('10 6 * * 1');
		expect([...(screen.getByLabelText('Minute') as HTMLSelectElement).options].map((o) => o.value)).not.toContain('7');
		expect(screen.getByText('Chaque lundi à 06:10')).toBeTruthy();

		await view.rerender({ value: '0 8 * *', onchange });
		await tick();
		expect((screen.getByLabelText('Fréquence') as HTMLSelectElement).value).toBe('weekly');
	});
});
