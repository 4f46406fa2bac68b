// The Typst compile host: a small Node.js process that keeps one Typst
// compiler (with the agent's fonts loaded once) and compiles one document at
// a time for the inkloom library, which starts it, talks to it over standard
// input and output, and kills it when a compilation runs too long.
//
//   node compile-host.js <fonts-dir> <creation-timestamp-seconds> <project-root>
//
// The project root is a path under which no file exists or can be made: the
// documents' files are all in memory.
//
// Every message in either direction is a frame: a 4-byte big-endian length,
// then that many bytes. A frame holds a 4-byte big-endian header length, a
// JSON header and a binary payload.
//
// The host first sends {"ready": true} (or {"ready": false, "error": ...}).
// A request header is
//   {"main", "body", "inputs", "assets": [{"name", "size"}], "maxPages", "maxPdfBytes"}
// with the asset bytes, in that order, as its payload. The answer is one of
//   {"status": "compiled", "pages"}                  no PDF (0 pages or too many)
//   {"status": "compiled", "pages", "pdfBytes"}      the PDF as payload, unless
//                                                    it is longer than maxPdfBytes
//   {"status": "compileError", "diagnostics": [{"severity", "message"}]}
//   {"status": "exportError", "pages", "messages"}
//   {"status": "failed", "message"}                  the request itself was unusable
//
// The compiler sees, through in-memory files, exactly the body and the
// assets; the main text is passed as content so that it is not readable as a
// file. The process is started with a fixed clock (libfaketime) and package
// directories that lead nowhere, and without any network (the library's
// launcher sees to that), so neither the date nor the network reaches a
// document.
'use strict';

const fs = require('fs');
const path = require('path');

const FONT_FILES = ['IBMPlexSansArabic-Regular.ttf', 'IBMPlexSansArabic-Bold.ttf'];

function frame(header, payload) {
  const head = Buffer.from(JSON.stringify(header), 'utf8');
  const body = payload || Buffer.alloc(0);
  const prefix = Buffer.alloc(8);
  prefix.writeUInt32BE(4 + head.length + body.length, 0);
  prefix.writeUInt32BE(head.length, 4);
  return Buffer.concat([prefix, head, body]);
}

function send(header, payload) {
  process.stdout.write(frame(header, payload));
}

const fontsDir = process.argv[2];
const creationTimestamp = Number(process.argv[3]);
const root = process.argv[4];

let compiler;
try {
  const { NodeCompiler } = require('@myriaddreamin/typst-ts-node-compiler');
  const fontBlobs = FONT_FILES.map((f) => fs.readFileSync(path.join(fontsDir, f)));
  compiler = NodeCompiler.create({ workspace: root, fontArgs: [{ fontBlobs }] });
} catch (e) {
  // Standard input is never read, so the process ends once this is written.
  send({ ready: false, error: String(e && e.message ? e.message : e) });
  process.exitCode = 1;
}

// Messages name files by their place under the project root ("/assets/x.png"),
// not by the private folder that stands in for it.
function rootRelative(text) {
  return String(text).split(root).join('');
}

// The engine appends a diagnostic's hints to its message (", hints: ...");
// they speak of the command-line tool (its --root argument), which a
// document's author does not have, so only the message is kept.
function messageOnly(text) {
  const at = String(text).indexOf(', hints: ');
  return at < 0 ? String(text) : String(text).slice(0, at);
}

function diagnostics(nodeError) {
  return (nodeError.shortDiagnostics || []).map((d) => ({
    severity: d.severity,
    message: rootRelative(messageOnly(d.message)),
  }));
}

// A string literal in the engine's debug text, starting at the opening quote:
// [its value, the index after the closing quote], or null when it is not one.
function debugString(text, start) {
  const escapes = { n: '\n', r: '\r', t: '\t', 0: '\0', '\\': '\\', '"': '"', "'": "'" };
  let value = '';
  for (let i = start + 1; i < text.length; ) {
    const ch = text[i];
    if (ch === '"') return [value, i + 1];
    if (ch !== '\\') {
      value += ch;
      i += 1;
    } else if (escapes[text[i + 1]] !== undefined) {
      value += escapes[text[i + 1]];
      i += 2;
    } else if (text[i + 1] === 'u' && text[i + 2] === '{') {
      const close = text.indexOf('}', i + 3);
      const code = close < 0 ? NaN : parseInt(text.slice(i + 3, close), 16);
      if (!(code >= 0 && code <= 0x10ffff)) return null;
      value += String.fromCodePoint(code);
      i = close + 1;
    } else {
      return null;
    }
  }
  return null;
}

// The PDF exporter throws its errors as the debug text of a diagnostic list,
// "[SourceDiagnostic { severity: Error, span: ..., message: \"...\", ... }]";
// a caller wants their messages. Any other text is kept whole.
function exportMessages(text) {
  text = String(text);
  if (!text.startsWith('[SourceDiagnostic {')) return [text];
  const messages = [];
  const key = 'message: ';
  for (let i = 0; i < text.length; ) {
    const isMessage = text.startsWith(key + '"', i);
    if (!isMessage && text[i] !== '"') {
      i += 1;
      continue;
    }
    const literal = debugString(text, isMessage ? i + key.length : i);
    if (!literal) return [text];
    if (isMessage) messages.push(literal[0]);
    i = literal[1];
  }
  return messages.length ? messages : [text];
}

function compile(header, payload) {
  compiler.resetShadow();
  let offset = 0;
  for (const asset of header.assets) {
    const bytes = payload.subarray(offset, offset + asset.size);
    offset += asset.size;
    compiler.mapShadow(path.posix.join(root, asset.name), bytes);
  }
  // After the assets, so that the body is what "body.typ" names.
  compiler.addSource(path.posix.join(root, 'body.typ'), header.body);

  const result = compiler.compile({ mainFileContent: header.main, inputs: header.inputs });
  const error = result.takeError();
  if (error) return [{ status: 'compileError', diagnostics: diagnostics(error) }];
  const doc = result.result;
  const pages = doc.numOfPages;
  if (pages === 0 || pages > header.maxPages) return [{ status: 'compiled', pages }];

  let pdf;
  try {
    pdf = compiler.pdf(doc, { creationTimestamp });
  } catch (e) {
    return [{ status: 'exportError', pages, messages: exportMessages(e && e.message ? e.message : e).map(rootRelative) }];
  }
  if (pdf.length > header.maxPdfBytes) return [{ status: 'compiled', pages, pdfBytes: pdf.length }];
  return [{ status: 'compiled', pages, pdfBytes: pdf.length }, pdf];
}

function handle(message) {
  const headerLength = message.readUInt32BE(0);
  let answer;
  try {
    const header = JSON.parse(message.subarray(4, 4 + headerLength).toString('utf8'));
    answer = compile(header, message.subarray(4 + headerLength));
  } catch (e) {
    answer = [{ status: 'failed', message: String(e && e.message ? e.message : e) }];
  } finally {
    compiler.resetShadow();
    // Keeps the compiler's memo cache from growing with every new document
    // while what recent documents share (library, fonts) stays warm.
    compiler.evictCache(10);
  }
  send(answer[0], answer[1]);
}

// Chunks are kept as they come and joined once a whole frame is there, so a
// large request costs one copy rather than one per chunk.
function serve() {
  let chunks = [];
  let buffered = 0;
  process.stdin.on('data', (chunk) => {
    chunks.push(chunk);
    buffered += chunk.length;
    while (buffered >= 4) {
      if (chunks[0].length < 4) chunks = [Buffer.concat(chunks)];
      const length = chunks[0].readUInt32BE(0);
      if (buffered < 4 + length) break;
      const all = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks);
      const rest = all.subarray(4 + length);
      chunks = rest.length ? [rest] : [];
      buffered = rest.length;
      handle(all.subarray(4, 4 + length));
    }
  });
  // The library closes its end when it lets the host go (or dies itself).
  process.stdin.on('end', () => process.exit(0));
  send({ ready: true });
}

if (compiler) serve();
