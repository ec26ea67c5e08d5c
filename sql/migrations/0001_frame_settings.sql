-- The node's own key/value store: its public key, its wallet id, the console's row.
CREATE TABLE IF NOT EXISTS settings (
  key text PRIMARY KEY,
  value text NULL
);
