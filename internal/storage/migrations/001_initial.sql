CREATE TABLE IF NOT EXISTS outbox (
  event_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  priority INTEGER NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  payload BLOB NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  claimed_at TEXT,
  quarantine_reason TEXT
);

CREATE INDEX IF NOT EXISTS idx_outbox_claim
  ON outbox (status, next_attempt_at, priority DESC, created_at ASC);

CREATE TABLE IF NOT EXISTS policy_cache (
  policy_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  expires_at TEXT NOT NULL,
  safety_mode TEXT NOT NULL DEFAULT '',
  payload BLOB NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS state_store (
  state_key TEXT PRIMARY KEY,
  value BLOB NOT NULL,
  updated_at TEXT NOT NULL
);
