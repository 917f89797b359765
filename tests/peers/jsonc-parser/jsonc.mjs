// Reads each file named on the command line the way VS Code reads its
// settings (jsonc-parser, comments and trailing commas allowed) and also as
// plain JSON (JSON.parse), and prints one line of JSON per file:
//   {"length": <UTF-16 length>, "bytes": <byte length>,
//    "jsonc": <value, keys sorted>, "jsonc_errors": [<error names>],
//    "json": <value, keys sorted, or null when JSON.parse refuses it>}
import { readFileSync } from 'node:fs';
import { parse, printParseErrorCode } from 'jsonc-parser';

function sorted(value) {
  if (Array.isArray(value)) return value.map(sorted);
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value).sort()) out[key] = sorted(value[key]);
    return out;
  }
  return value;
}

for (const file of process.argv.slice(2)) {
  const bytes = readFileSync(file);
  const text = bytes.toString('utf8');
  const errors = [];
  const jsonc = parse(text, errors, { allowTrailingComma: true, disallowComments: false });
  let json = null;
  try {
    json = sorted(JSON.parse(text));
  } catch {
    json = null;
  }
  process.stdout.write(JSON.stringify({
    length: text.length,
    bytes: bytes.length,
    jsonc: sorted(jsonc === undefined ? null : jsonc),
    jsonc_errors: errors.map((e) => printParseErrorCode(e.error)),
    json,
  }) + '\n');
}
