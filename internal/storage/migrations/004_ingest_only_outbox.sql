-- Only items bound for ingest survive: the outbox no longer uploads anywhere
-- else, and the destination loses its default.
DROP INDEX IF EXISTS idx_outbox_claim;
DROP INDEX IF EXISTS idx_outbox_destination_claim;

CREATE TABLE outbox_new (
  event_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  priority INTEGER NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  payload BLOB NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  claimed_at TEXT,
  quarantine_reason TEXT,
  destination TEXT NOT NULL,
  batch_seq INTEGER
);

INSERT INTO outbox_new (event_id, kind, priority, attempt, next_attempt_at, created_at,
                        payload, status, claimed_at, quarantine_reason, destination, batch_seq)
  SELECT event_id, kind, priority, attempt, next_attempt_at, created_at,
         payload, status, claimed_at, quarantine_reason, destination, batch_seq
  FROM outbox
  WHERE destination = 'ingest';

DROP TABLE outbox;
ALTER TABLE outbox_new RENAME TO outbox;

CREATE INDEX IF NOT EXISTS idx_outbox_claim
  ON outbox (status, next_attempt_at, priority DESC, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_outbox_destination_claim
  ON outbox (destination, status, next_attempt_at, priority DESC, created_at ASC);
