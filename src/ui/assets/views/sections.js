// Sections: the section table, and the layout drawn to scale: the file
// (offsets) beside the image in memory (RVAs), with the headers, each
// section, the gaps between sections in the file and the overlay; entropy
// per section when the server has the Hashes interface.
import { cached } from '../api.js';
import { h, svg, hex, table, numCell } from '../dom.js';
import { hexLink } from '../state.js';

const PALETTE = ['#5b8fd1', '#e0a030', '#5fae6e', '#c46bb0', '#d06050', '#4fb3b3', '#9a8c5a', '#7d7fd8'];
const HEIGHT = 460;
const TOP = 30;
const COLUMN = { file: { x: 20, label: 'File (offsets)' }, memory: { x: 220, label: 'Image (RVAs)' } };
const WIDTH = 110;
const MIN_HEIGHT = 2;  // a tiny stretch still shows

function colorOf(index) {
  return PALETTE[index % PALETTE.length];
}

function span(scale, start, size) {
  const y = TOP + (start / scale) * HEIGHT;
  return { y, height: Math.max(MIN_HEIGHT, (size / scale) * HEIGHT) };
}

function block(column, scale, start, size, attrs) {
  const { y, height } = span(scale, start, size);
  return svg('rect', { x: COLUMN[column].x, y, width: WIDTH, height, ...attrs },
    svg('title', {}, `${attrs['data-label']}: ${hex(start)} + ${hex(size)}`));
}

// The stretches of the file that no header or section covers, up to `end`.
function fileGaps(sections, headersEnd, end) {
  const used = sections.filter((s) => s.raw_data_size_dec > 0)
    .map((s) => [s.raw_data_offset_foa_dec, s.raw_data_offset_foa_dec + s.raw_data_size_dec])
    .sort((a, b) => a[0] - b[0]);
  const gaps = [];
  let at = headersEnd;
  for (const [start, stop] of used) {
    if (start > at) gaps.push([at, start - at]);
    at = Math.max(at, stop);
  }
  if (end > at) gaps.push([at, end - at]);
  return gaps;
}

function layout(sections, fileSize, imageSize, overlay) {
  const rawStarts = sections.filter((s) => s.raw_data_size_dec > 0).map((s) => s.raw_data_offset_foa_dec);
  const headersFile = Math.min(fileSize, ...rawStarts);
  const headersImage = Math.min(imageSize, ...sections.map((s) => s.virtual_address_rva_dec));
  const rawEnd = Math.max(headersFile, ...sections.map((s) => s.raw_data_offset_foa_dec + s.raw_data_size_dec));
  const overlayStart = overlay ? overlay.overlay_offset_dec : Math.min(rawEnd, fileSize);
  const fileScale = Math.max(fileSize, rawEnd, 1);
  const imageScale = Math.max(imageSize, ...sections.map((s) => s.virtual_address_rva_dec + s.virtual_size_dec), 1);

  const picture = svg('svg', {
    id: 'section-layout', viewBox: `0 0 400 ${HEIGHT + TOP + 30}`, width: 400, role: 'img',
    'aria-label': 'Section layout: file offsets beside RVAs, to scale',
  });
  for (const [key, column] of Object.entries(COLUMN)) {
    picture.append(svg('text', { x: column.x, y: 18, 'font-size': 13 }, column.label));
    const end = key === 'file' ? fileScale : imageScale;
    picture.append(svg('text', { x: column.x, y: TOP + HEIGHT + 18, 'font-size': 11 }, `${hex(0)} .. ${hex(end)}`));
  }
  picture.append(
    block('file', fileScale, 0, headersFile, { class: 'headers', fill: '#bbb', 'data-label': 'Headers' }),
    block('memory', imageScale, 0, headersImage, { class: 'headers', fill: '#bbb', 'data-label': 'Headers' }));
  for (const [start, size] of fileGaps(sections, headersFile, Math.min(overlayStart, fileSize))) {
    picture.append(block('file', fileScale, start, size, { class: 'gap', fill: '#f2f2f2', stroke: '#999',
      'stroke-dasharray': '3 2', 'data-label': 'Gap' }));
  }
  if (fileSize > overlayStart) {
    picture.append(block('file', fileScale, overlayStart, fileSize - overlayStart,
      { class: 'overlay', fill: '#333', 'data-label': 'Overlay' }));
  }
  sections.forEach((s, index) => {
    const color = colorOf(index);
    const name = s.section_name;
    const shape = svg('g', { class: 'section-shape', 'data-name': name, fill: color });
    const memory = span(imageScale, s.virtual_address_rva_dec, s.virtual_size_dec);
    if (s.raw_data_size_dec > 0) {
      const file = span(fileScale, s.raw_data_offset_foa_dec, s.raw_data_size_dec);
      shape.append(svg('polygon', {
        points: `${COLUMN.file.x + WIDTH},${file.y} ${COLUMN.memory.x},${memory.y} ${COLUMN.memory.x},${memory.y + memory.height} ${COLUMN.file.x + WIDTH},${file.y + file.height}`,
        'fill-opacity': 0.18,
      }));
      shape.append(block('file', fileScale, s.raw_data_offset_foa_dec, s.raw_data_size_dec, { 'data-label': name }));
    }
    shape.append(block('memory', imageScale, s.virtual_address_rva_dec, s.virtual_size_dec, { 'data-label': name }));
    if (memory.height >= 12) {
      shape.append(svg('text', { x: COLUMN.memory.x + WIDTH + 6, y: memory.y + 12, 'font-size': 12, fill: '#222' }, name));
    }
    picture.append(shape);
  });
  return picture;
}

export async function render(root) {
  const [reply, basic, hashes] = await Promise.all([
    cached('Section'), cached('FileBasicInfo'), cached('Hashes', [], true).catch(() => null)]);
  const sections = reply.section_info.sections;
  const entropy = new Map((hashes?.hashes_info?.sections ?? []).map((s) => [s.section_index, s.entropy]));
  const fileSize = basic.file_basic_info.file_size_bytes;
  const imageSize = basic.optional_header_info.image_size_dec;
  const overlay = hashes?.hashes_info?.overlay?.overlay_offset_dec !== undefined ? hashes.hashes_info.overlay : null;

  const headings = ['#', 'Name', 'RVA', 'Virtual size', 'File offset', 'Raw size', 'Characteristics'];
  if (entropy.size) headings.push('Entropy');
  const rows = sections.map((s) => {
    const cells = [
      s.section_index,
      h('td', {}, h('span', { class: 'swatch', style: `background:${colorOf(s.section_index - 1)}` }), s.section_name),
      numCell(s.virtual_address_rva_hex), numCell(s.virtual_size_hex),
      numCell(hexLink(s.raw_data_offset_foa_hex)), numCell(s.raw_data_size_hex),
      h('td', { class: 'wrap' }, s.characteristics_desc),
    ];
    if (entropy.size) {
      const value = entropy.get(s.section_index) ?? 0;
      cells.push(h('td', { class: 'num', title: `${value} bits per byte` },
        h('span', { class: 'bar-cell', style: `width:${(value / 8) * 80}px` }), ` ${value.toFixed(2)}`));
    }
    return cells;
  });
  root.append(
    h('p', { class: 'message' }, reply.message),
    h('div', { class: 'layout' }, table(headings, rows, { id: 'section-table' }),
      layout(sections, fileSize, imageSize, overlay)));
}
