// The server speaks code page 936 (GBK): replies are decoded from it and request bodies encoded in it, as
// the Python client does. Node's TextDecoder knows 'gbk' when Node is built with full ICU (Debian's nodejs
// is); a Node built with small ICU does not, and then iconv-lite (pure JavaScript) decodes instead. Both
// give the same text. Encoding is always iconv-lite's (TextEncoder knows only UTF-8); characters that code
// page 936 lacks become "?".
import iconv from 'iconv-lite';

function icuDecoder() {
  try {
    return new TextDecoder('gbk');
  } catch {
    return null;
  }
}

const ICU = icuDecoder();

export function decodeWithIconv(bytes) {
  return iconv.decode(Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength), 'cp936');
}

export function decodeCp936(bytes) {
  return ICU ? ICU.decode(bytes) : decodeWithIconv(bytes);
}

export function encodeCp936(text) {
  return iconv.encode(text, 'cp936');
}
