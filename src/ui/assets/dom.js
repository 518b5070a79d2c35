// Small DOM and number helpers shared by the views.
import { labelOf, isHidden, familyValue, plainValue } from './labels.js';

// h('td', {class: 'num'}, 'text', childNode, ...): an element. Attributes
// starting with "on" are event listeners; null/false children are skipped.
export function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : value);
  }
  append(node, children);
  return node;
}

// The DOM's own append and replaceChildren would show null as the text
// "null": children go through these two instead.
export function append(node, children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

export function replace(node, children) {
  node.replaceChildren();
  return append(node, children);
}

const SVG_NS = 'http://www.w3.org/2000/svg';
export function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  append(node, children);
  return node;
}

// "0x" and at least `width` lower-case hex digits.
export function hex(value, width = 8) {
  return '0x' + BigInt(value).toString(16).padStart(width, '0');
}

// A number typed by a person: "0x..." hexadecimal, otherwise decimal.
// Returns a BigInt, or null when the text is not a whole number >= 0.
export function parseNumber(text) {
  const t = String(text).trim();
  if (/^0x[0-9a-f]+$/i.test(t)) return BigInt(t);
  if (/^[0-9]+$/.test(t)) return BigInt(t);
  return null;
}

export function errorBox(error) {
  return h('div', { class: 'error', role: 'alert' }, error instanceof Error ? error.message : String(error));
}

// A table from column headings and rows of cells (text or nodes).
export function table(headings, rows, attrs = {}) {
  return h('div', { class: 'scroll-x' },
    h('table', attrs,
      h('thead', {}, h('tr', {}, headings.map((text) => h('th', { scope: 'col' }, text)))),
      h('tbody', {}, rows.map((cells) => h('tr', {}, cells.map((cell) => cellOf(cell)))))));
}

function cellOf(cell) {
  if (cell instanceof Node && cell.nodeName === 'TD') return cell;
  return h('td', {}, cell);
}

export function numCell(text) {
  return h('td', { class: 'num' }, text);
}

// One row per field of a report object, under human labels. A
// "_hex"/"_dec"/"_desc" family becomes one row (see familyValue); nested
// objects become their own table, arrays of objects a table with a column
// per key.
export function fieldsTable(object) {
  const rows = [];
  const seen = new Set();
  for (const [key, value] of Object.entries(object)) {
    if (seen.has(key) || isHidden(key)) continue;
    // "name" with "name_dec" beside it is a family as "name_hex" would be.
    const plain = `${key}_dec` in object;
    const base = plain ? key : key.replace(/_(hex|dec|desc)$/, '');
    if (base !== key || plain) {
      const parts = [plain ? key : `${base}_hex`, `${base}_dec`, `${base}_desc`];
      parts.forEach((k) => seen.add(k));
      rows.push([base, hinted(familyValue(base, ...parts.map((k) => object[k])))]);
    } else {
      rows.push([key, valueNode(value, key)]);
    }
  }
  return h('div', { class: 'scroll-x' }, h('table', { class: 'kv' },
    h('tbody', {}, rows.map(([key, value]) => h('tr', { 'data-key': key }, h('th', { scope: 'row' }, labelOf(key)),
      h('td', {}, value))))));
}

// A text with its hint on hover (none when the hint is empty).
function hinted([text, hint]) {
  return hint ? h('span', { title: hint }, text) : text;
}

export function valueNode(value, key = '') {
  if (Array.isArray(value)) {
    if (value.length && value.every((v) => v && typeof v === 'object' && !Array.isArray(v))) {
      const keys = [...new Set(value.flatMap((v) => Object.keys(v)))];
      return table(keys.map(labelOf), value.map((v) => keys.map((k) => (k in v ? valueNode(v[k], k) : ''))));
    }
    return value.map(String).join(', ');
  }
  if (value && typeof value === 'object') return fieldsTable(value);
  return hinted(plainValue(key, value));
}

// Renders `items` into `list` `step` at a time, with a button for the next
// ones; keeps very long lists cheap to show.
export function renderInSteps(list, items, renderItem, step = 500) {
  let shown = 0;
  const more = h('button', { type: 'button', onclick: () => next() });
  function next() {
    const end = Math.min(items.length, shown + step);
    for (; shown < end; shown++) list.append(renderItem(items[shown], shown));
    more.textContent = `Show ${Math.min(step, items.length - shown)} more of ${items.length - shown}`;
    more.hidden = shown >= items.length;
  }
  next();
  return more;
}
