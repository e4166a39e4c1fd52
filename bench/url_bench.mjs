// Node's built-in URL on the inputs of url_bench.cpp, in nanoseconds per URL; with the path of
// the url_bench executable it runs that too and prints the ratio ours / Node's.
//
// Usage: node bench/url_bench.mjs [path/to/url_bench]
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const source = join(dirname(fileURLToPath(import.meta.url)), '..');
const readJson = (path) => JSON.parse(readFileSync(join(source, path), 'utf8'));

const inputs = [];
for (const t of readJson('tests/data/wpt/urltestdata.json')) {
  if (typeof t === 'object') inputs.push({ input: t.input, base: t.base });
}
for (const t of readJson('tests/data/wpt/toascii.json')) {
  if (typeof t === 'object') inputs.push({ input: `https://${t.input}/x`, base: null });
}
const corpus = readFileSync(join(source, 'tests/desk/net/url_corpus.jsonl'), 'utf8');
for (const line of corpus.split('\n')) if (line.trim() !== '') inputs.push(JSON.parse(line));

function parseAll(list) {
  let parsed = 0;
  for (const { input, base } of list) {
    try {
      const u = base === null ? new URL(input) : new URL(input, base);
      parsed += u.href.length !== 0 ? 1 : 0;
    } catch {
      // A failure is a thrown TypeError: that is how the URL API reports it.
    }
  }
  return parsed;
}

const rounds = 15;
const passes = 200;
let sink = 0;
// Nanoseconds per URL, the best of several rounds after a warm-up that lets the JIT settle.
function measure(list) {
  for (let i = 0; i < 20; i++) sink += parseAll(list);
  let best = Infinity;
  for (let r = 0; r < rounds; r++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < passes; i++) sink += parseAll(list);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / (passes * list.length));
  }
  return best;
}
const valid = inputs.filter(({ input, base }) => URL.canParse(input, base ?? undefined));
const all = measure(inputs);
const ok = measure(valid);
console.log(`Node ${process.version} URL: ${inputs.length} inputs, ${all.toFixed(1)} ns per URL; ` +
  `the ${valid.length} that parse: ${ok.toFixed(1)} ns per URL (best of ${rounds} rounds; ${sink % 10})`);

const ours = process.argv[2];
if (ours) {
  const line = execFileSync(ours, [source]).toString().trim();
  console.log(line);
  const [oursAll, oursOk] = [...line.matchAll(/([0-9.]+) ns per URL/g)].map((m) => Number(m[1]));
  console.log(`ratio ours / Node: ${(oursAll / all).toFixed(2)} over all inputs, ` +
    `${(oursOk / ok).toFixed(2)} over those that parse`);
}
