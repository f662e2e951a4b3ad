// The settings page's rules: the SMTP form's dirty test, the import format, the help reset.
import type { SMTPConfig } from '$lib/api/records';

export interface SmtpSettings {
	host: string;
	port: number | null;
	username: string;
	password: string;
	security_type: string;
	recipient_email: string;
	enabled: boolean;
}

export const SMTP_DEFAULTS: SmtpSettings = {
	host: '',
	port: 587,
	username: '',
	password: '',
	security_type: 'tls',
	recipient_email: '',
	enabled: false
};

/**
 * The form as the API takes it. The document asks for a port and a known security type;
 * the form sends what it holds (an empty port as null, which the backend reads as absent).
 */
export function smtpBody(form: SmtpSettings): SMTPConfig {
	return { ...form } as SMTPConfig;
}

const FIELDS: (keyof SmtpSettings)[] = ['host', 'port', 'username', 'password', 'security_type', 'recipient_email', 'enabled'];

/** The seven fields of an answer, with the form's defaults for what it lacks. */
export function smtpFrom(answer: unknown): SmtpSettings {
	const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
	return {
		host: typeof a.host === 'string' ? a.host : '',
		// 0 is the backend's "not set"
		port: typeof a.port === 'number' && a.port > 0 ? a.port : SMTP_DEFAULTS.port,
		username: typeof a.username === 'string' ? a.username : '',
		password: typeof a.password === 'string' ? a.password : '',
		security_type: typeof a.security_type === 'string' && a.security_type ? a.security_type : 'none',
		recipient_email: typeof a.recipient_email === 'string' ? a.recipient_email : '',
		enabled: a.enabled === true
	};
}

export function isDirty(form: SmtpSettings, snapshot: SmtpSettings | null): boolean {
	return snapshot !== null && FIELDS.some((f) => form[f] !== snapshot[f]);
}

/** YAML for ".yaml" and ".yml" in any letter case, JSON otherwise. */
export function importFormat(fileName: string): 'yaml' | 'json' {
	return /\.ya?ml$/i.test(fileName) ? 'yaml' : 'json';
}

const HELP_PREFIXES = ['corvane:help:v2:session:', 'corvane:help:v2:dismissed:'];

/** Forgets the contextual help's marks in both storages, and nothing else. */
export function resetHelpStorage(storages: Storage[]): void {
	for (const storage of storages) {
		const keys: string[] = [];
		for (let i = 0; i < storage.length; i++) {
			const key = storage.key(i);
			if (key && HELP_PREFIXES.some((p) => key.startsWith(p))) keys.push(key);
		}
		for (const key of keys) storage.removeItem(key);
	}
}
