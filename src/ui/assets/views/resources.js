// Resources: the resource directory tree down to the data entries.
import { call } from '../api.js';
import { h, fieldsTable } from '../dom.js';
import { hexLink } from '../state.js';

// Directories with at most this many entries start opened.
const OPEN_UP_TO = 20;

function entryLabel(entry) {
  if (entry.entry_name !== undefined) return String(entry.entry_name);
  return `${entry.entry_id_desc ?? entry.entry_type} ${entry.entry_id_dec ?? ''}`.trim();
}

function directoryNode(directory) {
  return h('ul', { class: 'tree' }, (directory.entries ?? []).map((entry) => {
    if (entry.child_directory) {
      return h('li', {}, h('details', { open: entry.child_directory.total_entry_count <= OPEN_UP_TO },
        h('summary', {}, entryLabel(entry), h('span', { class: 'note' }, ` (${entry.child_directory.total_entry_count} entries)`)),
        directoryNode(entry.child_directory)));
    }
    if (entry.data_foa_hex !== undefined) {
      return h('li', {}, entryLabel(entry), ': data at ', h('span', { class: 'mono' }, hexLink(entry.data_foa_hex)),
        `, ${entry.data_size_dec} bytes, code page ${entry.code_page_dec}`);
    }
    return h('li', {}, entryLabel(entry), ': ', fieldsTable(entry));
  }));
}

export async function render(root) {
  const reply = await call('Resource');
  const info = reply.resource_info;
  root.append(h('p', { class: 'message' }, reply.message));
  if (info?.reason) root.append(h('p', { class: 'note' }, info.reason));
  if (info?.root_resource_directory) root.append(h('div', { id: 'resource-tree' }, directoryNode(info.root_resource_directory)));
}
