ALTER TABLE outbox ADD COLUMN batch_seq INTEGER;

CREATE TABLE IF NOT EXISTS ingest_sequences (
  device_id TEXT PRIMARY KEY,
  next_value INTEGER NOT NULL CHECK (next_value > 0)
);
