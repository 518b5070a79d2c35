// Overview: the file's icon and version fields, the basic information, the
// security properties as badges, and the hashes and anomalies when the server has those interfaces; what made
// the file and its fingerprints (views/identify.js) likewise.
import { cached } from '../api.js';
import { h, fieldsTable, errorBox } from '../dom.js';
import { detections, fingerprints } from './identify.js';

// Badge names of ModuleStatus's boolean fields; each has a "_description"
// (or "cert_description") text beside it, shown as the badge's title.
const BADGES = [
  ['security_features', 'aslr_enabled', 'ASLR', 'aslr_description'],
  ['security_features', 'high_entropy_aslr_enabled', 'High-entropy ASLR', 'high_entropy_aslr_description'],
  ['security_features', 'dep_enabled', 'DEP', 'dep_description'],
  ['security_features', 'cfg_enabled', 'CFG', 'cfg_description'],
  ['security_features', 'force_integrity_enabled', 'Force integrity', 'force_integrity_description'],
  ['security_features', 'seh_enabled', 'SEH', 'seh_description'],
  ['security_features', 'has_digital_certificate', 'Signed', 'cert_description'],
  ['other_features', 'terminal_server_aware', 'TS aware', 'ts_aware_description'],
  ['other_features', 'has_debug_info', 'Debug info', 'debug_info_description'],
];

function badges(status) {
  return h('div', { class: 'badges', id: 'security-badges' }, BADGES.map(([group, key, label, descKey]) => {
    const on = status[group]?.[key] === true;
    const text = status[group]?.[descKey] ?? '';
    return h('span', { class: `badge ${on ? 'on' : 'off'}`, title: text, 'aria-label': `${label}: ${text}` },
      `${on ? '\u2714' : '\u2716'} ${label}`);
  }));
}

// "PE32" or "PE32+" (only a PE32 optional header has BaseOfData), and the
// linker's version from the optional header's linker fields.
function format(ntHead) {
  const optional = ntHead.nt_head_info?.image_optional_header ?? {};
  const pe32 = optional.base_of_data_hex !== undefined;
  const linker = optional.major_linker_version_dec === undefined ? []
    : [h('tr', { 'data-key': 'linker' }, h('th', { scope: 'row' }, 'Linker version'),
      h('td', { id: 'linker-version' }, `${optional.major_linker_version_dec}.${optional.minor_linker_version_dec}`))];
  return h('div', {},
    h('div', { class: 'badges' }, h('span', { class: 'badge on', id: 'width-badge' }, pe32 ? 'PE32' : 'PE32+')),
    h('table', { class: 'kv' }, h('tbody', {}, linker)));
}

// The version fields the Overview shows, in this order.
const VERSION_KEYS = ['CompanyName', 'FileDescription', 'FileVersion', 'ProductName', 'OriginalFilename',
  'LegalCopyright'];

// The file's first icon and the main version fields of its first version
// block (each key from the first string table that has it); null when the
// file has neither.
function product([icons, version]) {
  const group = (icons?.icons_info?.groups ?? []).find((g) => g.rebuilt);
  const tables = version?.version_info?.resources?.[0]?.string_tables ?? [];
  const rows = VERSION_KEYS.map((key) => [key, tables.flatMap((t) => t.strings ?? []).find((s) => s.key === key)])
    .filter(([, found]) => found && found.value !== '');
  if (!group && !rows.length) return null;
  return h('div', { class: 'product' },
    group ? h('img', { id: 'overview-icon', src: `data:image/x-icon;base64,${group.ico_base64}`, alt: 'the file\'s icon' })
      : null,
    rows.length ? h('table', { class: 'kv', id: 'overview-version' }, h('tbody', {}, rows.map(([key, found]) =>
      h('tr', { 'data-key': key }, h('th', { scope: 'row' }, key), h('td', {}, found.value))))) : null);
}

// A block that fills in when its reply arrives; an optional interface that
// the server does not have, or a reply with nothing to show, leaves nothing.
function block(title, pending, build) {
  const box = h('div', {}, h('h3', {}, title), h('p', { class: 'note' }, 'Loading...'));
  pending.then((reply) => {
    const shown = reply === null ? null : build(reply);
    if (shown === null) box.remove();
    else box.replaceChildren(h('h3', {}, title), shown);
  }, (error) => box.replaceChildren(h('h3', {}, title), errorBox(error)));
  return box;
}

export async function render(root) {
  // A file whose resources cannot be read still has its other blocks.
  const quiet = (name) => cached(name, [], true).catch(() => null);
  root.append(
    block('Icon and version', Promise.all([quiet('Icons'), quiet('VersionInfo')]), product),
    block('Format', cached('NtHead'), format),
    block('Security', cached('ModuleStatus'), (reply) => {
      const status = reply.module_status_info;
      return h('div', {}, badges(status), fieldsTable(status.basic_properties));
    }),
    block('File', cached('FileBasicInfo'), (reply) => {
      return h('div', {}, fieldsTable(reply.file_basic_info), h('h3', {}, 'PE identifier'),
        fieldsTable(reply.pe_identifier), h('h3', {}, 'Optional header'), fieldsTable(reply.optional_header_info));
    }),
    block('Hashes', cached('Hashes', [], true), (reply) => {
      // The per-section hashes belong to the Sections view.
      const fileHashes = { ...reply.hashes_info };
      delete fileHashes.sections;
      return fieldsTable(fileHashes);
    }),
    block('Anomalies', cached('Anomalies', [], true), (reply) => fieldsTable(reply)),
    block('Identification', cached('Identify', [], true), detections),
    block('Fingerprints', Promise.all([cached('Hashes', [], true), cached('SimilarityHashes', [], true)])
      .then(([hashes, similar]) => (hashes || similar ? [hashes, similar] : null)),
    ([hashes, similar]) => fingerprints(hashes, similar)),
  );
}
