// Certificates: the certificate table's entries; for a signature its digests,
// signer, signing time and embedded certificates.
import { call } from '../api.js';
import { h, table } from '../dom.js';
import { hexLink } from '../state.js';

function signatureNode(signature) {
  const matches = signature.digest_matches;
  return h('div', { class: 'signature' },
    h('p', {}, 'Digest ', h('span', { class: 'mono' }, signature.digest_algorithm ?? ''), ': ',
      h('span', { class: 'tag' }, matches ? 'matches the file' : 'does not match the file')),
    table(['Recorded digest', 'Computed digest'], [[
      h('td', { class: 'mono' }, signature.signed_digest ?? ''), h('td', { class: 'mono' }, signature.computed_digest ?? '')]]),
    signature.signer ? h('p', {}, 'Signer ', h('span', { class: 'mono' }, signature.signer.subject)) : null,
    signature.signing_time ? h('p', {}, `Signed at ${signature.signing_time}`) : null,
    table(['Subject', 'Issuer', 'Valid from', 'Valid to', 'SHA-1 thumbprint'],
      (signature.certificates ?? []).map((c) => [c.subject, c.issuer, c.not_before, c.not_after,
        h('td', { class: 'mono' }, c.sha1_thumbprint)]), { class: 'certificates' }),
    (signature.nested_signatures ?? []).map((nested) => h('div', { class: 'nested' },
      h('h4', {}, 'Nested signature'), signatureNode(nested))));
}

function entryNode(entry) {
  return h('section', { class: 'certificate-entry' },
    h('h3', {}, `Entry ${entry.entry_index}: `, entry.certificate_type_desc ?? ''),
    h('p', {}, 'At ', h('span', { class: 'mono' }, hexLink(entry.entry_foa_hex)), `, ${entry.length_dec} bytes, `,
      entry.revision_desc ?? ''),
    entry.signature ? signatureNode(entry.signature) : null,
    entry.signature_reason ? h('p', { class: 'note' }, entry.signature_reason) : null);
}

export async function render(root) {
  const reply = await call('Certificates');
  const info = reply.certificates_info ?? {};
  root.append(h('p', { id: 'certificates-message', class: 'message' }, reply.message));
  if (info.reason) root.append(h('p', { class: 'note' }, info.reason));
  if (info.trust) root.append(h('p', { class: 'note' }, info.trust));
  if (info.entries_reason) root.append(h('p', { class: 'note' }, info.entries_reason));
  root.append(h('div', { id: 'certificate-entries' }, (info.entries ?? []).map(entryNode)));
}
