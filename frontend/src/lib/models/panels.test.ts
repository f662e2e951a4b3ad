import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import { modelsApi } from '$lib/api/client';
import { PreflightCancelledError, type PreflightOptions } from '$lib/api/preflight';
import PreflightCheckPanel from './PreflightCheckPanel.svelte';

const settle = async () => {
	for (let i = 0; i < 3; i++) {
		await tick();
		await new Promise((r) => setTimeout(r, 0));
	}
};

afterEach(() => vi.restoreAllMocks());

const suggestion = {
	name: 'fk_orders_clients',
	table_name: 'orders',
	columns: ['client_id'],
	referenced_table: 'clients',
	referenced_columns: ['id'],
	origin: 'inferred',
	confidence: 0.87,
	relation_type: 'many_to_one'
};

const report = {
	verdict: 'warning',
	tables: [
		{ name: 'orders', status: 'ok', columns: [{ name: 'id', status: 'compatible' }], source_rows: 10, target_rows: 0 },
		{ name: 'clients', status: 'ok', columns: [{ name: 'x', status: 'type_differs' }] }
	],
	findings: [],
	foreign_key_suggestions: [suggestion],
	orphan_checks: [{ table_name: 'orders', column: 'client_id', referenced_table: 'clients', orphan_rows: 1 }],
	diagnostics: { duration_ms: 2400, slowest_steps: [{ phase: 'source_count', table: 'orders', duration_ms: 900 }] }
};

describe('PreflightCheckPanel', () => {
	it('shows a cancelled check as a notice and gives the focus back to the run button', async () => {
		const user = userEvent.setup();
		vi.spyOn(modelsApi, 'preflight').mockImplementation(
			(_id: string, options: PreflightOptions = {}) =>
				new Promise((_, reject) =>
					options.signal?.addEventListener('abort', () => reject(new PreflightCancelledError()))
				)
		);
		render(PreflightCheckPanel, { modelId: 'm1' });
		await user.click(screen.getByRole('button', { name: 'Contrôler avant transfert' }));
		expect(screen.getByRole('button', { name: 'Contrôle en cours' })).toHaveProperty('disabled', true);
		expect(screen.getAllByText('Démarrage du contrôle…')).toHaveLength(2);
		await user.click(screen.getByRole('button', { name: 'Annuler le contrôle' }));
		await settle();
		expect(screen.getByRole('status').textContent).toContain('Contrôle avant transfert annulé.');
		expect(screen.queryByRole('alert')).toBeNull();
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Contrôler avant transfert' }));
	});

	it('reads the report, and keeps an accepted suggestion accepted in the next run', async () => {
		const user = userEvent.setup();
		vi.spyOn(modelsApi, 'preflight').mockResolvedValue(report);
		const accepted: unknown[] = [];
		render(PreflightCheckPanel, { modelId: 'm1', onAcceptForeignKey: (s: unknown) => accepted.push(s) });
		await user.click(screen.getByRole('button', { name: 'Contrôler avant transfert' }));
		await settle();
		expect(screen.getByText('Validation requise')).toBeTruthy();
		expect(screen.getByText('2 tables')).toBeTruthy();
		expect(screen.getByText('Contrôle terminé en 2 s.')).toBeTruthy();
		expect(screen.queryByText('Étapes les plus longues')).toBeNull();
		expect(screen.getByText('orders.client_id → clients : 1 référence orpheline')).toBeTruthy();
		expect(screen.getByText('10 source / 0 cible')).toBeTruthy();
		expect(screen.getByText('— source')).toBeTruthy();
		expect(screen.getByText('inferred · 87%', { exact: false })).toBeTruthy();
		await user.click(screen.getByRole('button', { name: 'Ajouter la relation détectée' }));
		expect(accepted).toEqual([suggestion]);
		await user.click(screen.getByRole('button', { name: 'Contrôler avant transfert' }));
		await settle();
		expect(screen.getByRole('button', { name: 'Ajoutée au modèle' })).toHaveProperty('disabled', true);
	});
});
