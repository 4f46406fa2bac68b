// The local API as a web application in a browser meets it: a page of
// another origin calls the agent with fetch() in headless Chromium and must be
// able to read the answers. GET /health is a simple request; the print job
// carries Authorization and a PDF Content-Type, so Chromium sends a preflight
// first and reads the answer only if the preflight and the answer carry the
// agent's CORS headers. A request with a header the agent does not allow
// must be stopped by the browser, which shows that the browser really
// enforces CORS here.
//
//   node cors_browser_test.mjs <agent executable> <repository root>
//
// Chromium is found through VULO_CHROMIUM or on PATH; playwright-core comes
// from the repository's node_modules. A missing one fails the test.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [agentExe, repoRoot] = process.argv.slice(2);
if (!agentExe || !repoRoot) {
  console.error('usage: node cors_browser_test.mjs <agent executable> <repository root>');
  process.exit(2);
}

const ALIAS = 'counter';
const QUEUE = 'Receipt Printer';
// Loopback peers need no token; the header is what every web application
// sends, and what makes this a preflighted request.
const BEARER = 'Bearer browser-test.0123456789abcdef';

function fail(message) {
  console.error(`cors_browser_test: ${message}`);
  process.exit(1);
}

function findChromium() {
  const setting = process.env.VULO_CHROMIUM;
  if (setting) {
    if (!fs.existsSync(setting)) fail(`VULO_CHROMIUM names ${setting}, which does not exist`);
    return setting;
  }
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return fail('chromium was not found on PATH (Debian package chromium, see tools/install-deps.sh) ' +
              'and VULO_CHROMIUM is not set');
}

function loadPlaywright() {
  const require = createRequire(path.join(path.resolve(repoRoot), 'package.json'));
  try {
    return require('playwright-core');
  } catch (e) {
    return fail(`playwright-core could not be loaded from ${repoRoot}/node_modules (run tools/install-deps.sh): ${e.message}`);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A one-page PDF on 80 mm paper with a few receipt lines, with a correct
// cross-reference table so that no reader has to repair it.
function receiptPdf() {
  let content = '0 0 0 rg';
  for (let i = 0; i < 12; i++) content += ` BT /F1 9 Tf 12 ${270 - 18 * i} Td (1 x Espresso doppio ..... 3.20 EUR) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 226.77 300] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// The page of the other origin: it fetches the receipt from its own server
// and talks to the agent. Every exchange reports what the page could read,
// or the error fetch() gave.
const PAGE = `<!doctype html>
<meta charset="utf-8">
<title>agent CORS check</title>
<script>
  async function exchange(url, init) {
    try {
      const response = await fetch(url, init);
      return {
        fetched: true,
        type: response.type,
        status: response.status,
        contentType: response.headers.get('content-type'),
        body: await response.text(),
      };
    } catch (e) {
      return { fetched: false, error: String(e) };
    }
  }
  window.callAgent = async (agent, alias, bearer) => {
    const pdf = await (await fetch('/receipt.pdf')).blob();
    const print = (extra) => exchange(agent + '/v1/print-jobs/' + encodeURIComponent(alias), {
      method: 'POST',
      headers: { 'Content-Type': 'application/pdf', 'Authorization': bearer, ...extra },
      body: pdf,
    });
    return {
      health: await exchange(agent + '/health'),
      print: await print({}),
      refused: await print({ 'X-Vulo-Probe': '1' }),
    };
  };
</script>
<p>agent CORS check</p>
`;

function startPageServer(pdf) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      if (req.url === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(PAGE);
      } else if (req.url === '/receipt.pdf') {
        res.writeHead(200, { 'Content-Type': 'application/pdf' });
        res.end(pdf);
      } else {
        res.writeHead(404);
        res.end();
      }
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Starts the agent and resolves once its listen line has been printed.
function startAgent(config, env, output) {
  const child = spawn(agentExe, ['--config', config], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => { output.out += d; });
  child.stderr.on('data', (d) => { output.err += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('the agent printed no listen line within 20 s'));
    }, 20000);
    const check = () => {
      if (output.out.includes('Vulo device agent listening on the local network')) {
        clearTimeout(timer);
        resolve(child);
      }
    };
    child.stdout.on('data', check);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the agent exited before listening (code ${code}, signal ${signal})`));
    });
  });
}

function stopAgent(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve({ code: child.exitCode, signal: child.signalCode });
      return;
    }
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.removeAllListeners('exit');
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal }); });
    child.kill('SIGINT');
  });
}

const chromium = findChromium();
const { chromium: driver } = loadPlaywright();

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vulo-cors-browser-'));
const spool = path.join(dir, 'spool');
fs.mkdirSync(path.join(spool, QUEUE), { recursive: true });
const agentPort = await freePort();
const config = path.join(dir, 'agent.json');
fs.writeFileSync(config, JSON.stringify({
  listenPort: agentPort,
  printers: { [ALIAS]: { queueName: QUEUE, profile: { type: 'systemQueue', preferNativePdf: true } } },
}));
const pdf = receiptPdf();

const output = { out: '', err: '' };
let agent;
let browser;
let pageServer;
let failed = false;
try {
  // The caller's environment goes on (sanitizer options among it), but for
  // a log filter that could hide the listen line.
  const env = { ...process.env, NO_COLOR: '1', VULO_DEVICEAGENT_SPOOL_DIR: spool };
  delete env.RUST_LOG;
  agent = await startAgent(config, env, output);
  pageServer = await startPageServer(pdf);
  const pageOrigin = `http://127.0.0.1:${pageServer.address().port}`;
  const agentOrigin = `http://127.0.0.1:${agentPort}`;

  browser = await driver.launch({
    executablePath: chromium,
    headless: true,
    // Without the background-networking flags Chromium keeps trying hosts
    // of its own, which a closed network refuses.
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage();
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.goto(`${pageOrigin}/`);
  const seen = await page.evaluate(([a, alias, bearer]) => window.callAgent(a, alias, bearer),
                                   [agentOrigin, ALIAS, BEARER]);
  const context = `what the page saw: ${JSON.stringify(seen, null, 2)}\nbrowser console:\n${consoleLines.join('\n')}`;

  // Both answers are readable from the other origin: a "cors" response, not
  // an opaque one or a network error.
  assert.equal(seen.health.fetched, true, context);
  assert.equal(seen.health.type, 'cors', context);
  assert.equal(seen.health.status, 200, context);
  assert.equal(seen.health.contentType, 'application/json', context);
  const health = JSON.parse(seen.health.body);
  assert.deepEqual(health, { status: 'ok', version: '0.1.19', pid: agent.pid }, context);

  assert.equal(seen.print.fetched, true, context);
  assert.equal(seen.print.type, 'cors', context);
  assert.equal(seen.print.status, 202, context);
  assert.equal(seen.print.contentType, 'application/json', context);
  const printed = JSON.parse(seen.print.body);
  assert.equal(printed.status, 'spooled', context);
  assert.equal(printed.printerAlias, ALIAS, context);
  assert.equal(printed.pages, 1, context);
  assert.equal(printed.bytesSubmitted, pdf.length, context);
  assert.match(String(printed.osJobId), /^[0-9]+$/, context);

  // A header outside the allowed list fails the preflight: fetch() rejects
  // and the job never reaches the agent.
  assert.equal(seen.refused.fetched, false, context);
  assert.match(seen.refused.error, /TypeError/, context);

  // The one job that got through is in the queue's folder, as sent.
  const files = fs.readdirSync(path.join(spool, QUEUE));
  const want = `${printed.osJobId.padStart(6, '0')}.pdf`;
  assert.deepEqual(files, [want], `spool folder ${spool}/${QUEUE} holds ${JSON.stringify(files)}`);
  assert.ok(fs.readFileSync(path.join(spool, QUEUE, want)).equals(pdf), 'the spooled file differs from the PDF sent');
  console.log(`cors_browser_test: ${pageOrigin} read GET /health and POST /v1/print-jobs/${ALIAS} ` +
              `(202, spooled as ${want}) from ${agentOrigin} in ${browser.version()}`);
} catch (e) {
  failed = true;
  console.error(`cors_browser_test: FAILED: ${e.stack || e}`);
} finally {
  if (browser) await browser.close();
  if (pageServer) pageServer.close();
  if (agent) {
    const { code, signal } = await stopAgent(agent);
    if (code !== 0) {
      failed = true;
      console.error(`cors_browser_test: the agent ended with code ${code}, signal ${signal} after Ctrl+C`);
    }
  }
  if (failed) {
    console.error(`agent standard output:\n${output.out}\nagent standard error:\n${output.err}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
