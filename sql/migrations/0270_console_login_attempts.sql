-- Failed operator logins per client address, for the console's login throttle.
CREATE TABLE IF NOT EXISTS login_attempts (
  ip_address text PRIMARY KEY,
  attempts integer NOT NULL DEFAULT 0,
  last_at timestamptz NOT NULL DEFAULT now()
);
-- The pruning of rows whose window has passed.
CREATE INDEX IF NOT EXISTS login_attempts_last_at_idx ON login_attempts (last_at);
