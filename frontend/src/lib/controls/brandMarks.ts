// Published brand glyphs (24 × 24, filled) of six engines, from the simple-icons
// collection (CC0 1.0); the other engines are drawn as a database cylinder.
import { siMariadb, siMysql, siNeon, siPostgresql, siSqlite, siSupabase } from 'simple-icons';

export const BRAND_MARKS: Record<string, string> = {
	mysql: siMysql.path,
	mariadb: siMariadb.path,
	postgresql: siPostgresql.path,
	neon: siNeon.path,
	supabase: siSupabase.path,
	sqlite: siSqlite.path
};

/** A stroked cylinder for the engines without a published glyph. */
export const CYLINDER_MARK =
	'M5 6c0-1.7 3.1-3 7-3s7 1.3 7 3v12c0 1.7-3.1 3-7 3s-7-1.3-7-3zM5 6c0 1.7 3.1 3 7 3s7-1.3 7-3M5 12c0 1.7 3.1 3 7 3s7-1.3 7-3';
