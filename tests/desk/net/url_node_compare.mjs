// Compares url-parse with Node's built-in URL over the web-platform-tests inputs and our own
// corpus. Usage: node url_node_compare.mjs <url-parse> <source dir>
//
// Every input must give the same getters in both, or fail in both. Inputs where Node is known
// to depart from the URL Standard (the expectation in the WPT data says so) are listed below
// with the reason; they are compared against the WPT expectation instead and do not fail the
// run. A listed input that Node gets right now is reported, not failed, since Node versions
// differ between machines.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const [tool, sourceDir] = process.argv.slice(2);
const readJson = (path) => JSON.parse(readFileSync(`${sourceDir}/${path}`, 'utf8'));

const fields = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash'];

// Each entry: [input, base, reason]; for an input of our own corpus also the expected href (or
// null for a failure), since the WPT data has no expectation for it.
const opaqueSpace = 'a space right before "?" or "#" in an opaque path is written as %20 so that '
  + 'the href parses back the same; Node keeps it as a space';
const asciiPunycode = 'an ASCII host is only lower-cased (the ASCII fast path of domain to ASCII); '
  + 'Node also decodes its "xn--" labels and rejects them';
const caretInPath = '"^" is in the path percent-encode set; Node leaves it as it is';
const nodeDivergenceList = [
  ['non-special:opaque  ?hi', null, opaqueSpace],
  ['non-special:opaque  #hi', null, opaqueSpace],
  ['non-special:opaque \t\t  \t#hi', null, opaqueSpace],
  ['non-special:opaque \t\t  #hi', null, opaqueSpace],
  ['non-special:opaque\t\t  \r #hi', null, opaqueSpace],
  ['sc:abc ?x', null, opaqueSpace, 'sc:abc%20?x'],
  ['sc:abc #x', null, opaqueSpace, 'sc:abc%20#x'],
  ['http://a.b.c.xn--pokxncvks', null, asciiPunycode],
  ['http://10.0.0.xn--pokxncvks', null, asciiPunycode],
  ['http://a.b.c.XN--pokxncvks', null, asciiPunycode],
  ['http://a.b.c.Xn--pokxncvks', null, asciiPunycode],
  ['http://10.0.0.XN--pokxncvks', null, asciiPunycode],
  ['http://10.0.0.xN--pokxncvks', null, asciiPunycode],
  ['file://xn--/p', null, asciiPunycode],
  ['https://xn--/', null, asciiPunycode],
  ['https://xn--a/x', null, asciiPunycode],
  ['https://xn--a.xn--zca/x', null, asciiPunycode],
  ['https://xn--ls8h=/x', null, asciiPunycode],
  ['https://xn--1ug.example/x', null, asciiPunycode],
  ['https://xn--a-yoc/x', null, asciiPunycode],
  ['https://xn--zn7c.com/x', null, asciiPunycode],
  ['https://xn--0.com/x', null, asciiPunycode],
  ['https://XN--a.com/', null, asciiPunycode, 'https://xn--a.com/'],
  ['foo://host/ !"$%&\'()*+,-./:;<=>@[\\]^_`{|}~', null, caretInPath],
  ['wss://host/ !"$%&\'()*+,-./:;<=>@[\\]^_`{|}~', null, caretInPath],
  ['http://example.com/a b<>"`{}^|?q= <>"\'`#f <>"`', null, caretInPath,
    'http://example.com/a%20b%3C%3E%22%60%7B%7D%5E|?q=%20%3C%3E%22%27`#f%20%3C%3E%22%60'],
  ['https://\u0661\u0662\u0663.com/', null, 'a label of Arabic-Indic digits only breaks the '
    + 'first rule of RFC 5893 (CheckBidi); Node accepts it', null],
  ['../../..', 'sc://host/a/b', 'a last ".." segment leaves an empty segment, so the path is "/"; '
    + 'Node leaves the path empty', 'sc://host/'],
];
const nodeDivergences = new Map(nodeDivergenceList.map(([input, base, reason, ...href]) =>
  [JSON.stringify([input, base]), { reason, expected: href.length === 0 ? undefined
    : href[0] === null ? { failure: true } : { href: href[0] } }]));

const cases = [];
for (const t of readJson('tests/data/wpt/urltestdata.json')) {
  if (typeof t === 'object') cases.push({ input: t.input, base: t.base, expected: t });
}
for (const t of readJson('tests/data/wpt/toascii.json')) {
  if (typeof t !== 'object') continue;
  const href = `https://${t.input}/x`;
  const expected = t.output === null ? { failure: true }
    : { href: `https://${t.output}/x`, host: t.output, hostname: t.output, pathname: '/x' };
  cases.push({ input: href, base: null, expected });
}
const corpusText = readFileSync(`${sourceDir}/tests/desk/net/url_corpus.jsonl`, 'utf8');
for (const line of corpusText.split('\n')) {
  if (line.trim() !== '') cases.push({ ...JSON.parse(line), expected: null });
}

function withNode({ input, base }) {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    return Object.fromEntries(fields.map((f) => [f, u[f]]));
  } catch {
    return { failure: true };
  }
}

const same = (a, b) => (a.failure || b.failure) ? Boolean(a.failure) === Boolean(b.failure)
  : fields.every((f) => a[f] === b[f]);
const matchesExpectation = (ours, expected) => expected.failure ? Boolean(ours.failure)
  : !ours.failure && fields.every((f) => !(f in expected) || expected[f] === ours[f]);

const stdin = cases.map(({ input, base }) => JSON.stringify({ input, base })).join('\n') + '\n';
const run = spawnSync(tool, [], { input: stdin, maxBuffer: 256 << 20 });
if (run.status !== 0) {
  console.error(`url-parse exited with ${run.status}: ${run.stderr}`);
  process.exit(1);
}
const outputs = run.stdout.toString().trimEnd().split('\n').map((l) => JSON.parse(l));
if (outputs.length !== cases.length) {
  console.error(`url-parse answered ${outputs.length} lines for ${cases.length} inputs`);
  process.exit(1);
}

let agree = 0;
let listed = 0;
let failed = 0;
cases.forEach((c, i) => {
  const ours = outputs[i];
  const node = withNode(c);
  const key = JSON.stringify([c.input, c.base]);
  const divergence = nodeDivergences.get(key);
  if (same(ours, node)) {
    agree++;
    if (divergence) console.log(`note: Node now agrees on listed input ${key}`);
    return;
  }
  const expected = c.expected ?? divergence?.expected;
  if (divergence && expected && matchesExpectation(ours, expected)) {
    listed++;
    return;
  }
  failed++;
  console.log(`MISMATCH ${key}\n  ours: ${JSON.stringify(ours)}\n  node: ${JSON.stringify(node)}`);
});
console.log(`url-parse vs Node ${process.version}: ${agree} of ${cases.length} inputs agree, ` +
  `${listed} listed Node divergences, ${failed} mismatches`);
process.exit(failed === 0 ? 0 : 1);
