// Disassembly: code from the entry point or any address, following
// Disassemble: virtual addresses (file offset on hover), and each address
// operand by what lies there, as a link: an import to Imports, code (an
// export, a function start, a branch into a section) to the disassembly
// there, a string or data to Hex. The URL holds the place (va), so back and
// forward walk through the links. An rva or (file) offset in the URL is
// shown and then recorded by its VA.
import { call, cached } from '../api.js';
import { h, hex, parseNumber, numCell, errorBox } from '../dom.js';
import { navigate, urlFor } from '../state.js';

const CHUNK = 64;  // instructions per request
const LITERAL_SHOWN = 48;

function link(text, title, view, params) {
  return h('a', {
    href: urlFor(view, params), title,
    onclick: (event) => { event.preventDefault(); navigate(view, params); },
  }, text);
}

const BRANCH = /^(j[a-z]+|call|loop[a-z]*)$/;

// The target column: what the address operand reaches, as a link where the
// workbench has a view of it (code: the disassembly there; data: Hex).
function targetCell(target, branch) {
  if (!target) return h('td', {});
  const where = target.section ? `${target.section}+${hex(BigInt(target.section_offset_dec), 1)}` : '';
  const code = (text) => link(text, `Disassemble at VA ${target.va_hex}`, 'disasm', { va: target.va_hex });
  const data = (text) => link(text, `File offset ${target.foa_hex}`, 'hex', { offset: target.foa_hex });
  let content;
  switch (target.kind) {
    case 'import':
      content = link(target.name, `Import address table slot at VA ${target.va_hex}`, 'imports', {});
      break;
    case 'export':
      content = code(target.name);
      break;
    case 'function':
      content = ['function ', code(target.va_hex)];
      break;
    case 'string': {
      const text = target.text.length > LITERAL_SHOWN ? `${target.text.slice(0, LITERAL_SHOWN)}…` : target.text;
      content = data(`"${text}"${target.text_cut ? '…' : ''}`);
      break;
    }
    case 'section':
      content = branch ? code(where) : target.foa_hex ? data(where) : where;
      break;
    default:
      content = `${target.va_hex} (in no section)`;
  }
  return h('td', { class: 'mono target', 'data-kind': target.kind }, content);
}

function row(insn) {
  const start = insn.function_start ? (insn.function_name ? `function ${insn.function_name}` : 'function start') : '';
  return h('tr', { class: start ? 'fn-start' : '', title: start },
    h('td', { class: 'num', title: `file offset ${insn.foa_hex}, RVA ${insn.rva_hex}` }, insn.va_hex),
    numCell(insn.bytes),
    h('td', { class: 'mono' }, insn.operands ? `${insn.mnemonic} ${insn.operands}` : insn.mnemonic),
    targetCell(insn.target, BRANCH.test(insn.mnemonic)));
}

export async function render(root, params) {
  const kind = h('select', { id: 'disasm-kind', 'aria-label': 'Address kind' }, ['VA', 'RVA', 'FOA'].map((k) => h('option', { value: k }, k)));
  const address = h('input', { id: 'disasm-address', type: 'text', class: 'mono', placeholder: '0x140001000', 'aria-label': 'Address' });
  const outcome = h('div', { 'aria-live': 'polite' });
  const body = h('tbody');
  const more = h('button', { type: 'button', hidden: true }, 'Disassemble further');
  let next = null;

  async function load(place, value) {
    const reply = await call('Disassemble', [place, value, String(CHUNK)]);
    const result = reply.disassemble_result;
    for (const insn of result.instructions) body.append(row(insn));
    const last = result.instructions[result.instructions.length - 1];
    next = last ? hex(BigInt(last.va_dec) + BigInt(last.size)) : null;
    more.hidden = !last || result.statistics.stop_reason !== 'count reached';
    if (!last) outcome.append(h('p', { class: 'note' }, `No instruction: ${result.statistics.stop_reason}`));
    return result;
  }

  // Shows the code from a place and records it in the URL by its VA.
  async function show(place, value) {
    body.replaceChildren();
    outcome.replaceChildren();
    const result = await load(place, value);
    const va = result.disassemble_config.start_va_hex;
    outcome.prepend(h('p', {}, `From VA ${va} (file offset ${result.disassemble_config.start_foa_hex})`));
    navigate('disasm', { va }, true);
  }

  const guarded = (work) => work().catch((error) => outcome.append(errorBox(error)));
  more.addEventListener('click', () => guarded(() => load('va', next)));
  const goEntry = () => guarded(async () => {
    const basic = await cached('FileBasicInfo');
    await show('rva', basic.optional_header_info.entry_point_rva_hex);
  });
  root.append(
    h('form', { class: 'row', onsubmit: (event) => {
      event.preventDefault();
      guarded(() => show(kind.value.toLowerCase(), address.value.trim()));
    } }, h('label', { for: 'disasm-address' }, 'From'), kind, address, h('button', { type: 'submit' }, 'Disassemble'),
    h('button', { type: 'button', id: 'disasm-entry', onclick: goEntry }, 'Entry point')),
    outcome,
    h('div', { class: 'scroll-x' }, h('table', { class: 'asm', id: 'disasm-table' },
      h('thead', {}, h('tr', {}, ['VA', 'Bytes', 'Instruction', 'Target'].map((t) => h('th', { scope: 'col' }, t)))), body)),
    more);

  const va = parseNumber(params.get('va') ?? '');
  const rva = parseNumber(params.get('rva') ?? '');
  const offset = parseNumber(params.get('offset') ?? '');
  if (va !== null) {
    address.value = hex(va);
    await guarded(() => show('va', hex(va)));
  } else if (rva !== null) {
    kind.value = 'RVA';
    address.value = hex(rva);
    await guarded(() => show('rva', hex(rva)));
  } else if (offset !== null) {
    kind.value = 'FOA';
    address.value = hex(offset);
    await guarded(() => show('foa', hex(offset)));
  } else {
    await goEntry();
  }
}
