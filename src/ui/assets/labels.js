// Human labels for report keys and human forms of their values: the page
// shows "Entry point RVA", "115,321 bytes" and "English (United States)",
// never "entry_point_rva_hex" or a bare language number.

// Keys whose label is not their words capitalised.
const KEY_LABELS = {
  file_size_bytes: 'File size',
  file_attributes: 'Attributes',
  create_time: 'Created',
  modify_time: 'Modified',
  map_base_address: 'Mapped at (server memory)',
  pe_header_offset: 'PE header offset',
  section_count: 'Sections',
  nt_timestamp: 'Time stamp',
  nt_characteristics: 'Characteristics',
  image_size: 'Image size',
  dll_characteristics: 'DLL characteristics',
  // ModuleStatus's "linker_version" is the image version of the optional header.
  linker_version: 'Image version',
  machine_architecture: 'Architecture',
  subsystem_type: 'Subsystem',
  imphash: 'Import hash',
  exphash: 'Export hash',
  checksum_stored: 'Checksum (stored)',
  checksum_computed: 'Checksum (computed)',
  checksum_matches: 'Checksum matches',
  finding_count: 'Findings',
  high_count: 'High',
  warning_count: 'Warnings',
  info_count: 'Information',
  message: 'Message',
};

// Key words written another way than capitalised.
const WORDS = {
  rva: 'RVA', va: 'VA', foa: 'file offset', pe: 'PE', nt: 'NT', dos: 'DOS', dll: 'DLL', id: 'ID',
  md5: 'MD5', sha1: 'SHA-1', sha256: 'SHA-256', crc: 'CRC', tls: 'TLS', iat: 'IAT', cfg: 'CFG',
  aslr: 'ASLR', dep: 'DEP', seh: 'SEH', uac: 'UAC', ts: 'TS', os: 'OS', ui: 'UI', utc: 'UTC',
  cli: 'CLI', clr: 'CLR', gs: 'GS', dir: 'directory', desc: 'description', num: 'number',
};

// Keys not shown: the same value is in another row (the size in bytes has
// KiB and MiB in its hint).
const HIDDEN = new Set(['file_size_kb', 'file_size_mb']);

export function isHidden(key) {
  return HIDDEN.has(key);
}

// "entry_point_rva" -> "Entry point RVA".
export function labelOf(key) {
  if (key in KEY_LABELS) return KEY_LABELS[key];
  const words = key.split('_').filter((w) => w !== '').map((w) => WORDS[w] ?? w);
  const text = words.join(' ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// A size key: its number is a count of bytes.
function isSizeKey(key) {
  return /(^|_)size($|_)|_bytes$/.test(key);
}

// A time key: its description is a date.
function isTimeKey(key) {
  return /time_?stamp|time_date/.test(key);
}

// "115,321 bytes" with "112.6 KiB" as its hint.
export function bytesText(count) {
  const n = Number(count);
  const text = `${n.toLocaleString('en-US')} bytes`;
  if (n >= 1024 * 1024) return [text, `${(n / (1024 * 1024)).toFixed(1)} MiB`];
  if (n >= 1024) return [text, `${(n / 1024).toFixed(1)} KiB`];
  return [text, ''];
}

// A flag list such as "ASLR support; DEP support; " as "ASLR support, DEP support".
export function flagWords(text) {
  return text.split(';').map((w) => w.trim()).filter((w) => w !== '').join(', ');
}

// The shown text and hover hint of a "_hex"/"_dec"/"_desc" family: a time
// as its date, a size in bytes, any other number in hex with the decimal
// value in the hint; a flag list as words.
export function familyValue(base, hexText, dec, desc) {
  const words = typeof desc === 'string' && desc !== '' ? flagWords(desc) : '';
  const numbers = [hexText, dec].filter((v) => v !== undefined).join(' = ');
  if (isTimeKey(base) && words !== '') return [words, numbers];
  if (isSizeKey(base) && dec !== undefined) {
    const [bytes, scaled] = bytesText(dec);
    return [[bytes, words].filter((v) => v !== '').join(' \u2013 '), [hexText, scaled].filter((v) => v).join(', ')];
  }
  const number = hexText ?? (dec === undefined ? '' : String(dec));
  const hint = hexText !== undefined && dec !== undefined ? `${dec} decimal` : '';
  return [[number, words].filter((v) => v !== '').join(' \u2013 '), hint];
}

// The shown text and hover hint of a plain value.
export function plainValue(key, value) {
  if (typeof value === 'boolean') return [value ? 'Yes' : 'No', ''];
  if (typeof value === 'number' && isSizeKey(key)) return bytesText(value);
  if (typeof value === 'string' && /; $/.test(value)) return [flagWords(value), ''];
  return [String(value), ''];
}

// Resource types by number (winuser.h's RT_ values).
const RESOURCE_TYPES = {
  1: 'Cursor', 2: 'Bitmap', 3: 'Icon', 4: 'Menu', 5: 'Dialog', 6: 'String table', 7: 'Font directory',
  8: 'Font', 9: 'Accelerators', 10: 'Raw data (RCDATA)', 11: 'Message table', 12: 'Cursor group',
  14: 'Icon group', 16: 'Version information', 17: 'Dialog include', 19: 'Plug and Play', 20: 'VxD',
  21: 'Animated cursor', 22: 'Animated icon', 23: 'HTML', 24: 'Manifest',
};

export function resourceTypeName(id) {
  return RESOURCE_TYPES[Number(id)] ?? `Type ${id}`;
}

// Language identifiers: the primary language in the low 10 bits, the
// sublanguage above them.
const LANGUAGES = {
  0x0000: 'Language neutral', 0x0400: 'Process default language', 0x0800: 'System default language',
  0x0401: 'Arabic (Saudi Arabia)', 0x0402: 'Bulgarian (Bulgaria)', 0x0403: 'Catalan (Spain)',
  0x0404: 'Chinese (Traditional, Taiwan)', 0x0405: 'Czech (Czech Republic)', 0x0406: 'Danish (Denmark)',
  0x0407: 'German (Germany)', 0x0408: 'Greek (Greece)', 0x0409: 'English (United States)',
  0x040a: 'Spanish (Spain, traditional sort)', 0x040b: 'Finnish (Finland)', 0x040c: 'French (France)',
  0x040d: 'Hebrew (Israel)', 0x040e: 'Hungarian (Hungary)', 0x040f: 'Icelandic (Iceland)',
  0x0410: 'Italian (Italy)', 0x0411: 'Japanese (Japan)', 0x0412: 'Korean (Korea)', 0x0413: 'Dutch (Netherlands)',
  0x0414: 'Norwegian, Bokm\u00e5l (Norway)', 0x0415: 'Polish (Poland)', 0x0416: 'Portuguese (Brazil)',
  0x0418: 'Romanian (Romania)', 0x0419: 'Russian (Russia)', 0x041a: 'Croatian (Croatia)',
  0x041b: 'Slovak (Slovakia)', 0x041c: 'Albanian (Albania)', 0x041d: 'Swedish (Sweden)', 0x041e: 'Thai (Thailand)',
  0x041f: 'Turkish (Turkey)', 0x0421: 'Indonesian (Indonesia)', 0x0422: 'Ukrainian (Ukraine)',
  0x0423: 'Belarusian (Belarus)', 0x0424: 'Slovenian (Slovenia)', 0x0425: 'Estonian (Estonia)',
  0x0426: 'Latvian (Latvia)', 0x0427: 'Lithuanian (Lithuania)', 0x0429: 'Persian (Iran)',
  0x042a: 'Vietnamese (Vietnam)', 0x042d: 'Basque (Spain)', 0x0439: 'Hindi (India)',
  0x043e: 'Malay (Malaysia)', 0x0804: 'Chinese (Simplified, PRC)', 0x0807: 'German (Switzerland)',
  0x0809: 'English (United Kingdom)', 0x080a: 'Spanish (Mexico)', 0x080c: 'French (Belgium)',
  0x0810: 'Italian (Switzerland)', 0x0813: 'Dutch (Belgium)', 0x0816: 'Portuguese (Portugal)',
  0x0c04: 'Chinese (Traditional, Hong Kong SAR)', 0x0c07: 'German (Austria)', 0x0c09: 'English (Australia)',
  0x0c0a: 'Spanish (Spain, international sort)', 0x0c0c: 'French (Canada)', 0x1004: 'Chinese (Simplified, Singapore)',
  0x1009: 'English (Canada)', 0x100c: 'French (Switzerland)',
};

// "English (United States)"; for a sublanguage not in the table, the primary
// language's name and the sublanguage number.
export function languageName(id) {
  const n = Number(id);
  if (n in LANGUAGES) return LANGUAGES[n];
  const primary = LANGUAGES[(n & 0x3ff) | 0x400];
  if (primary !== undefined) return `${primary.replace(/ \(.*\)$/, '')} (sublanguage ${n >> 10})`;
  return `Language 0x${n.toString(16).padStart(4, '0')}`;
}
