// The workbench: one view at a time, chosen by the page's URL
// (?open=PATH&view=NAME&offset=...), so that a link opens a file and a view.
import { call, forget } from './api.js';
import { h, errorBox } from './dom.js';

const VIEWS = [
  { name: 'open', title: 'Open', load: () => import('./views/open.js') },
  { name: 'overview', title: 'Overview', load: () => import('./views/overview.js') },
  { name: 'sections', title: 'Sections', load: () => import('./views/sections.js') },
  { name: 'directories', title: 'Directories', load: () => import('./views/directories.js') },
  { name: 'imports', title: 'Imports', load: () => import('./views/imports.js') },
  { name: 'exports', title: 'Exports', load: () => import('./views/exports.js') },
  { name: 'relocations', title: 'Relocations', load: () => import('./views/relocations.js') },
  { name: 'resources', title: 'Resources', load: () => import('./views/resources.js') },
  { name: 'hex', title: 'Hex', load: () => import('./views/hex.js') },
  { name: 'disasm', title: 'Disassembly', load: () => import('./views/disasm.js') },
  { name: 'convert', title: 'Conversions', load: () => import('./views/convert.js') },
];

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
  if (!replace) render();
}

function renderNav(current) {
  const nav = document.getElementById('nav');
  nav.replaceChildren(...VIEWS.map((view) => h('a', {
    href: urlFor(view.name),
    'aria-current': view.name === current ? 'page' : null,
    onclick: (event) => {
      if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
      event.preventDefault();
      navigate(view.name);
    },
  }, view.title)));
}

function renderFileLine() {
  const line = document.getElementById('file-line');
  if (!opened.path) {
    line.textContent = 'No file opened';
    return;
  }
  const { message, file_path: filePath, file_size: size } = opened.reply;
  line.replaceChildren(h('span', { id: 'opened-path', class: 'mono' }, filePath), ` - ${size} bytes - ${message}`);
}

let renderCount = 0;

async function render() {
  const params = new URLSearchParams(location.search);
  const path = params.get('open');
  const name = params.get('view') || (path ? 'overview' : 'open');
  const view = VIEWS.find((v) => v.name === name) || VIEWS[0];
  const ticket = ++renderCount;
  renderNav(view.name);
  const main = document.getElementById('view');
  const root = h('section', { 'aria-label': view.title });
  main.replaceChildren(h('h2', {}, view.title), root);
  document.title = `${view.title} - Tarnwick workbench`;

  if (path && view.name !== 'open') {
    try {
      await openFile(path);
    } catch (error) {
      if (ticket !== renderCount) return;
      renderFileLine();
      root.append(errorBox(error), h('p', {}, h('a', { href: urlFor('open', { open: path }) }, 'Back to Open')));
      return;
    }
  }
  if (ticket !== renderCount) return;
  renderFileLine();
  if (!opened.path && view.name !== 'open') {
    root.append(h('p', { class: 'note' }, 'No file is open. ', h('a', { href: urlFor('open') }, 'Open one'), ' first.'));
    return;
  }
  const module = await view.load();
  if (ticket !== renderCount) return;
  try {
    await module.render(root, params);
  } catch (error) {
    if (ticket === renderCount) root.append(errorBox(error));
  }
}

// A link to the hex view at a file offset ("0x..." text).
export function hexLink(offsetText, label = offsetText) {
  return h('a', {
    href: urlFor('hex', { offset: offsetText }),
    onclick: (event) => { event.preventDefault(); navigate('hex', { offset: offsetText }); },
  }, label);
}

window.addEventListener('popstate', render);
render();
