-- The demo's HFSQL source, read through the stand-in driver: each column's declared type is the HFSQL type
-- the driver reports. Monetary amounts are kept as text so that their digits stay exact.
CREATE TABLE client(
  IDClient 'Identifiant automatique 8' PRIMARY KEY,
  Nom 'Texte(50)' NOT NULL,
  Ville 'Texte(40)',
  Remarques 'Mémo texte',
  Solde 'Monétaire TEXT');
CREATE TABLE produit(
  IDProduit 'Identifiant automatique 8' PRIMARY KEY,
  Libelle 'Texte(80)' NOT NULL,
  PrixHT 'Monétaire TEXT' NOT NULL,
  Photo 'Mémo binaire',
  Code 'Binaire(4)');
CREATE TABLE commande(
  IDCommande 'Identifiant automatique 8' PRIMARY KEY,
  IDClient 'Entier sur 8 octets' NOT NULL REFERENCES client(IDClient),
  DateCommande 'Date' NOT NULL,
  HeureSaisie 'Heure',
  Horodatage 'Date heure',
  Total 'Monétaire TEXT');
CREATE TABLE ligne_commande(
  IDLigne 'Identifiant automatique 8' PRIMARY KEY,
  IDCommande 'Entier sur 8 octets' NOT NULL REFERENCES commande(IDCommande),
  IDProduit 'Entier sur 8 octets' NOT NULL REFERENCES produit(IDProduit),
  Quantite 'Entier signé 4 octets' NOT NULL,
  PrixUnitaire 'Monétaire TEXT' NOT NULL);

INSERT INTO client VALUES
  (1, 'Boulangerie Durand', 'Lyon', 'Client depuis 2009.
Livraison avant 7 h, porte de service.', '1250.7500'),
  (2, 'Café des Arts', 'Nantes', NULL, '-42.1000'),
  (3, 'Épicerie Martin', 'Besançon', 'Règlement à 30 jours ; remise « fidélité » de 5 %.', '0.0000');
INSERT INTO produit VALUES
  (1, 'Farine T65 (25 kg)', '18.9000', X'89504E470D0A1A0A0000000D49484452', X'00FF10AB'),
  (2, 'Levure fraîche (500 g)', '2.3500', NULL, X'0000002A'),
  (3, 'Sel de Guérande', '4.1250', X'FFD8FFE000104A464946', NULL);
INSERT INTO commande VALUES
  (1, 1, '2024-03-04', '06:45:12.125', '2024-03-04 06:45:12.125', '397.2000'),
  (2, 2, '2024-03-05', '14:02:00.5', '2024-03-05 14:02:00.5', '9.4000'),
  (3, 1, '2024-03-11', '23:59:59.999', '2024-03-11 23:59:59.999', '16.5000');
INSERT INTO ligne_commande VALUES
  (1, 1, 1, 20, '18.9000'),
  (2, 1, 2, 8, '2.3500'),
  (3, 2, 2, 4, '2.3500'),
  (4, 3, 3, 4, '4.1250');
