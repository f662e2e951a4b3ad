// Destinations of the navigation sidebar.

export interface Destination {
	id: string;
	href: string;
	label: string;
}

export interface NavGroup {
	id: string;
	label: string;
	destinations: Destination[];
}

export const NAV_GROUPS: NavGroup[] = [
	{ id: 'cockpit', label: 'Cockpit', destinations: [{ id: 'cockpit', href: '/', label: 'Cockpit' }] },
	{
		id: 'prepare',
		label: 'Préparer',
		destinations: [
			{ id: 'connections', href: '/connections', label: 'Connexions' },
			{ id: 'analyze', href: '/analyze', label: 'Analyse' },
			{ id: 'models', href: '/models', label: 'Modèles' }
		]
	},
	{
		id: 'execute',
		label: 'Exécuter',
		destinations: [
			{ id: 'transfers', href: '/transfers', label: 'Migrations' },
			{ id: 'schedules', href: '/schedules', label: 'Planifications' }
		]
	},
	{
		id: 'administer',
		label: 'Administrer',
		destinations: [
			{ id: 'logs', href: '/logs', label: 'Journaux' },
			{ id: 'settings', href: '/settings', label: 'Paramètres' },
			{ id: 'guide', href: '/guide', label: 'Guide' },
			{ id: 'changelog', href: '/changelog', label: 'Nouveautés' }
		]
	}
];

/** "/" only for itself; any other address for itself and what lies below it. */
export function isCurrentLink(href: string, path: string): boolean {
	if (href === '/') return path === '/';
	return path === href || path.startsWith(href + '/');
}

/** 24 × 24 stroke drawings of the destinations; a circle for any other id. */
export const NAV_ICONS: Record<string, string> = {
	cockpit: 'M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z',
	connections:
		'M12 7a5 5 0 1 0 0 10a5 5 0 1 0 0-10M12 2v3M12 19v3M2 12h3M19 12h3',
	analyze: 'M3 20h18M5 16l4-5 4 3 6-8M15 6h4v4',
	models: 'M4 6h16M4 10h12M4 14h8M4 18h4',
	transfers: 'M4 8h14l-3-3M18 8l-3 3M20 16H6l3-3M6 16l3 3',
	schedules: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M12 7v5l3 2',
	logs: 'M5 6h14M5 10h14M5 14h14M5 18h10',
	settings:
		'M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6M12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1L7 17M17 7l2.1-2.1',
	guide: 'M4 5a2 2 0 0 1 2-2h5v17H6a2 2 0 0 0-2 2zM20 5a2 2 0 0 0-2-2h-5v17h5a2 2 0 0 1 2 2z',
	changelog: 'M6 3h9l4 4v14H6zM15 3v4h4M9 11h7M9 14h7M9 17h5'
};
export const NAV_FALLBACK_ICON = 'M12 4a8 8 0 1 0 0 16a8 8 0 1 0 0-16';

export function navIcon(id: string): string {
	return NAV_ICONS[id] ?? NAV_FALLBACK_ICON;
}
