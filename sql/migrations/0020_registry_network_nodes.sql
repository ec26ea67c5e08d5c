-- Nodes of the network registry (relays and storage nodes), one row per node.
-- Times are timestamps here and Unix seconds in the records read from them.
CREATE TABLE IF NOT EXISTS network_nodes (
  node_id text PRIMARY KEY,
  node_type text NOT NULL,
  owner_wallet_id text NOT NULL,
  node_wallet_id text NOT NULL,
  sign_pubkey text NOT NULL,
  tls_cert_fingerprint text NULL,
  base_url text NOT NULL,
  wss_url text NULL,
  protocol_version text NOT NULL DEFAULT '3',
  crypto_profile text NOT NULL DEFAULT 'qor-pq-v1',
  capabilities_json jsonb NOT NULL DEFAULT '[]'::jsonb,
  status text NOT NULL DEFAULT 'pending',
  join_fee_units text NOT NULL DEFAULT '0',
  join_fee_status text NOT NULL DEFAULT 'locked',
  join_fee_tx_hash text NULL,
  challenge_status text NOT NULL DEFAULT 'pending',
  approved_vote_id text NULL,
  system_entry_hash text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  approved_at timestamptz NULL
);

-- Lists by type and status, newest first.
CREATE INDEX IF NOT EXISTS network_nodes_type_status_created_idx
  ON network_nodes (node_type, status, created_at DESC, node_id);

-- Relay membership and peer keys read the relays by base URL.
CREATE INDEX IF NOT EXISTS network_nodes_type_base_url_idx
  ON network_nodes (node_type, base_url);

-- Signer look-ups by the node's own wallet.
CREATE INDEX IF NOT EXISTS network_nodes_node_wallet_idx
  ON network_nodes (node_wallet_id);
