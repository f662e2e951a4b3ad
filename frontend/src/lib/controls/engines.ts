// The engine catalogue: label, accent colour and mark of every engine type, in display order.

export interface EngineVisual {
	type: string;
	label: string;
	accent: string;
	mark: string;
	subtitle?: string;
}

export const ENGINES: EngineVisual[] = [
	{ type: 'hfsql', label: 'HFSQL', accent: '#0e7490', mark: 'hfsql' },
	{ type: 'mysql', label: 'MySQL', accent: '#e67e22', mark: 'mysql' },
	{ type: 'mariadb', label: 'MariaDB', accent: '#c4362e', mark: 'mariadb' },
	{ type: 'postgresql', label: 'PostgreSQL', accent: '#336791', mark: 'postgresql' },
	{ type: 'neon', label: 'Neon', accent: '#00e599', mark: 'neon', subtitle: 'PostgreSQL serverless' },
	{
		type: 'supabase',
		label: 'Supabase',
		accent: '#3ecf8e',
		mark: 'supabase',
		subtitle: 'PostgreSQL open-source'
	},
	{ type: 'sqlserver', label: 'SQL Server', accent: '#cc2927', mark: 'sqlserver' },
	{ type: 'oracle', label: 'Oracle', accent: '#c74634', mark: 'oracle' },
	{ type: 'firebird', label: 'Firebird', accent: '#e11d48', mark: 'firebird' },
	{ type: 'sqlite', label: 'SQLite', accent: '#0f80cc', mark: 'sqlite', subtitle: 'Fichier local portable' }
];

const NEUTRAL_ACCENT = '#64748b';

/** The engine named by a type or a label (any case); else the neutral visual under that name. */
export function lookupEngine(name: string): EngineVisual {
	const trimmed = (name ?? '').trim();
	if (trimmed === '') return { type: '', label: name ?? '', accent: NEUTRAL_ACCENT, mark: 'neutral' };
	const lower = trimmed.toLowerCase();
	return (
		ENGINES.find((e) => e.type === lower) ??
		ENGINES.find((e) => e.label.toLowerCase() === lower) ?? {
			type: '',
			label: trimmed,
			accent: NEUTRAL_ACCENT,
			mark: 'neutral'
		}
	);
}

/** Line drawings (24 × 24) of the badge marks; every other mark is a plain circle. */
export const LINE_MARKS: Record<string, string> = {
	hfsql: 'M5 6c0-1.7 3.1-3 7-3s7 1.3 7 3v12c0 1.7-3.1 3-7 3s-7-1.3-7-3zM5 6c0 1.7 3.1 3 7 3s7-1.3 7-3M9 12h6M12 12v5',
	postgresql:
		'M12 3c4 0 7 2.5 7 7 0 3-1.5 5-3 6v5M12 3c-4 0-7 2.5-7 7 0 4 2 6 4 6h3M12 9a1 1 0 1 0 0 .1',
	mysql: 'M3 18c3-1 5-4 6-8 1 3 3 5 6 5M15 15c2 0 4-2 6-6M9 10V6',
	mariadb: 'M4 17c2-6 6-10 12-11 2 0 4 1 4 3-4 0-6 3-7 6-2 3-5 4-9 2zM16 9h.01',
	sqlserver: 'M6 5h12l-3 7 3 7H6l3-7z',
	oracle: 'M8 7h8a5 5 0 0 1 0 10H8a5 5 0 0 1 0-10z',
	firebird: 'M12 3c3 4 6 6 6 11a6 6 0 0 1-12 0c0-3 2-5 3-7 1 2 2 3 3 3 0-3-1-5 0-7z',
	sqlite: 'M5 4h10l4 4v12H5zM15 4v4h4M9 16l6-6'
};
export const CIRCLE_MARK = 'M12 4a8 8 0 1 0 0 16a8 8 0 1 0 0-16';

export function lineMark(mark: string): string {
	return LINE_MARKS[mark] ?? CIRCLE_MARK;
}
