// Relocations: the list of blocks; a block's entries are loaded (FixReloc of
// its page RVA) when it is opened.
import { call } from '../api.js';
import { h, table, numCell, errorBox, renderInSteps } from '../dom.js';
import { hexLink } from '../state.js';

function entriesTable(reply) {
  const blocks = reply.fix_reloc_filtered_info?.matched_reloc_blocks ?? [];
  const entries = blocks.flatMap((b) => b.reloc_entries_in_block);
  const body = h('tbody');
  const more = renderInSteps(body, entries, (e) => h('tr', {},
    numCell(e.entry_index_in_block), h('td', {}, e.entry_type_desc), numCell(e.entry_full_rva_hex),
    numCell(hexLink(e.entry_foa_hex)), numCell(e.entry_raw_va_hex), numCell(e.relocated_va_hex)));
  return h('div', { class: 'scroll-x' }, h('table', {},
    h('thead', {}, h('tr', {}, ['#', 'Type', 'RVA', 'File offset', 'Value', 'After rebase'].map((t) => h('th', { scope: 'col' }, t)))),
    body), more);
}

function blockItem(block) {
  const holder = h('div');
  const details = h('details', { class: 'reloc-block' },
    h('summary', {}, h('span', { class: 'mono' }, block.block_start_rva_hex),
      ` - ${block.reloc_entry_count} entries, block at file offset ${block.block_foa_hex}`),
    holder);
  details.addEventListener('toggle', async () => {
    if (!details.open || holder.childElementCount) return;
    holder.append(h('p', { class: 'note' }, 'Loading...'));
    try {
      const reply = await call('FixReloc', [block.block_start_rva_hex]);
      holder.replaceChildren(entriesTable(reply));
    } catch (error) {
      holder.replaceChildren(errorBox(error));
    }
  });
  return details;
}

export async function render(root) {
  const reply = await call('FixRelocPage');
  const info = reply.fix_reloc_info;
  root.append(h('p', { class: 'message' }, reply.message));
  if (info?.reason) root.append(h('p', { class: 'note' }, info.reason));
  if (info?.reloc_global_info) {
    const g = info.reloc_global_info;
    root.append(table(['Image base', 'Simulated base', 'Directory RVA', 'Directory offset', 'Size', 'Blocks'],
      [[numCell(g.original_image_base_hex), numCell(g.simulated_new_base_hex), numCell(g.reloc_dir_rva_hex),
        numCell(hexLink(g.reloc_dir_foa_hex)), numCell(g.reloc_dir_size_hex), numCell(info.reloc_block_count)]]));
  }
  const list = h('div', { id: 'reloc-blocks' });
  root.append(list, renderInSteps(list, info?.reloc_blocks ?? [], blockItem, 200));
}
