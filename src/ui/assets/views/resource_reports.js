// The decoded resources under the Resources view's tree: icons drawn, the
// version information as a table, the manifest's fields and text, the
// string tables, and each resource's size, entropy, SHA-256 and detected
// type (a warning badge on an executable or an archive) with a link to Hex.
import { call } from '../api.js';
import { h, table, numCell, renderInSteps } from '../dom.js';
import { resourceTypeName, languageName, bytesText } from '../labels.js';
import { hexLink } from '../state.js';

// Detected categories that droppers hide their payload as.
const WARNED = new Set(['executable', 'archive']);

const idOf = (leaf) => leaf.resource_name ?? leaf.resource_id_dec;

function section(id, title, ...children) {
  return h('section', { id, class: 'resource-report' }, h('h3', {}, title), ...children);
}

function icons(info) {
  const groups = (info?.groups ?? []).filter((g) => g.rebuilt);
  if (!groups.length) return null;
  return section('resource-icons', 'Icons', h('div', { class: 'icon-groups' }, groups.map((g) => h('figure', {},
    h('img', { src: `data:image/x-icon;base64,${g.ico_base64}`, alt: `icon group ${idOf(g)}` }),
    h('figcaption', {}, `${idOf(g)}: `, g.images.map((i) => `${i.width}×${i.height}`).join(', '))))));
}

function versions(info) {
  const resources = info?.resources ?? [];
  if (!resources.length) return null;
  return section('resource-version', 'Version information', resources.map((r) => {
    const fixed = r.fixed_file_info;
    const rows = fixed ? [['File version', fixed.file_version, ''], ['Product version', fixed.product_version, ''],
      ['File type', fixed.file_type_desc, '']] : [];
    for (const t of r.string_tables ?? []) {
      for (const s of t.strings) rows.push([s.key, s.value, t.language_id_desc ?? t.table_key]);
    }
    return table(['Key', 'Value', 'Table'], rows, { class: 'version-table' });
  }));
}

const MANIFEST_FIELDS = ['requested_execution_level', 'ui_access', 'dpi_aware', 'dpi_awareness', 'long_path_aware'];

// In the manifest's text: the elements marked whole (any namespace prefix),
// and the attributes marked in requestedExecutionLevel.
const MARKED_ELEMENTS = ['dpiAware', 'dpiAwareness', 'longPathAware', 'supportedOS', 'dependentAssembly'];
const LEVEL_ATTRIBUTES = /\b(level|uiAccess)\s*=\s*("[^"]*"|'[^']*')/g;
const openTag = (name) => new RegExp(`<(?:[\\w.-]+:)?${name}(?=[\\s/>])[^>]*>`, 'g');

// Where each element called `name` lies: from its start tag to its end tag
// (the start tag alone when it has none).
function elementRanges(text, name) {
  const ranges = [];
  const open = openTag(name);
  const close = new RegExp(`</(?:[\\w.-]+:)?${name}\\s*>`, 'g');
  let closes = true;  // false once no end tag follows: none follows a later start either
  for (let found = open.exec(text); found; found = open.exec(text)) {
    let end = open.lastIndex;
    if (closes && !found[0].endsWith('/>')) {
      close.lastIndex = end;
      closes = close.exec(text) !== null;
      if (closes) end = close.lastIndex;
    }
    ranges.push({ start: found.index, end, field: name });
    open.lastIndex = end;
  }
  return ranges;
}

function levelRanges(text) {
  const ranges = [];
  const tags = openTag('requestedExecutionLevel');
  for (let tag = tags.exec(text); tag; tag = tags.exec(text)) {
    for (const attribute of tag[0].matchAll(LEVEL_ATTRIBUTES)) {
      const start = tag.index + attribute.index;
      ranges.push({ start, end: start + attribute[0].length, field: attribute[1] });
    }
  }
  return ranges;
}

// The manifest's text as text nodes, with the fields above in <mark>: the
// text is the file's, so no part of it is ever read as HTML.
function markedManifest(text) {
  const ranges = [...levelRanges(text), ...MARKED_ELEMENTS.flatMap((name) => elementRanges(text, name))]
    .sort((a, b) => a.start - b.start);
  const nodes = [];
  let at = 0;
  for (const range of ranges) {
    if (range.start < at) continue;  // inside one marked already
    nodes.push(document.createTextNode(text.slice(at, range.start)),
      h('mark', { class: 'manifest-field', 'data-field': range.field }, text.slice(range.start, range.end)));
    at = range.end;
  }
  nodes.push(document.createTextNode(text.slice(at)));
  return nodes;
}

function manifests(info) {
  const resources = info?.resources ?? [];
  if (!resources.length) return null;
  return section('resource-manifest', 'Manifest', resources.map((m) => h('div', {},
    table(['Field', 'Value'], MANIFEST_FIELDS.filter((k) => m[k] !== undefined && m[k] !== null)
      .map((k) => [k, h('mark', {}, String(m[k]))])
      .concat((m.supported_os ?? []).map((os) => ['supported OS', os.name]))),
    m.error ? h('p', { class: 'note' }, m.error) : null,
    h('pre', { class: 'manifest-text' }, markedManifest(m.text ?? '')))));
}

function strings(info) {
  const blocks = info?.blocks ?? [];
  if (!blocks.length) return null;
  const rows = blocks.flatMap((b) => b.strings.map((s) => [numCell(s.string_id_dec), languageName(b.language_id_dec), s.text]));
  const list = h('tbody', {});
  const more = renderInSteps(list, rows, (cells) => h('tr', {}, cells.map((c) => (c instanceof Node ? c : h('td', {}, c)))));
  return section('resource-strings', 'String tables', h('div', { class: 'scroll-x' }, h('table', {},
    h('thead', {}, h('tr', {}, ['ID', 'Language', 'Text'].map((t) => h('th', { scope: 'col' }, t)))), list)), more);
}

function data(info) {
  const resources = info?.resources ?? [];
  if (!resources.length) return null;
  const list = h('tbody', {});
  const more = renderInSteps(list, resources, (r) => h('tr', { class: WARNED.has(r.detected_category) ? 'warned' : null },
    h('td', {}, r.resource_type ?? resourceTypeName(r.resource_type_id_dec)), h('td', {}, String(idOf(r))),
    h('td', {}, languageName(r.language_id_dec)), numCell(bytesText(r.data_size_dec)[0]),
    numCell(r.entropy === undefined ? '' : r.entropy.toFixed(3)), h('td', { class: 'mono' }, r.sha256 ?? r.warning),
    h('td', {}, r.detected_type ?? '', WARNED.has(r.detected_category)
      ? h('span', { class: 'badge warning', title: 'a resource holding an executable or an archive' }, r.detected_category) : null),
    h('td', { class: 'mono' }, hexLink(r.data_foa_hex))));
  return section('resource-data', 'Resource data', h('div', { class: 'scroll-x' }, h('table', {},
    h('thead', {}, h('tr', {}, ['Type', 'Name', 'Language', 'Size', 'Entropy', 'SHA-256', 'Detected', 'Data']
      .map((t) => h('th', { scope: 'col' }, t)))), list)), more);
}

// Each report that fails is left out: the tree above still shows the resources.
export async function renderDecoded(root) {
  const names = ['Icons', 'VersionInfo', 'Manifest', 'StringTable', 'ResourceData'];
  const replies = await Promise.allSettled(names.map((name) => call(name)));
  const [icon, version, manifest, table_, leaves] = replies.map((r) => (r.status === 'fulfilled' ? r.value : {}));
  root.append(...[icons(icon.icons_info), versions(version.version_info), manifests(manifest.manifest_info),
    strings(table_.string_table_info), data(leaves.resource_data_info)].filter(Boolean));
}
