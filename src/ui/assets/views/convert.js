// Conversions: VA, RVA and file offset fields that convert as you type,
// with the server's explained steps; also the "go to" helper of the hex and
// disassembly views.
import { call, ApiError } from '../api.js';
import { h, hex, parseNumber, errorBox } from '../dom.js';

// The conversions from each kind of address, and the report key of each.
const FROM = {
  VA: [['VAToRVA', 'va_to_rva_result'], ['VAToFOA', 'va_to_foa_result']],
  RVA: [['RVAToVA', 'rva_to_va_result'], ['RVAToFOA', 'rva_to_foa_result']],
  FOA: [['FOAToVA', 'foa_to_va_result']],
};
const TYPING_PAUSE_MS = 300;

// The explained steps of one conversion report.
export function stepsList(report) {
  return h('ol', { class: 'steps' }, (report.conversion_steps ?? []).map((step) =>
    h('li', { title: step.formula || null }, `${step.description}: `, h('span', { class: 'mono' }, step.calculation))));
}

// The file offset of an address of `kind` ("FOA", "RVA" or "VA") typed as
// `text`: a file offset is checked against the file size here, the others
// go through RVAToFOA or VAToFOA. Throws with the server's text when the
// conversion fails.
export async function convertToOffset(kind, text, fileSize) {
  if (kind === 'FOA') {
    const value = parseNumber(text);
    if (value === null || value >= BigInt(fileSize)) {
      throw new Error(`${text.trim() || '(empty)'} is not a file offset inside the file (size ${hex(fileSize)})`);
    }
    return { offset: Number(value), reply: null };
  }
  const [name, key] = FROM[kind][1];
  const reply = await call(name, [text.trim()]);
  const report = reply[key];
  if (!report.conversion_success) throw new ApiError(report.error_reason ?? reply.message, 200);
  return { offset: report.final_result.foa_dec, reply: report };
}

export async function render(root) {
  const fields = {};
  const panels = {};
  let sequence = 0;
  let timer = null;

  async function convert(kind) {
    const ticket = ++sequence;
    const text = fields[kind].value.trim();
    for (const panel of Object.values(panels)) panel.replaceChildren();
    if (!text) return;
    for (const [name, key] of FROM[kind]) {
      let reply;
      try {
        reply = await call(name, [text]);
      } catch (error) {
        if (ticket === sequence) panels[kind].append(h('h3', {}, name), errorBox(error));
        continue;
      }
      if (ticket !== sequence) return;
      const report = reply[key];
      panels[kind].append(h('h3', {}, name), h('p', { class: report.conversion_success ? 'message' : 'error' },
        report.conversion_success ? reply.message : (report.error_reason ?? reply.message)), stepsList(report));
      if (!report.conversion_success) continue;
      const result = report.final_result;
      if (result.va_hex !== undefined && kind !== 'VA') fields.VA.value = result.va_hex;
      if (result.rva_hex !== undefined && kind !== 'RVA') fields.RVA.value = result.rva_hex;
      if (result.foa_hex !== undefined && kind !== 'FOA') fields.FOA.value = result.foa_hex;
    }
  }

  const columns = Object.keys(FROM).map((kind) => {
    const id = `convert-${kind.toLowerCase()}`;
    fields[kind] = h('input', { id, type: 'text', autocomplete: 'off', placeholder: kind === 'VA' ? '0x140001000' : '0x1000' });
    fields[kind].addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(() => convert(kind), TYPING_PAUSE_MS);
    });
    panels[kind] = h('div', { id: `${id}-steps`, 'aria-live': 'polite' });
    return h('div', {}, h('label', { for: id }, kind === 'FOA' ? 'File offset (FOA)' : kind), fields[kind], panels[kind]);
  });
  root.append(h('div', { class: 'conv' }, columns));
  fields.VA.focus();
}
