// The workbench: one view at a time, chosen by the page's URL
// (?open=PATH&view=NAME&offset=...), so that a link opens a file and a view.
import { cached } from './api.js';
import { h, errorBox } from './dom.js';
import { dropOpenedFile, navigate, onNavigate, openFailureReason, openFile, openedFile, urlFor } from './state.js';

const VIEWS = [
  { name: 'open', title: 'Open', load: () => import('./views/open.js') },
  { name: 'overview', title: 'Overview', load: () => import('./views/overview.js') },
  { name: 'sections', title: 'Sections', load: () => import('./views/sections.js') },
  { name: 'directories', title: 'Directories', load: () => import('./views/directories.js') },
  { name: 'imports', title: 'Imports', load: () => import('./views/imports.js') },
  { name: 'exports', title: 'Exports', load: () => import('./views/exports.js') },
  { name: 'functions', title: 'Functions', load: () => import('./views/functions.js') },
  { name: 'relocations', title: 'Relocations', load: () => import('./views/relocations.js') },
  { name: 'resources', title: 'Resources', load: () => import('./views/resources.js') },
  // Only for a file with a CLR header (a native file gets a success without
  // one; metadata that cannot be read gets an error, which the view shows).
  { name: 'dotnet', title: '.NET', load: () => import('./views/dotnet.js'),
    present: () => cached('DotNet', [], true).then((reply) => Boolean(reply?.dotnet_info?.clr_header), () => true) },
  { name: 'hex', title: 'Hex', load: () => import('./views/hex.js') },
  { name: 'disasm', title: 'Disassembly', load: () => import('./views/disasm.js') },
  { name: 'convert', title: 'Conversions', load: () => import('./views/convert.js') },
  { name: 'strings', title: 'Strings', load: () => import('./views/strings.js') },
  { name: 'certificates', title: 'Certificates', load: () => import('./views/certificates.js') },
  { name: 'yara', title: 'YARA', load: () => import('./views/yara.js') },
  { name: 'call', title: 'Call', load: () => import('./views/call.js'), withoutFile: true },
];

function renderNav(current) {
  const nav = document.getElementById('nav');
  nav.replaceChildren(...VIEWS.map((view) => h('a', {
    href: urlFor(view.name),
    'data-view': view.name,
    hidden: Boolean(view.present) && view.name !== current,
    'aria-current': view.name === current ? 'page' : null,
    onclick: (event) => {
      if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
      event.preventDefault();
      navigate(view.name);
    },
  }, view.title)));
}

// Shows the links of the views that the opened file has (a file's view
// stays shown while it is the current one).
function showPresentViews(ticket) {
  for (const view of VIEWS.filter((v) => v.present)) {
    view.present().then((shown) => {
      const link = document.querySelector(`#nav a[data-view="${view.name}"]`);
      if (ticket === renderCount && link && shown) link.hidden = false;
    }, () => {});
  }
}

function renderFileLine() {
  const opened = openedFile();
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
      const reason = await openFailureReason(path, error);
      if (ticket !== renderCount) return;
      renderFileLine();
      root.append(errorBox(error));
      if (reason) root.append(h('p', { id: 'open-reason', class: 'note' }, reason));
      root.append(h('p', {}, h('a', { href: urlFor('open', { open: path }) }, 'Back to Open')));
      return;
    }
  }
  if (ticket !== renderCount) return;
  renderFileLine();
  if (openedFile().path) showPresentViews(ticket);
  if (!openedFile().path && view.name !== 'open' && !view.withoutFile) {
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

onNavigate(render);
window.addEventListener('popstate', render);
// A page shown again from the back-forward cache closed its session when it
// was hidden: it opens the file of its URL again.
window.addEventListener('pageshow', (event) => {
  if (!event.persisted) return;
  dropOpenedFile();
  render();
});
render();
