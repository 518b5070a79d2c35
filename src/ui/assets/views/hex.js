// Hex: a virtualised hex + ASCII view over HexASCII pages of 4 KiB, "go to"
// by file offset, RVA or VA (through the server's conversions), and the
// signature and string searches with their hits.
import { call } from '../api.js';
import { h, hex, parseNumber, errorBox, replace } from '../dom.js';
import { navigate, openedFile } from '../state.js';
import { convertToOffset, stepsList } from './convert.js';

const LINE_BYTES = 16;
const PAGE_BYTES = 4096;
const ROW_PX = 20;
const MAX_SPACER_PX = 8_000_000;  // browsers cap an element's height; larger files scroll scaled
const SPARE_LINES = 8;            // drawn above and below the visible ones

export async function render(root, params) {
  const fileSize = openedFile().reply.file_size;
  const totalLines = Math.ceil(fileSize / LINE_BYTES);
  const pages = new Map();  // page index -> Promise of Map(line offset -> line)
  let target = { start: -1, length: 0 };

  const spacer = h('div', { style: `height:${Math.min(totalLines * ROW_PX, MAX_SPACER_PX)}px` });
  const view = h('div', { id: 'hex-view', class: 'hex', tabindex: 0, role: 'region', 'aria-label': 'Hex dump' }, spacer);
  const fullHeight = totalLines * ROW_PX;
  // Scroll position to line: 1 unless the file is taller than the spacer.
  const scale = () => Math.max(1, (fullHeight - view.clientHeight) / Math.max(1, spacer.offsetHeight - view.clientHeight));
  const lineAt = (scrollTop) => (scrollTop * scale()) / ROW_PX;
  const topOf = (line) => view.scrollTop + (line * ROW_PX - view.scrollTop * scale());

  function page(index) {
    if (!pages.has(index)) {
      const start = index * PAGE_BYTES;
      const pending = call('HexASCII', [String(start), String(Math.min(PAGE_BYTES, fileSize - start))])
        .then((reply) => new Map(reply.hex_ascii_info.hex_ascii_data.map((line) => [line.line_offset_dec, line])));
      pending.catch(() => pages.delete(index));
      pages.set(index, pending);
    }
    return pages.get(index);
  }

  function lineNode(offset, line) {
    const node = h('div', { class: 'hex-line', style: `top:${topOf(offset / LINE_BYTES)}px` },
      h('span', { class: 'off' }, hex(offset)));
    if (!line) {
      node.append(' ...');
      return node;
    }
    line.hex_array.forEach((byte, i) => {
      const at = offset + i;
      const inTarget = at >= target.start && at < target.start + target.length;
      node.append(h('span', { class: inTarget ? 'b target' : 'b', 'data-off': at }, byte), i + 1 < line.hex_array.length ? ' ' : '');
    });
    node.append(h('span', { class: 'ascii' }, line.ascii_str));
    return node;
  }

  let drawn = null;
  function draw() {
    const first = Math.max(0, Math.floor(lineAt(view.scrollTop)) - SPARE_LINES);
    const last = Math.min(totalLines, first + Math.ceil(view.clientHeight / ROW_PX) + 2 * SPARE_LINES);
    const nodes = [];
    const missing = new Set();
    drawn = { first, last };
    for (let line = first; line < last; line++) {
      const offset = line * LINE_BYTES;
      const index = Math.floor(offset / PAGE_BYTES);
      const loaded = pages.get(index)?.settled;
      if (!loaded) missing.add(index);
      nodes.push(lineNode(offset, loaded?.get(offset)));
    }
    view.replaceChildren(spacer, ...nodes);
    for (const index of missing) {
      page(index).then((lines) => {
        pages.get(index).settled = lines;
        const { first: f, last: l } = drawn;
        if (index * PAGE_BYTES < l * LINE_BYTES && (index + 1) * PAGE_BYTES > f * LINE_BYTES) draw();
      }, (error) => status.replaceChildren(errorBox(error)));
    }
  }

  function goTo(offset, length = 1) {
    target = { start: offset, length };
    const line = Math.floor(offset / LINE_BYTES);
    view.scrollTop = Math.max(0, (line - 2) * ROW_PX) / scale();
    draw();
    navigate('hex', { offset: hex(offset) }, true);
  }

  // Go to.
  const kind = h('select', { id: 'goto-kind', 'aria-label': 'Address kind' },
    ['FOA', 'RVA', 'VA'].map((k) => h('option', { value: k }, k)));
  const address = h('input', { id: 'goto-address', type: 'text', placeholder: '0x400', 'aria-label': 'Address', class: 'mono' });
  const status = h('div', { id: 'goto-outcome', 'aria-live': 'polite' });
  async function go(event) {
    event.preventDefault();
    status.replaceChildren();
    try {
      const { offset, reply } = await convertToOffset(kind.value, address.value, fileSize);
      if (reply) status.append(stepsList(reply));
      goTo(offset);
    } catch (error) {
      status.append(errorBox(error));
    }
  }

  // Searches.
  const searchKind = h('select', { id: 'search-kind', 'aria-label': 'Search kind' },
    h('option', { value: 'SearchSignature' }, 'Signature'), h('option', { value: 'SearchString' }, 'String'));
  const searchText = h('input', { id: 'search-text', type: 'text', placeholder: '4D 5A ?? 00 or text', 'aria-label': 'Search for', class: 'mono' });
  const searchStart = h('input', { id: 'search-start', type: 'text', value: '0x0', size: 10, 'aria-label': 'Start offset', class: 'mono' });
  const searchLength = h('input', { id: 'search-length', type: 'text', value: hex(fileSize), size: 10, 'aria-label': 'Length', class: 'mono' });
  const hits = h('div', { id: 'search-hits', class: 'hits', 'aria-live': 'polite' });
  async function search(event) {
    event.preventDefault();
    hits.replaceChildren(h('p', { class: 'note' }, 'Searching...'));
    try {
      const reply = await call(searchKind.value, [searchStart.value.trim(), searchLength.value.trim(), searchText.value]);
      const info = reply.signature_search_info ?? reply.string_search_info;
      const length = info.signature_config?.signature_len_bytes ?? info.search_config?.target_string_len_bytes ?? 1;
      const found = info.match_result.matches ?? info.match_result.match_details ?? [];
      replace(hits, [h('p', {}, reply.message),
        info.search_range?.warning || info.actual_search_range?.warning ? h('p', { class: 'note' }, info.search_range?.warning ?? info.actual_search_range.warning) : null,
        ...found.map((m) => {
          const offset = m.offset_dec ?? m.match_foa_dec;
          return h('button', { type: 'button', onclick: () => goTo(offset, length) },
            hex(offset), m.first_16_bytes_hex ? `  ${m.first_16_bytes_hex}` : `  VA ${m.match_va_hex}`);
        })]);
    } catch (error) {
      hits.replaceChildren(errorBox(error));
    }
  }

  root.append(
    h('form', { class: 'row', onsubmit: go }, h('label', { for: 'goto-address' }, 'Go to'), kind, address, h('button', { type: 'submit' }, 'Go')),
    status,
    h('div', { class: 'split' },
      view,
      h('div', {},
        h('form', { onsubmit: search },
          h('div', { class: 'row' }, searchKind, searchText),
          h('div', { class: 'row' }, 'from', searchStart, 'length', searchLength, h('button', { type: 'submit' }, 'Search'))),
        hits)));

  view.addEventListener('scroll', () => requestAnimationFrame(draw));
  const start = parseNumber(params.get('offset') ?? '');
  if (start !== null && start < BigInt(fileSize)) {
    goTo(Number(start));
    address.value = hex(start);
  } else {
    draw();
  }
}
