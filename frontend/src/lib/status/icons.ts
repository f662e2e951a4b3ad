// The interface's one icon set: 24 × 24 stroke drawings in four categories.

export type IconCategory = 'buttons' | 'navigation' | 'actions' | 'ui';

export const ICON_CATEGORIES: IconCategory[] = ['buttons', 'navigation', 'actions', 'ui'];

export const ICONS: Record<IconCategory, Record<string, string>> = {
	buttons: {
		connect: 'M9 15l6-6M10 6l1.5-1.5a4 4 0 0 1 5.7 5.7L15.5 12M8.5 12l-1.7 1.7a4 4 0 0 0 5.7 5.7L14 18',
		disconnect:
			'M10 6l1.5-1.5a4 4 0 0 1 5.7 5.7L15.5 12M8.5 12l-1.7 1.7a4 4 0 0 0 5.7 5.7L14 18M4 4l16 16',
		play: 'M7 4l13 8-13 8z',
		stop: 'M8 6h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2z',
		refresh: 'M20 11a8 8 0 0 0-14.6-4.5M4 5v4h4M4 13a8 8 0 0 0 14.6 4.5M20 19v-4h-4',
		key: 'M8 11a4 4 0 1 0 0 8a4 4 0 1 0 0-8M11 13l9-9M17 7l3 3M15 9l2 2'
	},
	navigation: {
		dashboard: 'M4 4h7v9H4zM13 4h7v5h-7zM13 11h7v9h-7zM4 15h7v5H4z',
		connections:
			'M6 4a2 2 0 1 0 0 4a2 2 0 1 0 0-4M18 4a2 2 0 1 0 0 4a2 2 0 1 0 0-4M6 16a2 2 0 1 0 0 4a2 2 0 1 0 0-4M18 16a2 2 0 1 0 0 4a2 2 0 1 0 0-4M8 6h8M8 18h8M6 8v8M18 8v8',
		models: 'M6 3h8l4 4v14H6zM14 3v4h4M9 12h6M9 16h6',
		transfers: 'M4 8h13l-3-3M20 16H7l3 3',
		schedules: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M12 7v5l3 2',
		settings:
			'M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6M12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1L7 17M17 7l2.1-2.1',
		logs: 'M5 7h14M5 12h14M5 17h9'
	},
	actions: {
		edit: 'M4 20h4l10-10-4-4L4 16zM14 6l4 4M4 4h7',
		delete: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
		list: 'M9 6h11M9 12h11M9 18h11M4.5 6h.01M4.5 12h.01M4.5 18h.01',
		search: 'M11 4a7 7 0 1 0 0 14a7 7 0 1 0 0-14M16 16l4 4'
	},
	ui: {
		plus: 'M12 5v14M5 12h14',
		close: 'M6 6l12 12M18 6L6 18',
		check: 'M5 12l5 5 9-10',
		download: 'M12 4v11M7 10l5 5 5-5M5 20h14',
		warning: 'M12 3l10 18H2zM12 10v4M12 17.5h.01',
		info: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M12 11v5M12 7.5h.01',
		'chevron-right': 'M9 5l7 7-7 7',
		'chevron-down': 'M5 9l7 7 7-7',
		spinner: 'M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1'
	}
};

/** The drawing of `name`: in `category` when given, else in the first category that has it. */
export function findIcon(name: string, category?: IconCategory): string | undefined {
	if (category) return ICONS[category]?.[name];
	for (const c of ICON_CATEGORIES) {
		const path = ICONS[c][name];
		if (path) return path;
	}
	return undefined;
}
