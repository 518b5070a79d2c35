// Call: any interface by its name, with parameters typed one a line, and
// the reply as JSON. The names and parameters come from the server's
// interface table (/interfaces.json); a name the table does not have is
// answered here with the nearest names, and nothing is sent.
import { call } from '../api.js';
import { h, errorBox, replace } from '../dom.js';
import { navigate } from '../state.js';

// Interfaces that change the page's file: the Open view does that.
const FILE_CHANGERS = new Set(['Open', 'Close']);
const NEAREST_COUNT = 3;

let table = null;
async function interfaces() {
  if (!table) {
    table = fetch('/interfaces.json').then((response) => {
      if (!response.ok) throw new Error(`The interface table is not available (HTTP ${response.status})`);
      return response.json();
    }).then((document) => document.interfaces);
    table.catch(() => { table = null; });
  }
  return table;
}

// The edit distance between two names (insertions, deletions and
// substitutions of one character).
function distance(a, b) {
  let previous = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const current = [i];
    for (let j = 1; j <= b.length; j++) {
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    previous = current;
  }
  return previous[b.length];
}

// The known names closest to `name`, without regard to case.
function nearest(name, names) {
  const wanted = name.toLowerCase();
  return names.map((known) => [distance(wanted, known.toLowerCase()), known])
    .sort((a, b) => a[0] - b[0]).slice(0, NEAREST_COUNT).map(([, known]) => known);
}

function parameterHint(row) {
  if (!row) return '';
  if (!row.params.length) return `${row.name} takes no parameters`;
  return `${row.name}: ` + row.params.map((p) => `${p.name}${p.optional ? ' (optional)' : ''} - ${p.text}`).join('; ');
}

export async function render(root) {
  const rows = await interfaces();
  const names = rows.map((row) => row.name);
  const name = h('input', { id: 'call-interface', type: 'text', list: 'call-names', autocomplete: 'off',
    class: 'mono', placeholder: 'Section', 'aria-label': 'Interface name', required: true });
  const params = h('textarea', { id: 'call-params', rows: 4, class: 'mono wide-text',
    placeholder: 'one parameter a line', 'aria-label': 'Parameters, one a line' });
  const hint = h('p', { id: 'call-hint', class: 'note', 'aria-live': 'polite' });
  const outcome = h('div', { id: 'call-outcome', 'aria-live': 'polite' });
  const rowOf = (text) => rows.find((row) => row.name === text);
  name.addEventListener('input', () => { hint.textContent = parameterHint(rowOf(name.value.trim())); });

  async function send(event) {
    event.preventDefault();
    const wanted = name.value.trim();
    const row = rowOf(wanted);
    if (!row) {
      replace(outcome, [h('p', { id: 'call-nearest', class: 'error', role: 'alert' },
        `No interface is called "${wanted}"; the nearest names are `,
        nearest(wanted, names).flatMap((known, i) => [i ? ', ' : '', h('button', { type: 'button', class: 'mono',
          onclick: () => { name.value = known; hint.textContent = parameterHint(rowOf(known)); name.focus(); } },
        known)]), '. Nothing was sent.')]);
      return;
    }
    if (FILE_CHANGERS.has(row.name)) {
      replace(outcome, [h('p', { class: 'note' }, `${row.name} changes the page's file: use the `,
        h('a', { href: '/?view=open', onclick: (e) => { e.preventDefault(); navigate('open'); } }, 'Open'), ' view.')]);
      return;
    }
    const text = params.value.replace(/\n$/, '');
    const values = text === '' ? [] : text.split('\n');
    outcome.replaceChildren(h('p', { class: 'note' }, 'Calling...'));
    try {
      const result = await call(row.name, values);
      outcome.replaceChildren(h('pre', { id: 'call-reply', class: 'call-reply' }, JSON.stringify(result, null, 2)));
    } catch (error) {
      outcome.replaceChildren(errorBox(error));
    }
  }

  root.append(
    h('form', { onsubmit: send },
      h('div', { class: 'row' }, h('label', { for: 'call-interface' }, 'Interface'), name,
        h('button', { type: 'submit', id: 'call-send' }, 'Call')),
      h('datalist', { id: 'call-names' }, names.map((known) => h('option', { value: known }))),
      h('label', { for: 'call-params' }, 'Parameters, one a line'), h('div', {}, params)),
    hint, outcome);
  name.focus();
}
