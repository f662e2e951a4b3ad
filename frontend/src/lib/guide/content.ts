// The guide's French content: journeys with their screenshots, use cases and special cases.
import { repairAvailability, repairMissingFor } from './support';

export interface Mark {
	x: number;
	y: number;
	text: string;
}
export interface Figure {
	image: string;
	title: string;
	text: string;
	marks: Mark[];
}
export interface Journey {
	id: string;
	kicker: string;
	title: string;
	introduction: string;
	figures: Figure[];
}
export interface UseCase {
	title: string;
	text: string;
	journeys: string[];
}
export interface Topic {
	id: string;
	title: string;
	symptom: string;
	cause: string;
	steps: string[];
	mysqlSql?: string;
	engineSql?: { label: string; sql: string }[];
	code?: { label: string; text: string };
}

const fig = (image: string, title: string, text: string, marks: Mark[] = []): Figure => ({
	image: `/guide/${image}.png`,
	title,
	text,
	marks
});

const journey = (n: number, id: string, title: string, introduction: string, figures: Figure[]): Journey => ({
	id,
	kicker: `Parcours ${n}`,
	title,
	introduction,
	figures
});

export const JOURNEYS: Journey[] = [
	journey(1, 'decouvrir', 'Découvrir l’application', 'Le Cockpit dit quoi faire ensuite ; le menu suit l’ordre du travail : préparer, exécuter, administrer.', [
		fig('cockpit', 'Le Cockpit', 'L’action principale en haut à droite mène à la prochaine étape ; les sections suivent le travail actif, les alertes et les mesures.')
	]),
	journey(2, 'connexions', 'Connecter les bases', 'Une connexion source pour lire HFSQL, une connexion destination pour écrire.', [
		fig('connexions-liste', 'La liste des connexions', 'Chaque carte montre le dernier test ; « Tester toutes » vérifie toutes les connexions en même temps.'),
		fig('connexions-formulaire', 'Le formulaire de connexion', 'Le port et l’hôte suivent le type choisi tant que vous ne les modifiez pas.', [
			{ x: 250, y: 120, text: 'Un nom explicite, par exemple « HFSQL Production ».' },
			{ x: 250, y: 200, text: 'Le type de base règle le port par défaut.' },
			{ x: 600, y: 440, text: 'Enregistrer teste aussitôt la connexion.' }
		])
	]),
	journey(3, 'analyse', 'Analyser un schéma HFSQL', 'Sans connexion, l’analyseur estime la difficulté d’une migration à partir d’un export JSON ou CSV.', [
		fig('analyse', 'Le résultat d’une analyse', 'Inventaire, incompatibilités, score par table, SGBD recommandé et durées estimées.')
	]),
	journey(4, 'modele', 'Créer un modèle de transfert', 'Un modèle relie une source, une destination et les tables à transférer.', [
		fig('modele-vide', 'Aucun modèle', 'Le bouton « Nouveau modèle » ouvre l’assistant.'),
		fig('modele-etape-1', 'Étape 1 : les connexions', 'Choisissez la source HFSQL et la destination.', [{ x: 200, y: 180, text: 'La source.' }, { x: 560, y: 180, text: 'La destination.' }]),
		fig('modele-etape-2', 'Étape 2 : les tables', 'Cochez les tables ; les relations détectées sont reprises.', [{ x: 150, y: 140, text: 'Tout sélectionner.' }, { x: 520, y: 300, text: 'Les relations de la table.' }]),
		fig('modele-etape-3', 'Étape 3 : la destination', 'Base et schéma cibles, vérifiés avant l’enregistrement.', [{ x: 400, y: 250, text: 'Le schéma cible se choisit ici.' }]),
		fig('modele-liste', 'Le modèle dans la liste', 'Lancez, dupliquez ou ouvrez le modèle.', [{ x: 700, y: 120, text: 'Lancer la migration.' }]),
		fig('modele-parcours', 'Le parcours de migration', 'Source, contrôle et destination en une ligne.'),
		fig('modele-relations', 'Relations, contrôle et analyse des types', 'Ajoutez les relations que HFSQL ne déclare pas et vérifiez les types avant le lancement.')
	]),
	journey(5, 'lancer', 'Contrôler la destination et lancer', 'Le contrôle avant transfert vérifie la destination ; le suivi montre chaque table en direct.', [
		fig('lancer-controle', 'Le contrôle avant transfert', 'Chaque point bloquant est expliqué avant le lancement.', [{ x: 220, y: 160, text: 'Les vérifications.' }, { x: 620, y: 430, text: 'Lancer une fois le contrôle validé.' }]),
		fig('lancer-suivi', 'Le suivi des migrations', 'La progression par table se met à jour sans recharger la page.', [{ x: 400, y: 220, text: 'La table en cours.' }])
	]),
	journey(6, 'resultat', 'Lire le résultat et vérifier', 'Chaque migration garde son détail : tables, lignes, durée et constats.', [
		fig('resultat-detail', 'Le détail d’un transfert', 'Les tables réussies et en échec, avec leurs lignes.'),
		fig('resultat-termine', 'Une migration terminée et vérifiée', 'Les comptes de lignes de la source et de la destination concordent.'),
		fig('resultat-tables', 'Le détail de chaque table', 'Colonnes, échantillon et index de la table transférée.')
	]),
	journey(7, 'anomalies', 'Quand le résultat demande de l’attention', 'Les lignes refusées restent consultables et peuvent être rejouées.', [
		fig('anomalies-bandeau', 'Le bandeau d’anomalies', 'Il résume ce qui demande une vérification.', [{ x: 300, y: 90, text: 'Le nombre d’anomalies.' }, { x: 700, y: 90, text: 'Ouvrir le détail.' }]),
		fig('anomalies-lignes', 'Les lignes refusées', 'Chaque ligne garde sa cause ; filtrez par table ou par motif.', [{ x: 200, y: 200, text: 'La cause du refus.' }, { x: 600, y: 200, text: 'Modifier la valeur.' }]),
		fig('anomalies-rejouer', 'Revoir et rejouer', 'Rejouez les lignes corrigées vers la destination.', [{ x: 650, y: 440, text: 'Rejouer la sélection.' }, { x: 250, y: 300, text: 'Les lignes retenues.' }])
	]),
	journey(8, 'reparer', 'Réparer la structure sans retransférer', `${repairAvailability()} Le plan et le SQL exact sont montrés avant toute modification.`, [
		fig('reparer-panneau', 'Le panneau de réparation', 'Les écarts de structure constatés sur la destination.', [{ x: 300, y: 150, text: 'Les écarts trouvés.' }]),
		fig('reparer-plan', 'Le plan', 'Chaque action prévue, table par table.', [{ x: 400, y: 250, text: 'Les actions prévues.' }]),
		fig('reparer-sql', 'Le SQL exact avant application', 'Relisez les instructions avant de confirmer.', [{ x: 400, y: 260, text: 'Le SQL qui sera exécuté.' }]),
		fig('reparer-apres', 'Le résultat', 'Les actions appliquées et leur état.', [{ x: 400, y: 200, text: 'Le bilan de la réparation.' }])
	]),
	journey(9, 'administrer', 'Suivre et configurer', 'Journaux, planifications, paramètres et notes de version.', [
		fig('admin-journaux', 'Les journaux', 'Avertissements et erreurs en temps réel.'),
		fig('admin-planifications', 'Les planifications', 'Un modèle lancé automatiquement selon un horaire.'),
		fig('admin-parametres', 'Les paramètres', 'Notifications, export et import de la configuration.'),
		fig('admin-fin-transfert', 'Le message de fin de transfert', 'Une notification résume chaque migration terminée.'),
		fig('admin-changelog', 'Les nouveautés', 'Les nouveautés des cinq dernières versions.')
	])
];

export const USE_CASES: UseCase[] = [
	{ title: 'Migrer HFSQL vers MariaDB ou MySQL', text: 'Le parcours complet, de la connexion à la vérification et à la réparation éventuelle.', journeys: ['connexions', 'modele', 'lancer', 'resultat', 'reparer'] },
	{ title: 'Convertir en fichier SQLite', text: 'Un fichier portable, créé s’il n’existe pas.', journeys: ['connexions', 'modele', 'lancer', 'resultat'] },
	{ title: 'Corriger une destination après coup', text: 'Comparer puis réparer la structure sans retransférer les données.', journeys: ['resultat', 'reparer'] },
	{ title: 'Traiter les lignes refusées', text: 'Comprendre, corriger et rejouer les lignes qu’une destination a refusées.', journeys: ['anomalies'] }
];

export const EXPORT_PROCEDURE = `// Export de l'analyse HFSQL au format CSV (à coller dans un projet WINDEV)
sFichier est une chaîne = "C:\\Temp\\Schema_HFSQL.csv"
fRepCrée(fExtraitChemin(sFichier, fDisque + fRépertoire))
sCSV est une chaîne = "Table;Rubrique;TypeHFSQL;Taille;Libelle;CleSimple;CleComposee;TypeCle;Composition" + RC

PROCÉDURE INTERNE Nettoie(s est une chaîne) : chaîne
	RENVOYER Remplace(s, ";", ",")
FIN

PROCÉDURE INTERNE TypeCle(nDetail est un entier) : chaîne
	SELON nDetail
		CAS 2 : RENVOYER "PRIMAIRE"
		CAS 1 : RENVOYER "UNIQUE"
		CAS 0 : RENVOYER "DOUBLON"
		AUTRE CAS : RENVOYER NumériqueVersChaîne(nDetail)
	FIN
FIN

sFic est une chaîne = HListeFichier()
POUR TOUTE CHAÎNE sNomFic DE sFic SÉPARÉE PAR RC
	sCles est une chaîne = HListeClé(sNomFic, hLstDétail)
	POUR TOUTE CHAÎNE sRub DE HListeRubrique(sNomFic, hLstDétail) SÉPARÉE PAR RC
		sNom est une chaîne = ExtraitChaîne(sRub, 1, TAB)
		sSimple, sComposee, sType, sCompo sont des chaînes
		sSimple = "NON" ; sComposee = "NON" ; sType = "NON"
		POUR TOUTE CHAÎNE sCle DE sCles SÉPARÉE PAR RC
			sNomCle est une chaîne = ExtraitChaîne(sCle, 1, TAB)
			sFormule est une chaîne = ExtraitChaîne(sCle, 4, TAB)
			SI sFormule = "" ALORS
				// clé simple : le nom exact de la rubrique
				SI sNomCle = sNom ALORS
					sSimple = "OUI" ; sType = TypeCle(Val(ExtraitChaîne(sCle, 3, TAB)))
				FIN
			SINON
				// clé composée : une rubrique de sa formule, comparée nom par nom
				POUR TOUTE CHAÎNE sPart DE sFormule SÉPARÉE PAR "+"
					SI sPart = sNom ALORS
						sComposee = "OUI" ; sType = TypeCle(Val(ExtraitChaîne(sCle, 3, TAB)))
						sCompo = Nettoie(sFormule)
					FIN
				FIN
			FIN
		FIN
		sCSV += [sNomFic, sNom, ExtraitChaîne(sRub, 2, TAB), ExtraitChaîne(sRub, 3, TAB), Nettoie(ExtraitChaîne(sRub, 4, TAB)), sSimple, sComposee, sType, sCompo] + RC
	FIN
FIN

SI fSauveTexte(sFichier, ChaîneVersUTF8(sCSV)) ALORS
	Info("Export terminé : " + sFichier)
SINON
	Erreur("Erreur lors de l'export du schéma vers " + sFichier)
FIN`;

export const TOPICS: Topic[] = [
	{
		id: 'moteurs-destination',
		title: 'Quelles fonctions pour quelle destination ?',
		symptom: 'Une destination ne se comporte pas comme une autre pour les index, les clés ou les réels.',
		cause:
			'Chaque transfert crée les index simples, les index uniques après le chargement (un index simple et une anomalie en cas de doublon), les index composés, la clé primaire complétée par l’export d’analyse et la numérotation automatique d’une clé entière unique. Les règles des moteurs s’appliquent : valeurs vides multiples dans une clé unique (permises sur MySQL, MariaDB, PostgreSQL et SQLite, index filtré sur SQL Server, clé d’expression sur Oracle, index simple et anomalie sur Firebird) ; taille de clé limitée (3072 octets MySQL et MariaDB, 900 pour une clé primaire et 1700 pour un index SQL Server, environ 2700 PostgreSQL, 6400 Oracle, 2048 Firebird, aucune SQLite) ; objets volumineux jamais indexés ; noms d’index raccourcis par une empreinte stable (63 octets PostgreSQL et Firebird, 64 caractères MySQL et MariaDB, 128 octets SQL Server et Oracle) et préfixés du nom de table là où ils sont uniques par schéma (PostgreSQL, Oracle, Firebird, SQLite) ; jetons (« jti », « token », « secret », « apikey », « hash », « nonce ») en comparaison binaire (utf8mb4_bin sur MySQL et MariaDB, Latin1_General_100_BIN2 sur SQL Server, comparaison binaire native ailleurs) ; réels en double précision (DOUBLE, DOUBLE PRECISION, FLOAT sur SQL Server, BINARY_DOUBLE sur Oracle, REAL sur SQLite).',
		steps: ['Vérifiez la destination avec les requêtes de contrôle ci-dessus.', repairAvailability()]
	},
	{
		id: 'sans-cle-primaire',
		title: 'Une table n’a pas de clé primaire',
		symptom: 'La table est transférée mais aucune clé primaire n’apparaît sur la destination.',
		cause: 'Le fichier HFSQL ne déclare pas de clé unique et l’export d’analyse n’a pas été importé.',
		steps: ['Importez l’export d’analyse dans le modèle.', 'Ou ajoutez la clé à la main sur la destination.'],
		mysqlSql: 'ALTER TABLE ma_table ADD PRIMARY KEY (id);',
		engineSql: [
			{ label: 'PostgreSQL (Neon, Supabase)', sql: 'ALTER TABLE ma_table ADD PRIMARY KEY (id);' },
			{ label: 'SQL Server', sql: 'ALTER TABLE dbo.ma_table ADD CONSTRAINT pk_ma_table PRIMARY KEY (id);' },
			{ label: 'Oracle', sql: 'ALTER TABLE ma_table ADD CONSTRAINT pk_ma_table PRIMARY KEY (id);' }
		]
	},
	{
		id: 'cle-composee',
		title: 'La clé est composée de plusieurs rubriques',
		symptom: 'La clé primaire attendue porte sur plusieurs colonnes mais n’a pas été créée.',
		cause: 'Le pilote ODBC HFSQL ne donne pas la composition des clés composées.',
		steps: ['Importez l’export d’analyse : sa colonne Composition décrit la clé.', 'Ou créez la clé à la main.'],
		mysqlSql: 'ALTER TABLE lignes ADD PRIMARY KEY (id_commande, num_ligne);',
		engineSql: [
			{ label: 'PostgreSQL (Neon, Supabase)', sql: 'ALTER TABLE lignes ADD PRIMARY KEY (id_commande, num_ligne);' },
			{ label: 'SQL Server', sql: 'ALTER TABLE dbo.lignes ADD CONSTRAINT pk_lignes PRIMARY KEY (id_commande, num_ligne);' },
			{ label: 'Oracle', sql: 'ALTER TABLE lignes ADD CONSTRAINT pk_lignes PRIMARY KEY (id_commande, num_ligne);' }
		]
	},
	{
		id: 'sans-auto-increment',
		title: 'L’identifiant n’est pas en AUTO_INCREMENT',
		symptom: 'Une insertion sans identifiant échoue sur la destination.',
		cause: 'La numérotation automatique n’est posée que sur une clé primaire entière à une seule colonne.',
		steps: ['Vérifiez que la clé est entière et seule.', 'Ajoutez la numérotation automatique.'],
		mysqlSql: 'ALTER TABLE ma_table MODIFY id BIGINT NOT NULL AUTO_INCREMENT;',
		engineSql: [
			{ label: 'PostgreSQL (Neon, Supabase)', sql: "ALTER TABLE ma_table ALTER COLUMN id ADD GENERATED BY DEFAULT AS IDENTITY;\nSELECT setval(pg_get_serial_sequence('ma_table', 'id'), (SELECT MAX(id) FROM ma_table));" },
			{ label: 'SQL Server', sql: '-- Une colonne existante ne peut pas devenir IDENTITY : recréez la table avec\n-- id BIGINT IDENTITY(1,1) PRIMARY KEY puis recopiez les lignes avec SET IDENTITY_INSERT.' },
			{ label: 'Oracle', sql: 'ALTER TABLE ma_table MODIFY id GENERATED BY DEFAULT ON NULL AS IDENTITY;' }
		]
	},
	{
		id: 'index-manquants',
		title: 'Des index manquent',
		symptom: 'Les requêtes sur une colonne ID… sont lentes.',
		cause: 'Le pilote ODBC HFSQL ne donne pas les index autres que la clé primaire ; l’application les déduit des noms et des données.',
		steps: ['Importez l’export d’analyse.', 'Ou créez l’index à la main.'],
		mysqlSql: 'CREATE INDEX ix_commandes_id_client ON commandes (id_client);',
		engineSql: [
			{ label: 'PostgreSQL (Neon, Supabase)', sql: 'CREATE INDEX commandes_ix_id_client ON commandes (id_client);' },
			{ label: 'SQL Server', sql: 'CREATE INDEX ix_commandes_id_client ON dbo.commandes (id_client);' },
			{ label: 'Oracle', sql: 'CREATE INDEX commandes_ix_id_client ON commandes (id_client);' }
		]
	},
	{
		id: 'export-analyse',
		title: 'Importer l’export d’analyse (clés)',
		symptom: 'Les clés composées, uniques ou secondaires ne sont pas reprises.',
		cause: 'Seule l’analyse WINDEV connaît toutes les clés ; le pilote ODBC n’en donne qu’une partie.',
		steps: [
			'Collez la procédure ci-dessous dans un projet WINDEV qui ouvre l’analyse, puis exécutez-la.',
			'Elle écrit C:\\Temp\\Schema_HFSQL.csv en UTF-8.',
			'Dans le modèle, importez ce fichier avec « Importer l’export d’analyse ».'
		],
		code: { label: 'Procédure d’export (WLangage)', text: EXPORT_PROCEDURE }
	},
	{
		id: 'jetons-casse',
		title: 'Des jetons sont insensibles à la casse',
		symptom: 'Deux jetons qui ne diffèrent que par la casse entrent en conflit.',
		cause: 'La colonne a gardé une comparaison insensible à la casse.',
		steps: ['Repérez les colonnes avec la requête de contrôle 4.', 'Passez-les en comparaison binaire.'],
		mysqlSql: 'ALTER TABLE sessions MODIFY jti VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL;',
		engineSql: [
			{ label: 'PostgreSQL (Neon, Supabase)', sql: 'ALTER TABLE sessions ALTER COLUMN jti TYPE varchar(64) COLLATE "C";' },
			{ label: 'SQL Server', sql: 'ALTER TABLE dbo.sessions ALTER COLUMN jti VARCHAR(64) COLLATE Latin1_General_100_BIN2 NOT NULL;' },
			{ label: 'Oracle', sql: 'ALTER TABLE sessions MODIFY jti COLLATE BINARY;' }
		]
	},
	{
		id: 'reels-decimales',
		title: 'Des décimales ont été perdues',
		symptom: 'Des valeurs réelles sont arrondies sur la destination.',
		cause: 'La colonne a été créée en DECIMAL à échelle fixe au lieu d’un réel double précision.',
		steps: ['Repérez les colonnes avec la requête de contrôle 3.', 'Passez-les en double précision puis retransférez la table.'],
		mysqlSql: 'ALTER TABLE mesures MODIFY valeur DOUBLE;'
	},
	{
		id: 'bouton-reparer',
		title: 'Le bouton « Réparer la structure » n’apparaît pas',
		symptom: 'Le détail du transfert ne propose pas la réparation.',
		cause: repairMissingFor(),
		steps: ['Vérifiez le type de la connexion destination.', repairAvailability()]
	},
	{
		id: 'ecriture-bloquee',
		title: 'La réparation bloque les écritures',
		symptom: 'Pendant la réparation, les applications qui écrivent dans la destination attendent.',
		cause: 'Modifier une table pose un verrou le temps de l’opération.',
		steps: ['Réparez en dehors des heures d’activité.', 'Relisez le plan : chaque action indique la table verrouillée.']
	},
	{
		id: 'lignes-rejetees',
		title: 'Des lignes sont rejetées (parent manquant)',
		symptom: 'Des lignes enfants sont refusées pour une clé étrangère.',
		cause: 'La ligne parente n’existe pas dans la source ou n’a pas encore été transférée.',
		steps: ['Ouvrez les lignes refusées du transfert.', 'Corrigez la valeur ou créez le parent, puis rejouez.']
	},
	{
		id: 'sqlite-source',
		title: 'La source est un fichier SQLite',
		symptom: 'Les types des colonnes semblent libres.',
		cause: 'SQLite accepte toute valeur dans toute colonne ; l’application déduit le type des données.',
		steps: ['Lancez l’analyse des types du modèle.', 'Ajustez les types proposés avant le transfert.']
	}
];
