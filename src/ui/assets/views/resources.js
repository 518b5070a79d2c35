// Resources: the resource directory tree down to the data entries.
import { call } from '../api.js';
import { h, fieldsTable } from '../dom.js';
import { resourceTypeName, languageName, bytesText } from '../labels.js';
import { hexLink } from '../state.js';

// Directories with at most this many entries start opened.
const OPEN_UP_TO = 20;

// A type by its name, a language by its name, a name or ID as it is; the
// number in the hint.
function entryLabel(entry, level) {
  if (entry.entry_name !== undefined) return String(entry.entry_name);
  const id = entry.entry_id_dec;
  if (id === undefined) return String(entry.entry_type);
  if (level === 1) return h('span', { title: `type ${id}` }, resourceTypeName(id));
  if (level === 3) return h('span', { title: `language ${entry.entry_id_hex}` }, languageName(id));
  return `ID ${id}`;
}

function directoryNode(directory) {
  const level = directory.level;
  return h('ul', { class: 'tree' }, (directory.entries ?? []).map((entry) => {
    if (entry.child_directory) {
      return h('li', {}, h('details', { open: entry.child_directory.total_entry_count <= OPEN_UP_TO },
        h('summary', {}, entryLabel(entry, level), h('span', { class: 'note' }, ` (${entry.child_directory.total_entry_count} entries)`)),
        directoryNode(entry.child_directory)));
    }
    if (entry.data_foa_hex !== undefined) {
      const [size, scaled] = bytesText(entry.data_size_dec);
      return h('li', { class: 'resource-data' }, entryLabel(entry, level), ': data at ',
        h('span', { class: 'mono' }, hexLink(entry.data_foa_hex)), ', ', h('span', { title: scaled }, size),
        entry.code_page_dec ? `, code page ${entry.code_page_dec}` : '');
    }
    return h('li', {}, entryLabel(entry, level), ': ', fieldsTable(entry));
  }));
}

export async function render(root) {
  const reply = await call('Resource');
  const info = reply.resource_info;
  root.append(h('p', { class: 'message' }, reply.message));
  if (info?.reason) root.append(h('p', { class: 'note' }, info.reason));
  if (info?.root_resource_directory) root.append(h('div', { id: 'resource-tree' }, directoryNode(info.root_resource_directory)));
}
