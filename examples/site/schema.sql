-- The example shop's database: a small catalogue, the orders placed through the site, and one
-- row of shop settings that the pages read (the currency, and where order mail goes).
--
-- Column sizes matter: the SQLite ODBC driver reads at most a column's declared size of text
-- (VARCHAR(80) gives 80 characters), so every text column declares one that fits its data.
-- The checks keep what visitors type from becoming a bad order: a value that is not a whole
-- number of at least one, or an empty name, makes the INSERT fail and the order's transaction
-- block take back everything it did.

CREATE TABLE shop (
  name        VARCHAR(80)  NOT NULL,
  currency    VARCHAR(8)   NOT NULL,
  mail_server VARCHAR(120) NOT NULL,
  mail_sender VARCHAR(120) NOT NULL,
  owner_email VARCHAR(120) NOT NULL
);

CREATE TABLE product (
  id          INTEGER PRIMARY KEY,
  name        VARCHAR(80)   NOT NULL,
  category    VARCHAR(40)   NOT NULL,
  price       NUMERIC(10,2) NOT NULL,
  stock       INTEGER       NOT NULL CHECK (typeof(stock) = 'integer' AND stock >= 0),
  description VARCHAR(400)  NOT NULL
);

CREATE TABLE orders (
  id         INTEGER PRIMARY KEY,
  product_id INTEGER      NOT NULL REFERENCES product (id),
  quantity   INTEGER      NOT NULL CHECK (typeof(quantity) = 'integer' AND quantity > 0),
  customer   VARCHAR(80)  NOT NULL CHECK (length(trim(customer)) > 0),
  email      VARCHAR(120) NOT NULL CHECK (email LIKE '%_@_%'),
  placed_at  VARCHAR(20)  NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- The demo script points mail_server at the local mail sink it starts.
INSERT INTO shop VALUES
  ('Paper & Ink', '€', '127.0.0.1:2525', 'shop@paper-and-ink.test', 'owner@paper-and-ink.test');

INSERT INTO product (id, name, category, price, stock, description) VALUES
  (1, 'Pocket notebook', 'Notebooks', 4.5, 120,
   'A6, 96 pages of dotted paper, stitched binding.'),
  (2, 'Desk notebook', 'Notebooks', 12.9, 35,
   'A4 hardcover, 192 numbered pages, two ribbons.'),
  (3, 'Fountain pen', 'Pens', 29, 8,
   'Steel nib, medium. Takes standard international cartridges.'),
  (4, 'Pen & Ink Set', 'Pens', 45.75, 3,
   'Dip pen with three nibs <0.3, 0.5 and 0.8 mm> and a bottle of "midnight" ink.'),
  (5, 'Gel pens, pack of 10', 'Pens', 7.2, 0,
   'Ten colours, 0.5 mm. Back in stock next month.'),
  (6, 'Letter paper', 'Paper', 9.99, 60,
   '50 sheets of 100 g/m² cream paper with matching envelopes.'),
  (7, 'Sketch pad', 'Paper', 6.4, 2,
   'A5, 40 sheets of 150 g/m² drawing paper.'),
  (8, 'Brass ruler', 'Desk', 18.0, 14,
   '30 cm, engraved millimetre scale; it''s heavy enough to stay put.');

-- The guestbook: what visitors wrote, kept in the order they signed. The checks refuse an
-- entry without a name or a message, so the signing page's block stores nothing then.
CREATE TABLE guestbook (
  id        INTEGER PRIMARY KEY,
  name      VARCHAR(80)  NOT NULL CHECK (length(trim(name)) > 0),
  message   VARCHAR(400) NOT NULL CHECK (length(trim(message)) > 0),
  signed_at VARCHAR(20)  NOT NULL DEFAULT CURRENT_TIMESTAMP
);
