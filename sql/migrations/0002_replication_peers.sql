-- Wallet ids are 32 ASCII letters or digits; the domain keeps anything else out of id columns.
DO $$
BEGIN
  IF NOT EXISTS (
    SELECT 1 FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
    WHERE t.typname = 'wallet_id_32' AND n.nspname = current_schema()
  ) THEN
    CREATE DOMAIN wallet_id_32 AS text CHECK (VALUE ~ '^[A-Za-z0-9]{32}$');
  END IF;
END
$$;

-- Relays this node replicates with; a node's own row carries its signing key.
CREATE TABLE IF NOT EXISTS peers (
  peer_id text PRIMARY KEY,
  base_url text NOT NULL DEFAULT '',
  version text NULL,
  wallet_id wallet_id_32 NULL,
  last_seen timestamptz NULL DEFAULT now(),
  pub_key text NULL
);
