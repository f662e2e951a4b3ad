// The backend's log messages that the interface knows, in French; any other is shown as written.
const KNOWN: Readonly<Record<string, string>> = {
	'job execution failed': 'Échec de l’exécution de la migration',
	'transfer job completed with failures': 'Migration terminée avec des échecs',
	'table transfer failed: all batches failed': 'Échec du transfert de la table : tous les lots ont échoué',
	'table transfer failed: rows were not written': 'Échec du transfert de la table : des lignes n’ont pas été écrites',
	'rows rejected by the destination': 'Lignes refusées par la destination',
	'table not executed because its parent table did not complete':
		'Table non exécutée : sa table parente ne s’est pas terminée',
	'verification failed for table': 'Échec de la vérification de la table',
	'unrecoverable: DDL failed': 'Échec irrécupérable de la création de la structure',
	'postcondition not satisfied': 'Contrôle de fin non satisfait',
	'pre-transfer SQL failed, continuing': 'Échec du SQL avant transfert, la migration continue',
	'post-transfer SQL failed': 'Échec du SQL après transfert',
	'failed to introspect table, skipping': 'Structure de la table illisible, table ignorée',
	'failed to create index': 'Échec de la création d’un index',
	'failed to generate indexes': 'Échec de la préparation des index',
	'unique index relaxed': 'Index unique assoupli',
	'foreign key refused by the destination': 'Clé étrangère refusée par la destination',
	'foreign key constraints could not be fully applied': 'Les clés étrangères n’ont pas toutes pu être appliquées',
	'identity reseed failed': 'Échec du recalage de la numérotation automatique',
	'file database writes are serialized; capping worker concurrency to 1':
		'Base fichier : écritures l’une après l’autre, un seul transfert à la fois',
	'batch INSERT failed: destination database is not connected':
		'Échec de l’écriture d’un lot : la base de destination n’est pas connectée',
	'parameterized batch INSERT failed: destination database is not connected':
		'Échec de l’écriture d’un lot : la base de destination n’est pas connectée',
	'primary key range differs between source and target: keys were renumbered or rows are missing':
		'Les clés primaires diffèrent entre la source et la destination : clés renumérotées ou lignes manquantes',
	'key range comparison failed': 'Échec de la comparaison des clés primaires'
};

const CANCELLED = /^Transfer job (\S+) cancelled by user$/;

// The stream writes a record's error after its message, past this separator.
const DETAIL = ' — ';

/**
 * The French text of a log message the interface knows, the detail after it kept as written;
 * the message unchanged otherwise.
 */
export function logMessageText(message: string): string {
	const cut = message.indexOf(DETAIL);
	const head = cut < 0 ? message : message.slice(0, cut);
	const rest = cut < 0 ? '' : message.slice(cut);
	if (Object.hasOwn(KNOWN, head)) return KNOWN[head] + rest;
	const cancelled = CANCELLED.exec(head);
	if (cancelled) return `Migration ${cancelled[1]} annulée par l’utilisateur${rest}`;
	return message;
}
