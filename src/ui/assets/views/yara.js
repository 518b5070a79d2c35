// YARA: the server's rules (--yara-rules) run on the opened file, each
// matching rule with its tags and meta, each string match linked to Hex at
// its file offset; and, where the server allows rule text
// (--yara-client-rules), a rule written here and run once.
import { call } from '../api.js';
import { h, errorBox, table, renderInSteps } from '../dom.js';
import { hexLink } from '../state.js';

const EXAMPLE_RULE = 'rule example {\n  strings:\n    $mz = "MZ"\n  condition:\n    $mz at 0\n}\n';

function matchRow(rule, string, item) {
  return h('tr', {},
    h('td', { class: 'mono' }, rule.rule),
    h('td', { class: 'mono' }, string.identifier),
    h('td', { class: 'num' }, hexLink(item.foa_hex)),
    h('td', { class: 'num' }, item.rva_hex ?? ''),
    h('td', {}, item.section_name),
    h('td', { class: 'num' }, String(item.length)),
    h('td', { class: 'mono wrap-any' }, item.bytes_hex + (item.bytes_truncated ? ' ...' : '')));
}

function scanResult(result) {
  const info = result.yara_scan_info;
  const summary = h('p', { class: 'yara-summary' },
    `${info.match_count} of ${info.rule_count} rules matched (${info.rules_source} rules; `,
    `time bound ${info.timeout_seconds} s, at most ${info.max_listed_matches} matches listed per string)`);
  const rules = table(['Rule', 'Namespace', 'Tags', 'Meta', 'Strings'], info.matches.map((rule) => [
    h('td', { class: 'mono' }, rule.rule), rule.namespace, rule.tags.join(', '),
    rule.meta.map((m) => `${m.identifier} = ${m.value}`).join('; '),
    rule.strings.map((s) => `${s.identifier}: ${s.match_count}${s.limit_reason ? ` (${s.limit_reason})` : ''}`)
      .join(', '),
  ]), { class: 'yara-rules' });
  const items = info.matches.flatMap((rule) => rule.strings.flatMap((string) =>
    string.matches.map((item) => [rule, string, item])));
  const body = h('tbody', {});
  const matches = h('div', { class: 'scroll-x' }, h('table', { class: 'yara-matches' },
    h('thead', {}, h('tr', {}, ['Rule', 'String', 'File offset', 'RVA', 'Section', 'Length', 'Bytes']
      .map((text) => h('th', { scope: 'col' }, text)))), body));
  const more = renderInSteps(body, items, ([rule, string, item]) => matchRow(rule, string, item));
  return h('div', {}, h('p', { class: 'message' }, result.message), summary, rules,
    items.length ? h('div', {}, h('h3', {}, 'String matches'), matches, more) : null);
}

// Runs YaraScan (with rule text when given) into `box`.
async function scan(box, params) {
  box.replaceChildren(h('p', { class: 'note' }, 'Scanning...'));
  try {
    box.replaceChildren(scanResult(await call('YaraScan', params)));
  } catch (error) {
    box.replaceChildren(errorBox(error));
  }
}

export async function render(root) {
  const serverBox = h('div', { id: 'yara-server' });
  const textBox = h('div', { id: 'yara-client' });
  const editor = h('textarea', { id: 'yara-text', rows: 8, cols: 80, spellcheck: 'false', class: 'mono',
    'aria-label': 'YARA rule text' }, EXAMPLE_RULE);
  const form = h('form', {
    class: 'row', onsubmit: (event) => { event.preventDefault(); scan(textBox, [editor.value]); },
  }, editor, h('button', { type: 'submit', id: 'yara-run' }, 'Run these rules'));
  root.append(h('h3', {}, "The server's rules"), serverBox,
    h('h3', {}, 'Rule text'),
    h('p', { class: 'note' }, 'Compiled and run once on the opened file, where the server allows rule text ' +
      '(--yara-client-rules).'),
    form, textBox);
  await scan(serverBox, []);
}
