// Our URL parser against Node's own URL, run side by side in this process through a test-only
// addon: where Node parses, our href must equal new URL(text).href; where Node fails, we fail.
//
// Node.js 20's parser departs from the URL Standard in a few places. Those differences are listed
// below (kStandardNotNode) and recognised in the generated runs by explainDifference(); anything
// else is a failure:
// - a double-dot segment that empties the path of a non-special URL: the standard appends an
//   empty segment ("foo://h/.." is "foo://h/"), Node does not ("foo://h");
// - shortening the path of a file URL: the standard keeps a first segment only when it is exactly
//   a drive letter ("C:"), Node also keeps one that starts with one ("c:x");
// - the Bidi rule of UTS #46 (CheckBidi): Node accepts labels that break it in a Bidi domain name,
//   and its Bidi table lacks the Arabic letters of Unicode 14 (U+0870-U+08C9), so it refuses
//   some labels that satisfy it;
// - combining marks of Unicode 14 at the start of a label (U+0C3C, U+1AC1, ...): invalid by the
//   validity criteria, accepted by Node;
// - code points assigned in Unicode 15 (U+1FA87, U+0CF3, ...): libidn2's table is Unicode 14, so
//   we refuse them;
// - percent-encoded bytes that are no UTF-8 in a host ("http://%ff", "http://%c3/"): UTF-8
//   decoding gives U+FFFD, which IDNA disallows; Node gives garbage ("http://NaNf/", "http://3/")
//   or, at times, a failure.
// The generated hosts below avoid the last four, which the lists cover instead.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadTestAddon } from './support/test-addon.mjs';

const probe = loadTestAddon('url_probe');

function nodeHref(text) {
  try {
    return new URL(text).href;
  } catch {
    return null;
  }
}

// mulberry32: a small seeded generator, so every run draws the same addresses.
function seeded(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function generator(seed) {
  const random = seeded(seed);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const int = (n) => Math.floor(random() * n);
  const chance = (p) => random() < p;
  const hex = () => int(0x10000).toString(16);
  return { random, pick, int, chance, hex };
}

// Where the standard appends an empty segment after a double-dot segment that left the path of a
// non-special URL empty, Node leaves the path empty: ours is Node's href with "/" as the path.
function isDoubleDotEmptyPath(text, node, ours) {
  const url = new URL(text);
  if (url.pathname !== '') return false;
  const start = url.protocol.length + (node.startsWith(`${url.protocol}//`) ? 2 : 0);
  const end = node.slice(start).search(/[?#]/);
  const at = end < 0 ? node.length : start + end;
  return ours === `${node.slice(0, at)}/${node.slice(at)}`;
}

// Node keeps a first segment of a file URL's path that starts with a drive letter ("c:x") when a
// double-dot segment shortens the path; ours removed it.
function isDriveLetterPrefixKept(text, node, ours) {
  const url = new URL(text);
  return url.protocol === 'file:' && /^\/[A-Za-z][:|][^/]/.test(url.pathname) && /\/(\.|%2e){2}/i.test(text) &&
    nodeHref(ours) === ours;
}

function explainDifference(text, node, ours) {
  if (node === null || ours === null) return null;
  if (isDoubleDotEmptyPath(text, node, ours)) return 'double-dot empties a non-special path';
  if (isDriveLetterPrefixKept(text, node, ours)) return 'file path starting with a drive letter';
  return null;
}

// Runs the texts through both parsers; returns the counts of each explained difference and fails
// on any other.
function compareWithNode(texts) {
  const ours = probe.parseMany(texts);
  const explained = {};
  const unexplained = [];
  let parsed = 0;
  texts.forEach((text, i) => {
    const node = nodeHref(text);
    if (node !== null) parsed++;
    if (ours[i] === node) return;
    const reason = explainDifference(text, node, ours[i]);
    if (reason) {
      explained[reason] = (explained[reason] ?? 0) + 1;
    } else {
      unexplained.push({ text, node, ours: probe.parse(text) });
    }
  });
  assert.deepEqual(unexplained.slice(0, 20), [], `${unexplained.length} of ${texts.length} differ from Node`);
  return { parsed, explained };
}

// The addresses a client is built with, followed by a write path as the write URL puts them.
const kAddresses = [
  'http://localhost:8086', 'http://localhost:8086/', 'https://example.com', 'http://127.0.0.1:8181',
  'http://[::1]:8086', 'http://[::ffff:127.0.0.1]:8086', 'http://user:pass@localhost:8086', 'https://us%40er:p%3Ass@host',
  'http://user@host:80', 'http://:token@host', 'http://localhost:99999', 'http://localhost:65536', 'http://localhost:0',
  '', 'localhost:8080', 'localhost', '127.0.0.1:8086', 'HTTP://LOCALHOST:80', 'https://EXAMPLE.com:443',
  'https://bücher.example', 'http://xn--bcher-kva.example', 'http://host/?x=1', 'http://host/?', 'http://host/#frag',
  ' http://host ', 'http://host\t:8086', 'http:host:8086', 'http:\\\\host', 'http://0x7f.1:8086', 'http://2130706433',
  'http://127.1', 'http://1.2.3.4.5', 'http://256.0.0.1', 'http://[::1', 'http://[fe80::1%25eth0]', 'http://a b',
  'http://host:port', 'http://host:', 'https://', 'ftp://files.example', 'file:///tmp/db', 'ws://stream.example:8080',
  'unix:/var/run/db.sock', 'http://a%2Fb', 'http://%68ost', 'http://host./', 'http://ＨＯＳＴ.example',
];
const kPaths = ['/api/v3/write_lp', '/api/v2/write', ''];

test('write addresses followed by a write path parse as Node parses them', () => {
  const texts = kAddresses.flatMap((address) => kPaths.map((path) => address + path));
  const { explained } = compareWithNode(texts);
  assert.deepEqual(explained, {});
});

test('query pairs are appended as URLSearchParams serializes them', () => {
  const g = generator(7);
  const alphabet = ['a', 'Z', '0', ' ', '&', '=', '+', '/', '?', '#', '%', '*', '-', '.', '_', '~', '!', "'", '(', 'ü', '€',
    '😀', '\t', '\u0000', '\ud800'];
  const value = () => Array.from({ length: g.int(8) }, () => g.pick(alphabet)).join('');
  const bases = ['http://h:8086/api/v3/write_lp', 'http://h/w?x=1', 'http://h/w?', 'http://h/w#f', 'http://h/w?x#f',
    'foo://h/w?y', 'localhost:8080/api/v2/write'];
  for (let i = 0; i < 2000; i++) {
    const base = g.pick(bases);
    const pairs = Array.from({ length: 1 + g.int(3) }, () => [value(), value()]);
    // The pairs go behind the query the address brought: "?" when there is none, "&" after a
    // query that is not empty; a fragment stays at the end.
    const href = new URL(base).href;
    const hash = href.indexOf('#');
    const head = hash < 0 ? href : href.slice(0, hash);
    const tail = hash < 0 ? '' : href.slice(hash);
    const query = head.indexOf('?');
    const join = query < 0 ? '?' : query === head.length - 1 ? '' : '&';
    const expected = head + join + new URLSearchParams(pairs).toString() + tail;
    assert.equal(probe.appendPairs(base, pairs), expected, JSON.stringify({ base, pairs }));
  }
  assert.equal(probe.appendPairs('http://h/api/v3/write_lp', [['db', 'a b&c/d']]), 'http://h/api/v3/write_lp?db=a+b%26c%2Fd');
});

function generatedAddress(g) {
  const schemes = ['http', 'https', 'HTTP', 'Https', 'ws', 'wss', 'ftp', 'file', 'foo', 'web+demo', 'a-b.c', 'mailto',
    'data', '1x', '', 'h t'];
  const separators = ['://', '://', '://', '://', ':', ':/', ':///', ':\\\\', ':/\\', '//'];
  const credentials = ['', '', '', '', 'user@', 'user:pass@', ':pass@', 'u%40x:p@ss@', 'ü:ö@', 'a b:c@', '@', 'user:@',
    'u:p:q@', '%zz@', 'us\ud800r@'];
  const labels = ['a', 'example', 'localhost', 'www', 'sub-domain', 'x_y', 'EXAMPLE', 'xn--bcher-kva', 'XN--ZCA',
    'xn--ls8h', 'xn--a', 'xn--', 'xn--ab--', 'münchen', 'bücher', '例子', 'пример', 'ελλάδα', '日本語', 'faß', 'ς', '☃',
    '💩', 'ＡＢＣ', 'ñ', 'İ', 'ǅ', 'ﬀ', 'Ⅻ', '⑴', 'ᄀ', 'a\u0301', 'e\u0300', '\u00ad', 'a\u200cb', 'क्\u200dष',
    'ශ්\u200dරී', '\u0301a', 'ab--c', '-x', 'x-', '%41b', 'a%2eb', '%E2%98%83', 'a。b', '𝔘𝔫𝔦'];
  const ipv4 = () => g.pick([
    () => Array.from({ length: 4 }, () => g.int(256)).join('.'),
    () => `0x${g.int(256).toString(16)}.${g.int(256)}`,
    () => `0${g.int(8)}${g.int(8)}.0.0.1`,
    () => `127.${g.int(70000)}`,
    () => String(g.int(2 ** 33)),
    () => `0x${g.int(2 ** 32).toString(16).toUpperCase()}`,
    () => g.pick(['256.0.0.1', '1.2.3.4.5', '1.2.3.4.', '0x', '09.1', '1..2', '0xffffffff', '1.0x100', '999999999999999999999',
      '1.2.3.08', '00000000000000000001', '1.0x', 'a.1', '1.a']),
  ])();
  const ipv6 = () => `[${g.pick([
    () => '::1', () => '::', () => Array.from({ length: 8 }, g.hex).join(':'), () => `${g.hex()}::${g.hex()}`,
    () => `${g.hex()}:0:0:${g.hex()}::${g.hex()}`, () => `0:0:${g.hex()}:0:0:0:${g.hex()}:0`,
    () => `::ffff:${Array.from({ length: 4 }, () => g.int(300)).join('.')}`, () => `1:2:3:4:5:6:${g.int(256)}.2.3.4`,
    () => g.pick(['1:::2', ':1', '1:', '1:2:3:4:5:6:7:8:9', '12345::', '::1.2.3', '::1.2.3.04', '1:2:3:4:5:6:7', 'v1.x',
      '::1%25eth0', 'FFFF::ABCD', '::0:0', '1::2::3', '::1.2.3.4.5']),
  ])()}]`;
  const host = () => {
    const k = g.random();
    if (k < 0.15) return ipv4();
    if (k < 0.3) return ipv6();
    if (k < 0.33) return '';
    if (k < 0.38) return g.pick(['a b', 'a<b', 'a^b', 'a%b', 'a|b', 'a%00b', 'a\u007fb', '%zz', 'a`b', 'a\\b', 'a"b', '[::1']);
    const n = 1 + g.int(3);
    return Array.from({ length: n }, () => g.pick(labels)).join('.') + (g.chance(0.1) ? '.' : '');
  };
  const ports = ['', '', ':8086', ':80', ':443', ':21', ':0', ':65535', ':65536', ':99999', ':', ':08086', ':abc', ':1a',
    ':000080'];
  const segments = ['api', 'v3', 'write_lp', '.', '..', '%2e', '%2E%2e', '.%2e', 'a b', 'ü', 'C:', 'C|', 'c:x', '^', '{}', '`',
    '|', '', '\\', '"<>', '%zz', '\ud800', '😀'];
  const path = () => Array.from({ length: g.int(4) }, () => `/${g.pick(segments)}`).join('');
  const queries = ['', '', '?', '?a=b', "?a b'c", '?ü', '?x=1&y=2', '?"#', '?`{}'];
  const fragments = ['', '', '#', '#x y', '#ü`', '#a#b', '#<>'];
  let text = g.pick(schemes) + g.pick(separators) + g.pick(credentials) + host() + g.pick(ports) + path() +
    g.pick(queries) + g.pick(fragments);
  if (g.chance(0.05)) text = ` \t${text}\n `;
  if (g.chance(0.03)) text = text.replace('/', '\t/');
  return text;
}

test('generated addresses parse as Node parses them', (t) => {
  const g = generator(20240601);
  const texts = Array.from({ length: 6000 }, () => generatedAddress(g));
  const { parsed, explained } = compareWithNode(texts);
  t.diagnostic(`${texts.length} addresses, ${parsed} parsed by Node; differences explained: ${JSON.stringify(explained)}`);
  // Enough of both outcomes to mean something.
  assert.ok(parsed > 2000 && parsed < 5000, `${parsed} parsed`);
});

// Bidi domain names whose labels satisfy the Bidi rule (RTL labels beside LTR labels of letters),
// where the standard and Node agree.
test('generated Bidi domain names parse as Node parses them', () => {
  const g = generator(5893);
  const rtl = ['عربي', 'مثال', 'עברית', 'דוגמה', 'سلام١', 'ب\u200cب', 'عربي١٢', 'שלום1', 'تجربة\u064b'];
  const ltr = ['com', 'example', 'abc', 'a1', 'x-y', 'bücher', 'пример'];
  const brokenForBoth = ['עa', 'ع1١'];  // an L character in an RTL label; EN and AN together
  const texts = Array.from({ length: 1000 }, () => {
    const labels = Array.from({ length: 1 + g.int(3) }, () => (g.chance(0.5) ? g.pick(rtl) : g.pick(ltr)));
    if (g.chance(0.1)) labels.push(g.pick(brokenForBoth));
    return `${g.pick(['http', 'https'])}://${labels.join('.')}${g.pick(['', ':8086'])}/api/v3/write_lp`;
  });
  const { explained } = compareWithNode(texts);
  assert.deepEqual(explained, {});
});

// The standard's answer where Node.js 20 gives another; ours is checked, Node's is shown.
const kStandardNotNode = [
  ['foo://h/..', 'foo://h/'],
  ['foo:/..', 'foo:/'],
  ['file:///c:x/..', 'file:///'],
  ['http://1\u0639\u0631\u0628\u064a', null],  // Bidi rule 1: starts with an EN character
  ['http://a\u0639', null],  // Bidi rule 5: an AL character in an LTR label
  ['http://\u0661\u0662', null],  // Bidi rule 1: starts with an AN character
  ['http://1.\u05d0', null],  // label "1" of a Bidi domain name
  ['http://example.\ud83d\udca9.\u0639\u0631\u0628\u064a', null],  // "💩" (ON) as a label of a Bidi domain name
  ['http://\u0628\u08b5', 'http://xn--ngb02k/'],  // an Arabic letter of Unicode 14 after another
  ['http://\u0c3c', null],  // begins with a combining mark of Unicode 14
  ['http://\u1ac1x', null],  // the same
  ['http://%ff', null],  // U+FFFD after UTF-8 decoding
  ['http://%c3/', null],
];

test('where Node departs from the standard, we follow the standard', (t) => {
  for (const [text, expected] of kStandardNotNode) {
    const ours = probe.parse(text);
    if (expected === null) {
      assert.ok(ours.error, `${text} parsed as ${ours.href}`);
    } else {
      assert.equal(ours.href, expected, text);
    }
    t.diagnostic(`${JSON.stringify(text)}: ours ${ours.href ?? ours.error}, Node ${nodeHref(text) ?? 'failure'}`);
  }
});

// Code points that Unicode 15 assigned: libidn2's mapping table is Unicode 14, so we refuse them
// where Node accepts them. Listed so that a change of either table shows here.
test('code points of Unicode 15 are refused', () => {
  for (const text of ['http://\u{1fa87}', 'http://a\u0cf3']) {
    assert.equal(probe.parse(text).error, 'IdnaError', text);
  }
});
