// Disassembly: x86-64 code from the entry point or any address, following
// DisassembleCode, with "go to" on branch targets.
import { call, cached } from '../api.js';
import { h, hex, parseNumber, numCell, errorBox } from '../dom.js';
import { navigate, openedFile, urlFor } from '../state.js';
import { convertToOffset } from './convert.js';

const CHUNK_BYTES = 512;
const BRANCH = /^(j[a-z]+|call|loop[a-z]*)$/;
const IMMEDIATE = /^(0x[0-9a-f]+|[0-9]+)$/;

// DisassembleCode decodes a stretch as if it began at address 0, so a
// branch's immediate target is an offset from the stretch's start (modulo
// 2^64: a branch backwards past the start wraps). Targets outside the file
// stay plain text.
function instructionCell(text, chunkStart, fileSize) {
  const space = text.indexOf(' ');
  const mnemonic = space < 0 ? text : text.slice(0, space);
  const operand = space < 0 ? '' : text.slice(space + 1);
  const target = IMMEDIATE.test(operand) ? BigInt.asUintN(64, BigInt(chunkStart) + BigInt(operand)) : null;
  if (!BRANCH.test(mnemonic) || target === null || target >= BigInt(fileSize)) return h('td', { class: 'mono' }, text);
  return h('td', { class: 'mono' }, `${mnemonic} `, h('a', {
    href: urlFor('disasm', { offset: hex(target) }), title: `Disassemble at file offset ${hex(target)}`,
    onclick: (event) => { event.preventDefault(); navigate('disasm', { offset: hex(target) }); },
  }, hex(target)));
}

async function entryPointOffset() {
  const basic = await cached('FileBasicInfo');
  const { offset } = await convertToOffset('RVA', basic.optional_header_info.entry_point_rva_hex, openedFile().reply.file_size);
  return offset;
}

export async function render(root, params) {
  const fileSize = openedFile().reply.file_size;
  const kind = h('select', { id: 'disasm-kind', 'aria-label': 'Address kind' }, ['FOA', 'RVA', 'VA'].map((k) => h('option', { value: k }, k)));
  const address = h('input', { id: 'disasm-address', type: 'text', class: 'mono', placeholder: '0x400', 'aria-label': 'Address' });
  const outcome = h('div', { 'aria-live': 'polite' });
  const body = h('tbody');
  const more = h('button', { type: 'button', hidden: true }, 'Disassemble further');
  let next = 0;

  async function load(start) {
    const reply = await call('DisassembleCode', [String(start), String(Math.min(CHUNK_BYTES, fileSize - start))]);
    const result = reply.disasm_result;
    const instructions = result.disasm_instructions ?? [];
    for (const insn of instructions) {
      body.append(h('tr', {}, numCell(insn.real_foa_hex), numCell(insn.opcode_hex_array.join(' ')),
        instructionCell(insn.disassembled_instruction, start, fileSize)));
    }
    const last = instructions[instructions.length - 1];
    next = last ? last.real_foa_dec + last.opcode_size_bytes : fileSize;
    more.hidden = next >= fileSize || !last;
    if (!instructions.length) outcome.append(h('p', { class: 'note' }, reply.message));
  }

  async function show(start) {
    body.replaceChildren();
    outcome.replaceChildren(h('p', {}, `From file offset ${hex(start)}`));
    navigate('disasm', { offset: hex(start) }, true);
    await load(start);
  }

  more.addEventListener('click', () => load(next).catch((error) => outcome.append(errorBox(error))));
  const goEntry = async () => {
    outcome.replaceChildren();
    try {
      await show(await entryPointOffset());
    } catch (error) {
      outcome.append(errorBox(error));
    }
  };
  root.append(
    h('form', { class: 'row', onsubmit: async (event) => {
      event.preventDefault();
      outcome.replaceChildren();
      try {
        await show((await convertToOffset(kind.value, address.value, fileSize)).offset);
      } catch (error) {
        outcome.append(errorBox(error));
      }
    } }, h('label', { for: 'disasm-address' }, 'From'), kind, address, h('button', { type: 'submit' }, 'Disassemble'),
    h('button', { type: 'button', id: 'disasm-entry', onclick: goEntry }, 'Entry point')),
    outcome,
    h('div', { class: 'scroll-x' }, h('table', { class: 'asm', id: 'disasm-table' },
      h('thead', {}, h('tr', {}, ['File offset', 'Bytes', 'Instruction'].map((t) => h('th', { scope: 'col' }, t)))), body)),
    more);

  const start = parseNumber(params.get('offset') ?? '');
  if (start !== null && start < BigInt(fileSize)) {
    address.value = hex(start);
    await show(Number(start));
  } else {
    await goEntry();
  }
}
