// Imports: DLL -> functions, with a filter over DLL and function names.
import { call } from '../api.js';
import { h, renderInSteps } from '../dom.js';

function functionItem(f) {
  const name = f.function_info;
  return h('li', { title: `${f.import_type}; IAT ${f.iat_va_hex}` },
    name, f.import_type === 'Name import' ? h('span', { class: 'note' }, ` (hint ${f.hint_value})`) : null);
}

export async function render(root) {
  const reply = await call('ImportAll');
  const info = reply.import_all_info;
  const modules = info?.import_modules ?? [];
  const filter = h('input', { id: 'import-filter', type: 'search', class: 'wide', placeholder: 'Filter DLLs and functions',
    'aria-label': 'Filter imports' });
  const tree = h('div', { id: 'import-tree' });
  const count = h('span', { class: 'note', 'aria-live': 'polite' });

  function show() {
    const text = filter.value.trim().toLowerCase();
    let matches = 0;
    tree.replaceChildren();
    for (const module of modules) {
      const dllMatches = module.dll_name.toLowerCase().includes(text);
      const functions = dllMatches ? module.import_functions
        : module.import_functions.filter((f) => String(f.function_info).toLowerCase().includes(text));
      if (!functions.length && !dllMatches) continue;
      matches += functions.length;
      const list = h('ul', { class: 'fn-list' });
      const details = h('details', { open: text !== '' || modules.length === 1 },
        h('summary', {}, h('span', { class: 'mono' }, module.dll_name), ` - ${functions.length} of ${module.function_count} functions`));
      // Function lists are built when a DLL is first opened.
      const fill = () => { if (!list.isConnected) details.append(list, renderInSteps(list, functions, functionItem)); };
      if (details.open) fill();
      details.addEventListener('toggle', () => details.open && fill());
      tree.append(details);
    }
    count.textContent = text ? `${matches} matching functions` : `${modules.length} DLLs`;
  }

  filter.addEventListener('input', show);
  root.append(h('p', { class: 'message' }, reply.message), h('div', { class: 'row' }, filter, count));
  if (info?.reason) root.append(h('p', { class: 'note' }, info.reason));
  root.append(tree);
  show();
}
