// Sends log records to an OTLP/HTTP endpoint with the OpenTelemetry
// protobuf exporter, as an assistant configured by the connectors does.
//
//   node send_logs.mjs <url> <bearer> <service.name> <records>
//
// Exits 0 when every export succeeded, 1 (with the reason on standard
// error) when one failed.
import { setGlobalErrorHandler } from '@opentelemetry/core';
import { OTLPLogExporter } from '@opentelemetry/exporter-logs-otlp-proto';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { LoggerProvider, SimpleLogRecordProcessor } from '@opentelemetry/sdk-logs';

const [url, bearer, serviceName, count] = process.argv.slice(2);
if (!url || bearer === undefined || !serviceName || !count) {
  console.error('usage: node send_logs.mjs <url> <bearer> <service.name> <records>');
  process.exit(2);
}

setGlobalErrorHandler((err) => {
  console.error(`export failed: ${err && err.message ? err.message : err}`);
  process.exitCode = 1;
});

const exporter = new OTLPLogExporter({
  url,
  headers: { Authorization: `Bearer ${bearer}` },
  timeoutMillis: 10000,
});
const provider = new LoggerProvider({
  resource: resourceFromAttributes({ 'service.name': serviceName }),
  processors: [new SimpleLogRecordProcessor({ exporter })],
});
const logger = provider.getLogger('parvel-peer', '1.0.0');
for (let i = 0; i < Number(count); i++) {
  logger.emit({
    eventName: 'claude_code.api_request',
    body: `record ${i}`,
    attributes: { 'event.name': 'api_request', sequence: i },
  });
}
await provider.forceFlush();
await provider.shutdown();
