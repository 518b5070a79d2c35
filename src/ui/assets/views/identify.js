// The overview's identification: the detections of Identify as badges (name
// and version; a click shows the evidence, each trait linked to the place it
// was seen), and the file's fingerprints (Hashes and SimilarityHashes) each
// with a copy button.
import { h, table } from '../dom.js';
import { hexLink, navigate, urlFor } from '../state.js';

// The view that shows the place of a trait best; Hex for all the others.
const TRAIT_VIEWS = { section_name: 'sections' };

function evidenceRow(item) {
  const view = TRAIT_VIEWS[item.trait];
  const place = view
    ? h('a', { href: urlFor(view), onclick: (event) => { event.preventDefault(); navigate(view); } },
      `${view[0].toUpperCase()}${view.slice(1)}`)
    : null;
  return [item.trait, item.seen, h('td', { class: 'num' }, hexLink(item.offset_hex)), place ?? ''];
}

function evidencePanel(detection) {
  return h('div', { class: 'evidence', 'data-rule': detection.rule },
    h('p', {}, h('strong', {}, detection.name), ` (${detection.kind}) - rule `, h('code', {}, detection.rule),
      detection.variant ? ` - ${detection.variant}` : ''),
    h('p', { class: 'note' }, detection.source),
    table(['Trait', 'Seen', 'Offset', 'View'], detection.evidence.map(evidenceRow)));
}

// A badge per detection; the evidence of the one clicked shows below them.
export function detections(reply) {
  const info = reply.identify_info;
  const shown = h('div', { id: 'identify-evidence' });
  const list = info.detections.map((detection) => {
    const label = detection.version ? `${detection.name} ${detection.version}` : detection.name;
    const badge = h('button', {
      type: 'button', class: 'badge on detection', title: `${detection.kind}: show the evidence`,
      'aria-expanded': 'false',
      onclick: () => {
        const open = badge.getAttribute('aria-expanded') === 'true';
        for (const other of list) other.setAttribute('aria-expanded', 'false');
        shown.replaceChildren();
        if (open) return;
        badge.setAttribute('aria-expanded', 'true');
        shown.append(evidencePanel(detection));
      },
    }, label);
    return badge;
  });
  const overlay = info.overlay?.format !== undefined
    ? h('p', { id: 'identify-overlay' }, 'Overlay at ', hexLink(info.overlay.overlay_offset_hex), ': ',
      info.overlay.format ?? `no known format (first bytes ${info.overlay.first_bytes})`)
    : null;
  return h('div', {},
    list.length ? h('div', { class: 'badges', id: 'identify-badges' }, list)
      : h('p', { class: 'note', id: 'identify-none' }, 'Nothing recognised'),
    shown, overlay);
}

// Writes `text` to the clipboard; the button says whether it worked.
async function copy(button, text) {
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = 'Copied';
  } catch {
    button.textContent = 'Copy failed';
  }
  setTimeout(() => { button.textContent = 'Copy'; }, 1500);
}

function copyRow(label, key, value, reason) {
  const button = h('button', { type: 'button', class: 'copy', 'data-copy': key, 'aria-label': `Copy ${label}` },
    'Copy');
  button.addEventListener('click', () => copy(button, value));
  return h('tr', { 'data-key': key }, h('th', { scope: 'row' }, label),
    h('td', { class: 'mono wrap-any' }, value || h('span', { class: 'note' }, reason ?? 'none')),
    h('td', {}, value ? button : ''));
}

// The fingerprints an analyst pastes elsewhere: the file's digests and
// imphash (Hashes), ssdeep, TLSH and the icon's MD5 (SimilarityHashes).
export function fingerprints(hashes, similar) {
  const rows = [];
  if (hashes) {
    const info = hashes.hashes_info;
    rows.push(copyRow('MD5', 'file_md5', info.file_md5), copyRow('SHA-1', 'file_sha1', info.file_sha1),
      copyRow('SHA-256', 'file_sha256', info.file_sha256), copyRow('Imphash', 'imphash', info.imphash));
  }
  if (similar) {
    const info = similar.similarity_info;
    rows.push(copyRow('ssdeep', 'ssdeep', info.ssdeep), copyRow('TLSH', 'tlsh', info.tlsh, info.tlsh_reason),
      copyRow('Icon MD5', 'icon_md5', info.icon_md5, info.icon_reason));
  }
  return h('div', { class: 'scroll-x' }, h('table', { class: 'kv', id: 'fingerprints' }, h('tbody', {}, rows)));
}
