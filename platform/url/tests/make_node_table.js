#!/usr/bin/env node
// Writes the URL table that url_tests checks against, with Node's URL class as the oracle.
// Regenerate after changing the cases below:
//   node platform/url/tests/make_node_table.js > platform/url/tests/data/node_table.json
// Node decides whether a case parses and what its parts are. Node gives no reason for a failure, so a bad
// case names our error text here, and the script stops if Node disagrees about it failing at all.
'use strict';

const ok = (input, base) => ({ input, base });
const bad = (input, error, base) => ({ input, base, error });

const cases = [
  // Loopback in every IPv4 spelling the parser accepts.
  ok('http://127.0.0.1:5173/'),
  ok('http://127.1/'),
  ok('http://0x7f.1/'),
  ok('http://0X7F.0.0.1/'),
  ok('http://017700000001/'),
  ok('http://0177.0.0.1/'),
  ok('http://127.000.000.001/'),
  ok('http://2130706433/'),
  ok('http://0x7F000001/'),
  ok('http://127.0.0.1./'),
  ok('http://127.1.:5173/'),
  ok('http://127.0.0.0x1/'),
  ok('http://0/'),
  ok('http://0.0.0.0:5173/'),
  ok('http://4294967295/'),
  // IPv6, compressed and with embedded IPv4.
  ok('http://[::1]/'),
  ok('http://[::1]:5173/'),
  ok('http://[0:0:0:0:0:0:0:1]/'),
  ok('http://[::ffff:127.0.0.1]/'),
  ok('http://[::FFFF:7F00:1]:8080/'),
  ok('http://[1:0:0:2::3:0]/'),
  ok('http://[::127.0.0.1]/'),
  // Loopback names, percent-encoded and non-ASCII hosts.
  ok('http://LOCALHOST./'),
  ok('http://localhost/'),
  ok('http://LocalHost:5173/x'),
  ok('http://foo.localhost/'),
  ok('http://%6C%6Fcalhost/'),
  ok('http://%31%32%37.0.0.1/'),
  ok('http://127.0.0.1%2E/'),
  ok('http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/'),
  ok('http://\uFF11\uFF12\uFF17.0.0.1/'),
  ok('http://127\u30020\u30020\u30021/'),
  ok('http://B\u00FCcher.de/'),
  ok('http://xn--bcher-kva.de/'),
  ok('http://%C3%BC.example/'),
  ok('https://\u4F8B\u3048.\u30C6\u30B9\u30C8/'),
  // Ports: scheme defaults are dropped, others kept.
  ok('http://127.0.0.1:80/'),
  ok('http://127.0.0.1:00080/'),
  ok('https://127.0.0.1:443/'),
  ok('http://127.0.0.1:443/'),
  ok('https://127.0.0.1:80/'),
  ok('ws://example.com:80/'),
  ok('wss://example.com:443/'),
  ok('ftp://example.com:21/'),
  ok('foo://example.com:80/'),
  ok('http://127.0.0.1:0/'),
  ok('http://127.0.0.1:65535/'),
  ok('http://example.com:/'),
  // Other parts, relative references and non-special URLs.
  ok('HTTP://User:Pa%20ss@127.0.0.1:5173/a/./b/../c?q=1 2#f g'),
  ok('http://example.com/\u00E9?\u00E9#\u00E9'),
  ok('about:blank'),
  ok('mailto:someone@example.com'),
  ok('file:///C:/dir/../x'),
  ok('file://localhost/etc'),
  ok('../x?y', 'http://127.0.0.1:5173/a/b/c'),
  ok('//[::1]:5173/p', 'https://example.com/'),
  ok('#frag', 'about:blank'),
  // Bad input and the text it is answered with.
  bad('https://', 'empty host'),
  bad('http://user@/', 'empty host'),
  bad('http://:5173/', 'empty host'),
  bad('http://%C2%AD/', 'invalid international domain name'),
  bad('http://a\u200D.example/', 'invalid international domain name'),
  bad('http://127.0.0.1:99999/', 'invalid port number'),
  bad('http://127.0.0.1:65536/', 'invalid port number'),
  bad('http://127.0.0.1:80a/', 'invalid port number'),
  bad('http://127.0.0.1:-1/', 'invalid port number'),
  bad('http://127.0.0.256/', 'invalid IPv4 address'),
  bad('http://1.2.3.4.5/', 'invalid IPv4 address'),
  bad('http://4294967296/', 'invalid IPv4 address'),
  bad('http://256.0.0.1/', 'invalid IPv4 address'),
  bad('http://foo.09/', 'invalid IPv4 address'),
  bad('http://0x7f.0xg.1/', 'invalid IPv4 address'),
  ok('http://0x7f.1.0xg/'),
  bad('http://[::1/', 'invalid IPv6 address'),
  bad('http://[1:2:3:4:5:6:7:8:9]/', 'invalid IPv6 address'),
  bad('http://[::127.0.0.1.1]/', 'invalid IPv6 address'),
  bad('http://[::1::2]/', 'invalid IPv6 address'),
  bad('http://[::ffff:127.0.0.01]/', 'invalid IPv6 address'),
  bad('http://local host/', 'invalid domain character'),
  bad('http://local%20host/', 'invalid domain character'),
  bad('http://a<b/', 'invalid domain character'),
  bad('http://a%00b/', 'invalid domain character'),
  bad('http://a%b/', 'invalid domain character'),
  bad('foo://a^b/', 'invalid domain character'),
  bad('example.com', 'relative URL without a base'),
  bad('/path', 'relative URL without a base'),
  bad('x', 'relative URL with a cannot-be-a-base base', 'about:blank'),
];

const parts = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search',
  'hash', 'origin'];

const table = cases.map((c) => {
  let url = null;
  try {
    url = c.base === undefined ? new URL(c.input) : new URL(c.input, c.base);
  } catch (e) {
    url = null;
  }
  const row = { input: c.input };
  if (c.base !== undefined) row.base = c.base;
  if (c.error !== undefined) {
    if (url !== null) throw new Error(`Node parses ${JSON.stringify(c.input)} as ${url.href}, expected failure`);
    row.error = c.error;
    return row;
  }
  if (url === null) throw new Error(`Node refuses ${JSON.stringify(c.input)}; give it an error text`);
  for (const p of parts) row[p] = url[p];
  return row;
});

process.stdout.write(`${JSON.stringify({ node: process.version, cases: table }, null, 2)}\n`);
