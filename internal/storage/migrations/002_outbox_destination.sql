ALTER TABLE outbox ADD COLUMN destination TEXT NOT NULL DEFAULT 'observer';

CREATE INDEX IF NOT EXISTS idx_outbox_destination_claim
  ON outbox (destination, status, next_attempt_at, priority DESC, created_at ASC);
