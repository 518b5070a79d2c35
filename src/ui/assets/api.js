// Calls to the server's API at /api: one JSON request per POST, replies
// decoded as code page 936 (GBK). A failed call throws ApiError with the
// server's own error text. While calls are in flight the header shows a
// spinner with the elapsed time.
//
// Each browser tab works in a session of its own (a Tarnwick-Session token
// that the server makes for the tab's first request, asked for with "new",
// and kept in the tab's session storage), so that two tabs, or the tab and
// another client of the server, do not replace each other's opened file. A
// server that does not echo the header knows no sessions: the header is then
// dropped and every client shares the one opened file.
//
// When the tab goes away (closed, reloaded, sent elsewhere) it closes its
// session, so that a tab that is gone holds none of the server's session
// slots; the token stays in the tab, and a reload opens the file named in its
// URL again in the same session.

const TOKEN_KEY = 'tarnwick.token';
const SESSION_KEY = 'tarnwick.session';
const SESSION_HEADER = 'Tarnwick-Session';
const MINT_SESSION = 'new';
let sessionsKnown = true;
// The request that asks for this tab's token, while it is under way.
let minting = null;

export class ApiError extends Error {
  constructor(text, httpStatus) {
    super(text);
    this.httpStatus = httpStatus;
  }
}

// The error text of a reply as the server words it: the handler's
// result.error, or the pipeline's own error.
function errorText(reply, httpStatus) {
  if (reply && typeof reply === 'object') {
    if (reply.result && typeof reply.result.error === 'string') return reply.result.error;
    if (typeof reply.error === 'string') return reply.error;
  }
  return `HTTP ${httpStatus}`;
}

let inFlight = 0;
let busySince = 0;
let busyTimer = null;
let latest = '';

function showBusyText() {
  const seconds = ((performance.now() - busySince) / 1000).toFixed(1);
  const others = inFlight > 1 ? ` +${inFlight - 1}` : '';
  document.getElementById('busy-text').textContent = `${latest}${others} ${seconds} s`;
}

// The spinner counts from the moment the page went from idle to busy.
function showBusy(interfaceName) {
  latest = interfaceName;
  if (inFlight++ === 0) {
    busySince = performance.now();
    document.getElementById('busy').hidden = false;
    busyTimer = setInterval(showBusyText, 100);
  }
  showBusyText();
}

function hideBusy() {
  if (--inFlight === 0) {
    clearInterval(busyTimer);
    document.getElementById('busy').hidden = true;
  }
}

async function post(body, keepalive = false) {
  if (minting) await minting;
  const headers = { 'Content-Type': 'application/json' };
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) headers.Authorization = `Bearer ${token}`;
  const session = sessionsKnown ? (sessionStorage.getItem(SESSION_KEY) ?? MINT_SESSION) : null;
  if (session) headers[SESSION_HEADER] = session;
  const sent = fetch('/api', { method: 'POST', headers, body, keepalive }).then((response) => {
    const echoed = response.headers.get(SESSION_HEADER);
    if (session === MINT_SESSION && echoed && echoed !== MINT_SESSION) {
      sessionStorage.setItem(SESSION_KEY, echoed);
    } else if (session && response.ok && echoed !== session) {
      // A success without the echo comes from a server that knows no sessions.
      sessionsKnown = false;
    }
    return response;
  });
  if (session === MINT_SESSION) minting = sent.then(() => { minting = null; }, () => { minting = null; });
  return sent;
}

window.addEventListener('pagehide', () => {
  if (!sessionsKnown || !sessionStorage.getItem(SESSION_KEY)) return;
  post(JSON.stringify({ class: 'PE', interface: 'Close', params: [] }), true).catch(() => {});
});

// Sends one request; resolves to the reply's "result" object on success.
// A 401 asks for the access token once and sends the request again with it;
// the token is kept for this browser tab (session storage).
export async function call(interfaceName, params = []) {
  const body = JSON.stringify({ class: 'PE', interface: interfaceName, params: params.map(String) });
  showBusy(interfaceName);
  try {
    let response = await post(body);
    if (response.status === 401) {
      const token = window.prompt('This server needs an access token:');
      if (token) {
        sessionStorage.setItem(TOKEN_KEY, token.trim());
        response = await post(body);
      }
    }
    const bytes = await response.arrayBuffer();
    let reply = null;
    try {
      reply = JSON.parse(new TextDecoder('gbk').decode(bytes));
    } catch {
      throw new ApiError(`HTTP ${response.status}: the reply is not JSON`, response.status);
    }
    if (!response.ok || reply.status !== 'success') throw new ApiError(errorText(reply, response.status), response.status);
    return reply.result;
  } finally {
    hideBusy();
  }
}

// As call, for interfaces that this server may not have: resolves to null
// when the server does not know the interface ("Invalid parameters").
export async function callIfPresent(interfaceName, params = []) {
  try {
    return await call(interfaceName, params);
  } catch (error) {
    if (error instanceof ApiError && error.message === 'Invalid parameters') return null;
    throw error;
  }
}

// Replies of one opened file that several views share; cleared by forget()
// when another file is opened.
const cache = new Map();

export function cached(interfaceName, params = [], optional = false) {
  const key = JSON.stringify([interfaceName, params]);
  if (!cache.has(key)) {
    const pending = (optional ? callIfPresent : call)(interfaceName, params);
    pending.catch(() => cache.delete(key));
    cache.set(key, pending);
  }
  return cache.get(key);
}

export function forget() {
  cache.clear();
}
