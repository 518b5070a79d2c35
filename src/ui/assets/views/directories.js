// Data directories: every slot of the optional header's table.
import { cached } from '../api.js';
import { h, table, numCell } from '../dom.js';
import { hexLink } from '../state.js';

export async function render(root) {
  const reply = await cached('OptionalDataDirectory');
  const rows = reply.optional_data_directory_info.data_directories.map((d) => [
    d.directory_index,
    h('td', { title: d.description }, d.standard_name),
    numCell(d.virtual_address_rva_hex), numCell(d.virtual_address_va_hex),
    numCell(d.is_valid && d.file_offset_foa_dec > 0 ? hexLink(d.file_offset_foa_hex) : d.file_offset_foa_hex),
    numCell(d.size_hex),
    h('td', { title: d.is_valid_desc }, d.is_valid ? 'in use' : 'empty'),
  ]);
  root.append(h('p', { class: 'message' }, reply.message),
    table(['#', 'Directory', 'RVA', 'VA', 'File offset', 'Size', 'State'], rows, { id: 'directory-table' }));
}
