// Strings: the ASCII and UTF-16 runs of the file, with a minimum length and
// a filter; each file offset links to the hex view.
import { call } from '../api.js';
import { h, numCell, renderInSteps } from '../dom.js';
import { hexLink, navigate } from '../state.js';

const DEFAULT_MIN_LENGTH = 5;

function row(s) {
  return h('tr', {},
    numCell(hexLink(s.foa_hex)), h('td', {}, s.section_name), h('td', {}, s.encoding), numCell(String(s.length)),
    h('td', { class: 'mono' }, s.text));
}

export async function render(root, params) {
  const minLength = params.get('min') || String(DEFAULT_MIN_LENGTH);
  const reply = await call('Strings', [minLength]);
  const info = reply.strings_info ?? {};
  const strings = info.strings ?? [];

  const length = h('input', { id: 'strings-min', type: 'number', min: 3, max: 1024, value: minLength,
    'aria-label': 'Minimum length' });
  length.addEventListener('change', () => navigate('strings', { min: length.value }));
  const filter = h('input', { id: 'strings-filter', type: 'search', class: 'wide', placeholder: 'Filter by text',
    'aria-label': 'Filter strings' });
  const holder = h('div', { id: 'string-table', class: 'scroll-x' });

  function show() {
    const text = filter.value.toLowerCase();
    const shown = text ? strings.filter((s) => s.text.toLowerCase().includes(text)) : strings;
    const body = h('tbody');
    const more = renderInSteps(body, shown, row);
    holder.replaceChildren(h('table', {},
      h('thead', {}, h('tr', {}, ['File offset', 'Section', 'Encoding', 'Length', 'Text'].map((t) => h('th', { scope: 'col' }, t)))),
      body), more);
  }

  filter.addEventListener('input', show);
  root.append(h('p', { class: 'message' }, reply.message),
    h('p', {}, `${info.string_count ?? 0} strings (${info.ascii_count ?? 0} ASCII, ${info.utf16_count ?? 0} UTF-16) `
      + `of at least ${info.min_length ?? minLength} characters`),
    h('div', { class: 'row' }, h('label', {}, 'Minimum length ', length), filter), holder);
  show();
}
