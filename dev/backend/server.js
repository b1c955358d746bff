'use strict';
// Development backend for the desktop shell: Node.js standard library only.
//
// Protocol with the shell: one start record arrives on standard input, one
// ready record ({"type":"ready","url":...}) or error record goes to standard
// output, and the end of standard input means "stop now".

const fs = require('node:fs');
const http = require('node:http');
const { URL } = require('node:url');

const port = Number.parseInt(process.env.TARVENIK_PORT || '0', 10);
let started = false;
let server = null;

function record(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

function log(line) {
  process.stderr.write(`dev-backend: ${line}\n`);
}

// DEV_BACKEND_LOG names a file that gets one line per request:
// "<ms since the epoch> <method> <path and query>". The page reports itself
// as shown with POST /api/shown once it has been painted.
function logRequest(request, url) {
  if (!process.env.DEV_BACKEND_LOG) return;
  fs.appendFileSync(process.env.DEV_BACKEND_LOG, `${Date.now()} ${request.method} ${url.pathname}${url.search}\n`);
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(origin) {
  // A foreign origin for the OAuth callback: same machine, different host
  // name, so the shell has to bring the callback back into our origin.
  const foreign = `http://localhost:${new URL(origin).port}`;
  return `<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>Dev backend</title>
<style>
  body { font-family: sans-serif; margin: 2em; }
  button, a { display: block; margin: 0.6em 0; font-size: 1.1em; }
  #answer { white-space: pre-wrap; color: #555; }
</style>
</head>
<body>
<h1 id="title">Dev backend</h1>
<p id="origin">${escapeHtml(origin)}</p>
<button id="notify" type="button">notify_question</button>
<a id="popout" href="about:blank" target="_blank">Open about:blank in a new window</a>
<a id="oauth" href="${escapeHtml(foreign)}/api/auth/oauth/yandex/callback?code=dev-code&amp;state=dev-state">Foreign OAuth callback</a>
<div id="answer"></div>
<script>
// The shell's command bridge; outside the shell the call fails and says so.
async function invoke(command, args) {
  if (window.__QOR_IPC__ && typeof window.__QOR_IPC__.invoke === 'function') {
    return window.__QOR_IPC__.invoke(command, args);
  }
  const response = await fetch('ipc://localhost/' + command, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(text || response.statusText);
  return text ? JSON.parse(text) : null;
}
window.addEventListener('load', () => {
  requestAnimationFrame(() => requestAnimationFrame(() => {
    fetch('/api/shown', { method: 'POST' }).catch(() => {});
  }));
});
document.getElementById('notify').addEventListener('click', async () => {
  const answer = document.getElementById('answer');
  try {
    const result = await invoke('notify_question', { title: 'Вопрос агента', body: 'Агент ждёт ответа' });
    answer.textContent = 'notify_question: ' + JSON.stringify(result);
  } catch (error) {
    answer.textContent = 'notify_question failed: ' + (error && error.message ? error.message : error);
  }
});
</script>
</body>
</html>
`;
}

function callbackPage(url) {
  return `<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>OAuth callback</title></head>
<body><h1 id="title">OAuth callback</h1>
<p id="query">${escapeHtml(url.search)}</p></body></html>
`;
}

function handle(request, response) {
  const origin = `http://127.0.0.1:${server.address().port}`;
  const send = (status, type, body) => {
    response.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    response.end(body);
  };
  // Any local process can connect: a request target that is not a URL must
  // cost that request, not the whole backend.
  let url;
  try {
    url = new URL(request.url, origin);
  } catch (_) {
    return send(400, 'text/plain; charset=utf-8', 'bad request target\n');
  }
  logRequest(request, url);
  if (url.pathname === '/') return send(200, 'text/html; charset=utf-8', page(origin));
  if (url.pathname === '/workspace-api/api/auth/oauth/yandex/callback') {
    return send(200, 'text/html; charset=utf-8', callbackPage(url));
  }
  if (url.pathname === '/api/shown' && request.method === 'POST') {
    response.writeHead(204, { 'Cache-Control': 'no-store' });
    return response.end();
  }
  if (url.pathname === '/api/status') {
    return send(200, 'application/json', JSON.stringify({ ok: true, pid: process.pid }));
  }
  return send(404, 'text/plain; charset=utf-8', 'not found\n');
}

function start(startRecord) {
  let token = null;
  try {
    const parsed = JSON.parse(startRecord);
    if (parsed && parsed.type === 'start' && typeof parsed.token === 'string') token = parsed.token;
  } catch (_) {
    // handled below
  }
  if (token === null) {
    record({ type: 'error', message: 'dev backend: no valid start record on standard input' });
    process.exit(1);
  }
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    record({ type: 'error', message: `dev backend: bad TARVENIK_PORT ${process.env.TARVENIK_PORT}` });
    process.exit(1);
  }
  server = http.createServer(handle);
  server.on('error', (error) => {
    if (!server.listening) {
      record({ type: 'error', message: `dev backend: ${error.message}` });
      process.exit(1);
    }
    log(`server error: ${error.message}`);
  });
  server.listen(port, '127.0.0.1', () => {
    const url = `http://127.0.0.1:${server.address().port}/`;
    log(`listening on ${url} (data directory ${process.env.TARVENIK_DATA_DIR || '-'})`);
    record({ type: 'ready', url });
  });
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  if (started) return;
  input += chunk;
  const newline = input.indexOf('\n');
  if (newline >= 0) {
    started = true;
    start(input.slice(0, newline));
  }
});
process.stdin.on('end', () => {
  log('standard input closed, stopping');
  if (server) server.close();
  process.exit(0);
});
