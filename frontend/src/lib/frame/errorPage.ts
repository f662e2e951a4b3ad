// What the error page says: the router's own English texts become French; the application's messages stay.
const ROUTER_TEXTS = new Set(['Not Found', 'Internal Error']);

export function errorPageMessage(status: number, message: string | undefined): string {
	if (status === 404) return 'Page introuvable.';
	const text = message?.trim() ?? '';
	if (text === '' || ROUTER_TEXTS.has(text)) return 'Une erreur inattendue est survenue.';
	return text;
}
