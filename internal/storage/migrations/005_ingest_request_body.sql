ALTER TABLE outbox ADD COLUMN request_body BLOB;
