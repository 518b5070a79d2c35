// Functions: where code starts as the file itself records it: the TLS
// callbacks (run before the entry point) and the exception table's runtime
// functions, each start a link to its code in the disassembly.
import { cached } from '../api.js';
import { h, append, numCell, renderInSteps, errorBox } from '../dom.js';
import { flagWords } from '../labels.js';
import { codeLink, hexLink } from '../state.js';

function tlsBlock(reply) {
  const info = reply.tls_info;
  const box = h('div', { id: 'tls-callbacks' }, h('h3', {}, 'TLS callbacks'));
  const callbacks = info?.callbacks ?? [];
  if (!callbacks.length) return append(box, [h('p', { class: 'note' }, info?.callbacks_reason ?? reply.message)]);
  return append(box, [h('table', {},
    h('thead', {}, h('tr', {}, ['#', 'VA', 'RVA', 'Section'].map((t) => h('th', { scope: 'col' }, t)))),
    h('tbody', {}, callbacks.map((c) => h('tr', {},
      numCell(c.callback_index), numCell(c.callback_va_hex),
      numCell(c.section_name === 'Not in any section' ? c.callback_rva_hex : codeLink(c.callback_rva_hex)),
      h('td', {}, c.section_name)))))]);
}

function runtimeFunctionRow(f) {
  return h('tr', {},
    numCell(f.function_index), numCell(codeLink(f.begin_address_rva_hex)), numCell(f.end_address_rva_hex),
    numCell(`${f.end_address_rva_dec - f.begin_address_rva_dec}`), numCell(f.unwind_info_rva_hex),
    h('td', {}, flagWords(f.unwind_flags_desc ?? '')));
}

function exceptionBlock(reply) {
  const info = reply.exception_info;
  const box = h('div', { id: 'runtime-functions' }, h('h3', {}, 'Exception table'));
  const functions = info?.runtime_functions ?? [];
  if (!functions.length) return append(box, [h('p', { class: 'note' }, info?.reason ?? reply.message)]);
  if (info.exception_dir_foa_hex) {
    box.append(h('p', {}, `${info.function_count} functions, table at file offset `,
      h('span', { class: 'mono' }, hexLink(info.exception_dir_foa_hex))));
  }
  const body = h('tbody');
  const more = renderInSteps(body, functions, runtimeFunctionRow);
  return append(box, [h('div', { class: 'scroll-x' }, h('table', {},
    h('thead', {}, h('tr', {}, ['#', 'Start RVA', 'End RVA', 'Size', 'Unwind information', 'Handler']
      .map((t) => h('th', { scope: 'col' }, t)))), body)), more]);
}

// A block that fills in when its reply arrives.
function block(pending, build) {
  const box = h('div', {}, h('p', { class: 'note' }, 'Loading...'));
  pending.then((reply) => box.replaceChildren(build(reply)), (error) => box.replaceChildren(errorBox(error)));
  return box;
}

export async function render(root) {
  root.append(block(cached('TLS'), tlsBlock), block(cached('ExceptionTable'), exceptionBlock));
}
