// Exports: the export address table with a filter; forwarders marked; each
// function's RVA goes to its code in the disassembly.
import { call } from '../api.js';
import { h, numCell, renderInSteps } from '../dom.js';
import { codeLink, hexLink } from '../state.js';

function row(f) {
  const forwarder = f.status === 'Forwarding function';
  return h('tr', {},
    numCell(f.export_ordinal), h('td', { class: 'mono' }, f.has_named ? f.function_name : ''),
    numCell(forwarder ? f.function_rva_hex : codeLink(f.function_rva_hex)), numCell(forwarder ? f.function_foa_hex : hexLink(f.function_foa_hex)),
    h('td', {}, f.section_name),
    h('td', {}, forwarder ? [h('span', { class: 'tag' }, 'forwarder'), ' \u2192 ', h('span', { class: 'mono' }, f.forward_target)] : f.status));
}

export async function render(root) {
  const reply = await call('Export');
  const info = reply.export_info;
  const functions = info?.export_functions ?? [];
  const filter = h('input', { id: 'export-filter', type: 'search', class: 'wide', placeholder: 'Filter by name, ordinal or forwarder',
    'aria-label': 'Filter exports' });
  const holder = h('div', { id: 'export-table', class: 'scroll-x' });

  function show() {
    const text = filter.value.trim().toLowerCase();
    const shown = functions.filter((f) => !text || String(f.function_name).toLowerCase().includes(text)
      || String(f.export_ordinal) === text || String(f.forward_target).toLowerCase().includes(text));
    const body = h('tbody');
    const more = renderInSteps(body, shown, row);
    holder.replaceChildren(h('table', {},
      h('thead', {}, h('tr', {}, ['Ordinal', 'Name', 'RVA', 'File offset', 'Section', 'Status'].map((t) => h('th', { scope: 'col' }, t)))),
      body), more);
  }

  filter.addEventListener('input', show);
  root.append(h('p', { class: 'message' }, reply.message));
  if (info?.export_table_global) root.append(h('p', {}, 'Module ', h('span', { class: 'mono' }, info.export_table_global.module_name)));
  if (info?.reason) root.append(h('p', { class: 'note' }, info.reason));
  root.append(h('div', { class: 'row' }, filter), holder);
  show();
}
