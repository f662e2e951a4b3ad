// What the models list derives for each row: compatibility, readiness and route texts.
import type { ConnectionView } from '$lib/connections/form';
import type { ModelView, TypeAnalysisStatus } from '$lib/stores/models';

export type CompatibilityLevel = 'unknown' | 'loading' | 'critical' | 'warnings' | 'ok';

export function compatibilityLevel(entry: TypeAnalysisStatus | undefined): CompatibilityLevel {
	if (!entry) return 'unknown';
	if (entry.status === 'running' || entry.status === 'pending') return 'loading';
	if (entry.status === 'failed') return 'unknown';
	if (entry.critical_count > 0) return 'critical';
	if (entry.warning_count > 0) return 'warnings';
	return 'ok';
}

export const COMPATIBILITY_LABELS: Record<CompatibilityLevel, string> = {
	ok: 'Compatible',
	warnings: 'Avertissements',
	critical: 'Critique',
	unknown: 'Non analysé',
	loading: 'Analyse…'
};

export interface Readiness {
	state: 'Bloqué' | 'En cours' | 'Prêt' | 'À vérifier';
	detail: string;
	action: string;
	/** True when the next action is the destination check rather than opening the model. */
	check: boolean;
}

export function readinessOf(
	model: ModelView,
	entry: TypeAnalysisStatus | undefined,
	hasPreflight: boolean
): Readiness {
	const tables = Array.isArray(model.tables) ? model.tables : [];
	if (tables.length === 0) {
		return { state: 'Bloqué', detail: 'Aucune table sélectionnée', action: 'Configurer le modèle', check: false };
	}
	if (entry && (entry.status === 'running' || entry.status === 'pending')) {
		return {
			state: 'En cours',
			detail: 'Analyse de compatibilité en cours',
			action: 'Consulter la préparation',
			check: false
		};
	}
	if (entry && (entry.status === 'failed' || entry.critical_count > 0)) {
		return {
			state: 'Bloqué',
			detail: 'Analyse à corriger avant migration',
			action: 'Corriger la préparation',
			check: false
		};
	}
	if (hasPreflight) {
		return {
			state: 'Prêt',
			detail: 'Contrôle de destination validé — lancez depuis le plan ci-dessous',
			action: 'Ouvrir le modèle',
			check: false
		};
	}
	return {
		state: 'À vérifier',
		detail: 'Prêt pour le contrôle de destination',
		action: 'Vérifier le modèle',
		check: true
	};
}

export function tableCountText(n: number): string {
	return `${n} ${n === 1 ? 'table' : 'tables'}`;
}

export interface RouteCell {
	sourceName: string;
	sourceEngine: string;
	destName: string;
	destDatabase: string;
	namespaceLine: string;
	namespaceWarning: boolean;
}

const NAMESPACE_LABELS: Record<string, string> = {
	oracle: 'Propriétaire Oracle cible',
	mysql: 'Base de données cible',
	mariadb: 'Base de données cible',
	sqlserver: 'Schéma SQL Server cible'
};

export function routeCell(model: ModelView, connections: ConnectionView[]): RouteCell {
	const source = connections.find((c) => c.id === model.source_connection_id);
	const dest = connections.find((c) => c.id === model.dest_connection_id);
	const ns = model.destination_namespace;
	const name = typeof ns?.name === 'string' ? ns.name : '';
	let namespaceLine = 'Schéma par défaut du moteur';
	let namespaceWarning = false;
	if (ns?.mode === 'explicit' && name.trim() !== '') {
		if (!dest) {
			namespaceLine = `Destination configurée : ${name} (moteur indisponible)`;
			namespaceWarning = true;
		} else {
			const label = NAMESPACE_LABELS[dest.sgbd_type] ?? 'Schéma PostgreSQL cible';
			namespaceLine = `${label} : ${name}`;
		}
	}
	return {
		sourceName: source?.name || 'Connexion source introuvable',
		sourceEngine: source?.sgbd_type || 'Moteur inconnu',
		destName: dest?.name || 'Connexion destination introuvable',
		destDatabase: dest?.database_name ? `Base disponible : ${dest.database_name}` : '',
		namespaceLine,
		namespaceWarning
	};
}

export function activeSchemaLine(model: ModelView, names: Record<string, string>): string {
	if (!model.active_schema_id) return 'Aucun schéma de transfert actif';
	const name = names[model.id];
	return name ? `Schéma de transfert actif : ${name}` : 'Schéma de transfert actif';
}

/** Per model, the name of its active schema among its listed schemas; all read together. */
export async function loadActiveSchemaNames(
	models: ModelView[],
	list: (modelId: string) => Promise<unknown>
): Promise<Record<string, string>> {
	const answers = await Promise.allSettled(models.map((m) => list(m.id)));
	const names: Record<string, string> = {};
	answers.forEach((answer, i) => {
		const model = models[i];
		if (answer.status !== 'fulfilled' || !model.active_schema_id) return;
		const schemas = Array.isArray(answer.value) ? (answer.value as Record<string, unknown>[]) : [];
		const active = schemas.find((s) => s && s.id === model.active_schema_id);
		if (active && typeof active.name === 'string') names[model.id] = active.name;
	});
	return names;
}
