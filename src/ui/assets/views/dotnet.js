// .NET: the assembly's identity and references (DotNet), a filterable tree
// of namespaces -> types -> fields and methods with their signatures
// (DotNetTypes, fetched a page at a time), the P/Invoke entries
// (DotNetReferences), the user strings linked to their bytes in Hex
// (DotNetStrings) and the manifest resources (DotNetResources).
import { call, cached } from '../api.js';
import { h, table, numCell, errorBox, renderInSteps } from '../dom.js';
import { bytesText, flagWords } from '../labels.js';
import { hexLink } from '../state.js';

// Rows asked for at once: a huge assembly is never fetched whole.
const TYPE_PAGE = 200;
const LIST_PAGE = 500;
// Namespaces start opened when the tree shows at most this many.
const OPEN_UP_TO = 8;
// The "_hex" text of an offset that no section holds.
const NO_OFFSET = '0xffffffffffffffff';

function section(id, title, ...children) {
  return h('section', { id, class: 'dotnet-part' }, h('h3', {}, title), ...children);
}

function kvTable(id, rows) {
  return h('div', { class: 'scroll-x' }, h('table', { class: 'kv', id }, h('tbody', {},
    rows.map(([key, label, value]) => h('tr', { 'data-key': key }, h('th', { scope: 'row' }, label),
      h('td', { class: 'mono wrap-any' }, value))))));
}

function identity(info) {
  const assembly = info.assembly ?? {};
  const rows = assembly.present
    ? [['name', 'Name', assembly.name], ['version', 'Version', assembly.version],
      ['culture', 'Culture', assembly.culture || 'neutral'],
      ['public_key_token', 'Public key token', assembly.public_key_token || 'none (not strong-named)']]
    : [['name', 'Assembly', 'no Assembly row (a module of another assembly)']];
  rows.push(['mvid', 'MVID', info.module?.mvid || 'none'],
    ['typeref_hash', 'TypeRef hash', info.hashes?.typeref_hash || 'none (no TypeRef rows)'],
    ['typelib_guid', 'Type library GUID', info.hashes?.typelib_guid || 'none'],
    ['runtime', 'Metadata version', info.metadata_root?.version ?? ''],
    ['clr_flags', 'CLR flags', flagWords(info.clr_header.flags_desc)]);
  return section('dotnet-identity', 'Assembly', kvTable('dotnet-identity-table', rows));
}

function assemblyRefs(info) {
  const refs = info.assembly_refs ?? [];
  return section('dotnet-assembly-refs', `Referenced assemblies (${refs.length})`, refs.length
    ? table(['Name', 'Version', 'Culture', 'Public key token'], refs.map((r) => [r.name, numCell(r.version),
      r.culture || 'neutral', h('td', { class: 'mono' }, r.public_key_token || 'none')]))
    : h('p', { class: 'note' }, 'No AssemblyRef rows'));
}

// Fetches a paged list a page at a time: `fetchPage(start)` resolves to
// { items, total } of at most `page` items; a button asks for the next page.
function pagedList(page, fetchPage, onItems) {
  const state = { loaded: 0, total: null };
  const more = h('button', { type: 'button', class: 'more' });
  const status = h('div', {});
  async function next() {
    more.disabled = true;
    try {
      const { items, total } = await fetchPage(state.loaded);
      state.loaded += items.length;
      // A page that brings nothing ends the list, whatever its total says.
      state.total = items.length ? total : state.loaded;
      onItems(items);
    } catch (error) {
      status.replaceChildren(errorBox(error));
    }
    const left = (state.total ?? 0) - state.loaded;
    more.hidden = left <= 0;
    more.textContent = `Load ${Math.min(left, page)} more of ${left}`;
    more.disabled = false;
  }
  more.addEventListener('click', next);
  return { more, status, next, state };
}

function typeRows(start) {
  return call('DotNetTypes', [String(start), String(TYPE_PAGE)]).then((reply) => ({
    items: reply.dotnet_types.types ?? [], total: reply.dotnet_types.type_count ?? 0,
  }));
}

// The namespace a type is shown under: its own, or its outermost enclosing type's.
function namespaceOf(type, byToken) {
  let outer = type;
  for (let depth = 0; outer.enclosing_token_dec && depth < 64; depth++) {
    const enclosing = byToken.get(outer.enclosing_token_dec);
    if (!enclosing) break;
    outer = enclosing;
  }
  if (!outer.enclosing_token_dec) return outer.namespace;
  // The enclosing type is on a page not fetched yet: its full name says.
  const top = type.full_name.split('/')[0];
  return top.includes('.') ? top.slice(0, top.lastIndexOf('.')) : '';
}

function methodItem(method) {
  const body = method.body_offset_hex !== NO_OFFSET && method.body !== 'none'
    ? h('span', { class: 'note' }, ' - ', hexLink(method.body_offset_hex, `${method.body} IL body`),
      `, ${method.code_size} bytes`)
    : h('span', { class: 'note' }, ` - ${method.body === 'none' ? 'no body' : `body ${method.body}`}`);
  return h('li', { class: 'dotnet-method', 'data-token': method.token_hex, title: flagWords(method.flags_desc) },
    h('code', { class: 'signature' }, method.signature), h('span', { class: 'note' }, ` ${method.token_hex}`), body);
}

function fieldItem(field) {
  return h('li', { class: 'dotnet-field', 'data-token': field.token_hex, title: flagWords(field.flags_desc) },
    h('code', {}, `${field.type} ${field.name}`), h('span', { class: 'note' }, ` field ${field.token_hex}`));
}

function typesPart() {
  const types = [];
  const byToken = new Map();
  const filter = h('input', { id: 'dotnet-filter', type: 'search', class: 'wide',
    placeholder: 'Filter namespaces, types and methods', 'aria-label': 'Filter types and methods' });
  const tree = h('div', { id: 'dotnet-tree' });
  const count = h('span', { id: 'dotnet-type-count', class: 'note', 'aria-live': 'polite' });

  function show() {
    const needle = filter.value.trim().toLowerCase();
    const has = (text) => String(text).toLowerCase().includes(needle);
    const spaces = new Map();
    for (const type of types) {
      const whole = needle === '' || has(type.full_name);
      const methods = whole ? type.methods : type.methods.filter((m) => has(m.signature));
      const fields = whole ? type.fields : type.fields.filter((f) => has(f.name));
      if (!whole && !methods.length && !fields.length) continue;
      const space = namespaceOf(type, byToken);
      if (!spaces.has(space)) spaces.set(space, []);
      spaces.get(space).push({ type, methods, fields, space });
    }
    tree.replaceChildren(...[...spaces].map(([space, shown]) => h('details',
      { class: 'dotnet-namespace', 'data-namespace': space, open: needle !== '' || spaces.size <= OPEN_UP_TO },
      h('summary', {}, h('span', { class: 'mono' }, space || '(no namespace)'),
        h('span', { class: 'note' }, ` (${shown.length} types)`)),
      h('ul', { class: 'tree' }, shown.map(typeNode)))));
    count.textContent = `${state.loaded} of ${state.total} types loaded` + (needle ? `; ${[...spaces.values()]
      .reduce((n, list) => n + list.length, 0)} matching` : '');
  }

  function typeNode({ type, methods, fields, space }) {
    const name = space && type.full_name.startsWith(`${space}.`) ? type.full_name.slice(space.length + 1) : type.full_name;
    const members = h('ul', { class: 'tree' });
    const details = h('details', { class: 'dotnet-type', 'data-token': type.token_hex, open: filter.value.trim() !== '' },
      h('summary', {}, h('span', { class: 'mono type-name' }, name),
        h('span', { class: 'note' }, ` ${type.token_hex}`, type.extends ? ` : ${type.extends}` : '',
          ` - ${type.method_count} methods, ${type.field_count} fields`)));
    // Member lists are built when a type is first opened.
    const fill = () => {
      if (members.isConnected) return;
      details.append(h('p', { class: 'note' }, flagWords(type.flags_desc)), members);
      details.append(renderInSteps(members, [...fields.map(fieldItem), ...methods.map(methodItem)], (node) => node));
    };
    if (details.open) fill();
    details.addEventListener('toggle', () => details.open && fill());
    return h('li', {}, details);
  }

  const { more, status, next, state } = pagedList(TYPE_PAGE, typeRows, (items) => {
    for (const type of items) {
      types.push(type);
      byToken.set(type.token_dec, type);
    }
    show();
    all.hidden = state.loaded >= state.total;
  });
  more.id = 'dotnet-more-types';
  // Every page in turn, for a filter over the whole assembly.
  const all = h('button', { type: 'button', id: 'dotnet-all-types', hidden: true, onclick: async () => {
    all.disabled = true;
    while (state.total !== null && state.loaded < state.total && !status.hasChildNodes()) await next();
    all.disabled = false;
  } }, 'Load every page');
  filter.addEventListener('input', show);
  const part = section('dotnet-types', 'Types', h('div', { class: 'row' }, filter, count), status, tree,
    h('div', { class: 'row' }, more, all));
  return { part, ready: next() };
}

function pinvokesPart() {
  const list = h('tbody', {});
  const { more, status, next } = pagedList(LIST_PAGE, async (start) => {
    const info = (await call('DotNetReferences', [String(start), String(LIST_PAGE)])).dotnet_references;
    return { items: info.pinvokes ?? [], total: info.pinvoke_count ?? 0 };
  }, (items) => list.append(...items.map((p) => h('tr', { 'data-token': p.token_hex },
    h('td', { class: 'mono' }, p.dll), h('td', { class: 'mono' }, p.function), h('td', { class: 'mono' }, p.member),
    h('td', {}, h('code', {}, p.signature)), h('td', {}, flagWords(p.flags_desc))))));
  const part = section('dotnet-pinvokes', 'P/Invoke (native functions called)', status,
    h('div', { class: 'scroll-x' }, h('table', {}, h('thead', {}, h('tr', {},
      ['DLL', 'Function', 'Method', 'Signature', 'Flags'].map((t) => h('th', { scope: 'col' }, t)))), list)), more);
  return { part, ready: next() };
}

// Bytes of the length before a user string (ECMA-335 II.24.2.4): 1, 2 or 4.
function lengthBytes(size) {
  if (size < 0x80) return 1;
  return size < 0x4000 ? 2 : 4;
}

function stringsPart(heapOffset) {
  const list = h('tbody', {});
  const { more, status, next } = pagedList(LIST_PAGE, async (start) => {
    const info = (await call('DotNetStrings', ['#US', String(start), String(LIST_PAGE)])).dotnet_strings;
    return { items: info.strings ?? [], total: info.string_count ?? 0 };
  }, (items) => list.append(...items.map((s) => {
    // The text starts after its length: the link lands on its first character.
    const at = heapOffset === null ? null : `0x${(heapOffset + s.offset_dec + lengthBytes(s.size)).toString(16)}`;
    return h('tr', { 'data-token': s.token_hex },
      h('td', { class: 'num' }, at ? hexLink(at, s.offset_hex) : s.offset_hex),
      h('td', { class: 'wrap-any' }, s.text), h('td', { class: 'mono' }, (s.loaded_by ?? []).join(', ')));
  })));
  const part = section('dotnet-strings', 'User strings (#US)', status, h('div', { class: 'scroll-x' },
    h('table', {}, h('thead', {}, h('tr', {}, ['Heap offset', 'Text', 'Loaded by']
      .map((t) => h('th', { scope: 'col' }, t)))), list)), more);
  return { part, ready: next() };
}

async function resourcesPart() {
  const info = (await call('DotNetResources')).dotnet_resources;
  const resources = info.resources ?? [];
  if (!resources.length) return section('dotnet-resources', 'Manifest resources', h('p', { class: 'note' }, 'None'));
  return section('dotnet-resources', 'Manifest resources', table(
    ['Name', 'Visibility', 'Where', 'Size', 'Detected', 'SHA-256', 'Data'],
    resources.map((r) => [h('td', { class: 'mono' }, r.name), flagWords(r.flags_desc),
      r.implementation_name ? `${r.implementation}: ${r.implementation_name}` : r.implementation,
      numCell(r.size_dec === undefined ? '' : bytesText(r.size_dec)[0]), r.detected_type ?? r.warning ?? '',
      h('td', { class: 'mono' }, r.sha256 ?? ''), h('td', { class: 'mono' }, r.data_foa_hex ? hexLink(r.data_foa_hex) : '')])));
}

export async function render(root) {
  const reply = await cached('DotNet');
  const info = reply.dotnet_info;
  if (!info?.clr_header) {
    root.append(h('p', { id: 'dotnet-none', class: 'message' }, 'Not a .NET assembly'),
      info?.reason ? h('p', { class: 'note' }, info.reason) : null);
    return;
  }
  const us = (info.metadata_root?.streams ?? []).find((s) => s && s.name === '#US');
  const types = typesPart();
  const pinvokes = pinvokesPart();
  const strings = stringsPart(us ? us.file_offset_dec : null);
  const resources = h('div', {});
  root.append(h('p', { class: 'message' }, reply.message), identity(info), assemblyRefs(info), types.part,
    pinvokes.part, strings.part, resources);
  try {
    resources.replaceWith(await resourcesPart());
  } catch (error) {
    resources.replaceChildren(h('h3', {}, 'Manifest resources'), errorBox(error));
  }
  await Promise.all([types.ready, pinvokes.ready, strings.ready]);
}
