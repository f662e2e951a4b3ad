// Where the structure repair exists, and the sentences of the guide built from it.

export interface RepairFamily {
	id: string;
	label: string;
	engines: string[];
	types: string[];
	supported: boolean;
}

export const REPAIR_SUPPORT: RepairFamily[] = [
	{ id: 'mysql', label: 'MySQL et MariaDB', engines: ['MySQL', 'MariaDB'], types: ['mysql', 'mariadb'], supported: true },
	{ id: 'postgresql', label: 'PostgreSQL (Neon, Supabase)', engines: ['PostgreSQL', 'Neon', 'Supabase'], types: ['postgresql', 'neon', 'supabase'], supported: true },
	{ id: 'sqlserver', label: 'SQL Server', engines: ['SQL Server'], types: ['sqlserver'], supported: true },
	{ id: 'oracle', label: 'Oracle', engines: ['Oracle'], types: ['oracle'], supported: true },
	{ id: 'firebird', label: 'Firebird', engines: ['Firebird'], types: ['firebird'], supported: false },
	{ id: 'sqlite', label: 'SQLite', engines: ['SQLite'], types: ['sqlite'], supported: false }
];

/** "a", "a et b", "a, b et c" (or with "ou"). */
export function joinNames(names: string[], word: 'et' | 'ou'): string {
	if (names.length <= 1) return names[0] ?? '';
	return `${names.slice(0, -1).join(', ')} ${word} ${names[names.length - 1]}`;
}

export function repairAvailability(families: RepairFamily[] = REPAIR_SUPPORT): string {
	const supported = families.filter((f) => f.supported).map((f) => f.label);
	const missing = families.filter((f) => !f.supported).map((f) => f.label);
	if (missing.length === 0) return '« Réparer la structure » est proposé pour toutes les destinations.';
	if (supported.length === 0) return '« Réparer la structure » n’est proposé pour aucune destination.';
	return `« Réparer la structure » est proposé pour ${joinNames(supported, 'et')} ; il n’existe pas pour ${joinNames(missing, 'ou')}.`;
}

export function repairMissingFor(families: RepairFamily[] = REPAIR_SUPPORT): string {
	const missing = families.filter((f) => !f.supported).map((f) => f.label);
	if (missing.length === 0) return 'Toutes les destinations proposent la réparation : vérifiez que la migration est terminée.';
	return `Le bouton n’apparaît pas quand la destination est ${joinNames(missing, 'ou')} : corrigez alors la structure à la main avec les requêtes ci-dessous.`;
}
