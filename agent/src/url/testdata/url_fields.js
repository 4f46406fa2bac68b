// Prints what Node's WHATWG URL class makes of every URL in a corpus file:
// one JSON line per input, in corpus order. Corpus lines are JSON strings;
// blank lines and lines starting with "//" are skipped.
//
// The URL class shows an empty query or fragment the same as none, and an
// empty host the same as none; both are told apart from href, where "?", "#"
// and "//" can only appear as delimiters.
'use strict';
const fs = require('fs');

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n');
const out = [];
for (const line of lines) {
  if (line.trim() === '' || line.startsWith('//')) continue;
  const input = JSON.parse(line);
  let u;
  try {
    u = new URL(input);
  } catch {
    out.push(JSON.stringify({ input, ok: false }));
    continue;
  }
  const href = u.href;
  const fragment = u.hash !== '' ? u.hash.slice(1) : href.endsWith('#') ? '' : null;
  const beforeFragment = fragment === null ? href : href.slice(0, href.length - fragment.length - 1);
  const query = u.search !== '' ? u.search.slice(1) : beforeFragment.endsWith('?') ? '' : null;
  const scheme = u.protocol.slice(0, -1);
  const hasHost = href.startsWith(scheme + '://');
  out.push(JSON.stringify({
    input,
    ok: true,
    href,
    scheme,
    username: u.username,
    password: u.password,
    host: hasHost ? u.hostname : null,
    port: u.port === '' ? null : Number(u.port),
    path: u.pathname,
    opaquePath: !hasHost && !u.pathname.startsWith('/'),
    query,
    fragment,
  }));
}
process.stdout.write(out.join('\n') + '\n');
