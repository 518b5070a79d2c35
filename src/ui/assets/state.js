// What every view shares: the file this page opened, the recently opened
// paths, the page's URL for a view, and moving between views. Views import
// this module; app.js renders the chosen view.
import { call, callIfPresent, forget } from './api.js';
import { h } from './dom.js';

const RECENT_KEY = 'tarnwick.recent';
const RECENT_LIMIT = 10;

// The file this page opened last and the server's Open reply.
const opened = { path: null, reply: null };

export function recentPaths() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENT_KEY) || '[]');
    return Array.isArray(list) ? list.filter((p) => typeof p === 'string') : [];
  } catch {
    return [];
  }
}

function remember(path) {
  const list = [path, ...recentPaths().filter((p) => p !== path)].slice(0, RECENT_LIMIT);
  localStorage.setItem(RECENT_KEY, JSON.stringify(list));
}

// Opens `path` on the server unless this page has it open already; throws
// ApiError with the server's text when Open fails.
export async function openFile(path, again = false) {
  if (!again && opened.path === path) return opened.reply;
  opened.path = null;
  forget();
  const reply = await call('Open', [path]);
  opened.path = path;
  opened.reply = reply;
  remember(path);
  return reply;
}

// Forgets the opened file (its session was closed when the page was hidden).
export function dropOpenedFile() {
  opened.path = null;
  opened.reply = null;
  forget();
}

// Why an Open of `path` failed with `error`, as the server's FileCheck sees
// the path (a missing path, a directory, an empty or PE32 file, a path
// outside --root); null when the server cannot say or the Open was refused
// before it looked at the path (a token, a bound).
export async function openFailureReason(path, error) {
  if (error?.httpStatus !== 400) return null;
  try {
    const reply = await callIfPresent('FileCheck', [path]);
    return reply?.file_check_info?.reason ?? null;
  } catch {
    return null;
  }
}

export function openedFile() {
  return opened;
}

export function urlFor(view, extra = {}) {
  const params = new URLSearchParams();
  const path = extra.open ?? opened.path ?? new URLSearchParams(location.search).get('open');
  if (path) params.set('open', path);
  params.set('view', view);
  for (const [key, value] of Object.entries(extra)) if (key !== 'open' && value !== undefined) params.set(key, value);
  return '/?' + params.toString();
}

// Shows another view (a new history entry), or the same view with other
// parameters when `replace` is set.
export function navigate(view, extra = {}, replace = false) {
  history[replace ? 'replaceState' : 'pushState'](null, '', urlFor(view, extra));
  if (!replace) showView();
}

// The page's renderer, set once by app.js.
let showView = () => {};
export function onNavigate(render) {
  showView = render;
}

// A link to the hex view at a file offset ("0x..." text).
export function hexLink(offsetText, label = offsetText) {
  return h('a', {
    href: urlFor('hex', { offset: offsetText }),
    onclick: (event) => { event.preventDefault(); navigate('hex', { offset: offsetText }); },
  }, label);
}

// An RVA as a link to the code there in the disassembly.
export function codeLink(rva, label = rva) {
  return h('a', { href: urlFor('disasm', { rva }), title: `Disassemble the code at RVA ${rva}`,
    onclick: (event) => { event.preventDefault(); navigate('disasm', { rva }); } }, label);
}
