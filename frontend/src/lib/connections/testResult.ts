// Driver error texts turned into sentences a user can act on, and test answers into text.
import type * as R from '$lib/api/records';

export interface ConnectionErrorInfo {
	message: string;
	detail?: string;
}

/** The backend's answer, or the interface's own when the request threw (with its message). */
export type ConnectionTestResult = R.ConnectionTestResult & { message?: string };

export const DEFAULT_CONNECTION_ERROR =
	'Impossible de se connecter à la base de données. Vérifiez l’hôte, le port et les identifiants.';

type Alternative = string | RegExp;

// Searched in order; the first row with a matching alternative wins.
const ERROR_ROWS: { alternatives: Alternative[]; message: string }[] = [
	{
		alternatives: [
			'connection refused',
			'no connection could be made',
			'actively refused',
			// MariaDB's client: refused (111), or not connected within its connect time-out (115)
			/can't connect to .*\((111|115)\)/i
		],
		message: 'Le serveur de base de données ne répond pas ou refuse la connexion.'
	},
	{
		alternatives: ['timeout', 'deadline exceeded', 'timed out'],
		message: 'La base de données met trop de temps à répondre. Vérifiez l’adresse et le réseau.'
	},
	{
		alternatives: [
			'login failed',
			'authentication failed',
			'password authentication failed',
			'invalid password',
			'28000',
			'18456'
		],
		message: 'Identifiants incorrects. Vérifiez le nom d’utilisateur et le mot de passe.'
	},
	{
		alternatives: ['driver manager', 'driver not found', 'data source name not found', 'im002', /01000.*driver/i],
		message: 'Pilote ODBC introuvable ou mal configuré sur cette machine.'
	},
	{
		alternatives: ['hfsql', '.fic', 'base path', 'répertoire de base', 'fichier de données'],
		message: 'Chemin HFSQL ou fichiers de données introuvables. Vérifiez le dossier de la base.'
	},
	{
		alternatives: [/database\s.*\sdoes not exist/i, 'unknown database', '3d000', 'invalid catalog name'],
		message: 'Base de données introuvable. Vérifiez le nom de la base.'
	},
	{
		alternatives: ['network is unreachable', 'no route to host', 'host is down', 'could not resolve host', 'dns'],
		message: 'Impossible d’atteindre l’hôte réseau. Vérifiez l’adresse du serveur.'
	},
	{
		alternatives: ['ssl', 'tls', 'certificate', 'encryption'],
		message: 'Connexion sécurisée refusée. Vérifiez les paramètres SSL/TLS.'
	},
	{
		alternatives: ['access denied', 'permission denied', 'not authorized', '42501'],
		message: 'Accès refusé. Le compte n’a pas les droits nécessaires.'
	},
	{
		alternatives: ['ping failed'],
		message: 'Connexion établie mais la base ne répond pas au test (ping).'
	}
];

function matches(text: string, lower: string, alternative: Alternative): boolean {
	return typeof alternative === 'string' ? lower.includes(alternative) : alternative.test(text);
}

export function classifyConnectionError(text: string | null | undefined): ConnectionErrorInfo {
	const trimmed = (text ?? '').trim();
	if (trimmed === '') return { message: DEFAULT_CONNECTION_ERROR };
	const lower = trimmed.toLowerCase();
	for (const row of ERROR_ROWS) {
		if (row.alternatives.some((a) => matches(trimmed, lower, a))) {
			return { message: row.message, detail: trimmed };
		}
	}
	return { message: DEFAULT_CONNECTION_ERROR, detail: trimmed };
}

export function describeTestResult(result: ConnectionTestResult): ConnectionErrorInfo {
	if (result.success) return { message: 'Connexion réussie' };
	const reason = (result.error || result.message || '').trim();
	if (reason === '') return { message: 'Échec de connexion' };
	return classifyConnectionError(reason);
}

export function formatTestResult(result: ConnectionTestResult): string {
	const { message, detail } = describeTestResult(result);
	if (!detail || detail === message) return message;
	return `${message} (${detail})`;
}
