// Open: a path on the server's machine, with this browser's recent paths.
import { append, h, errorBox } from '../dom.js';
import { navigate, openFailureReason, openFile, openedFile, recentPaths } from '../state.js';

// The server's refusal of a file whose optional header it does not read:
// a PE32 file on a server started without --pe32 gets it.
const WIDTH_REFUSAL = 'Unable to debug non-32-bit/32+bit PE files';

export async function render(root, params) {
  const input = h('input', {
    id: 'open-path', class: 'wide', name: 'path', type: 'text', list: 'recent-paths', autocomplete: 'off',
    placeholder: '/path/to/program.exe', 'aria-label': 'File path on the server', required: true,
  });
  input.value = params.get('open') || openedFile().path || '';
  const outcome = h('div', { id: 'open-outcome', 'aria-live': 'polite' });
  const recent = recentPaths();

  async function open(path) {
    outcome.replaceChildren();
    try {
      const reply = await openFile(path, true);
      outcome.append(h('p', { class: 'message' }, reply.message));
      navigate('overview', { open: path });
    } catch (error) {
      outcome.append(errorBox(error));
      if (error.message === WIDTH_REFUSAL) {
        outcome.append(h('p', { class: 'note', id: 'pe32-hint' }, 'start the server with --pe32 to open 32-bit files'));
      }
      const reason = await openFailureReason(path, error);
      if (reason) outcome.append(h('p', { id: 'open-reason', class: 'note' }, reason));
    }
  }

  append(root, [
    h('form', { class: 'row', onsubmit: (event) => { event.preventDefault(); open(input.value.trim()); } },
      input, h('button', { type: 'submit' }, 'Open')),
    h('datalist', { id: 'recent-paths' }, recent.map((path) => h('option', { value: path }))),
    outcome,
    recent.length ? h('div', {}, h('h3', {}, 'Recent files'),
      h('ul', {}, recent.map((path) => h('li', {},
        h('button', { type: 'button', class: 'mono', onclick: () => { input.value = path; open(path); } }, path))))) : null,
  ]);
  input.focus();
}
