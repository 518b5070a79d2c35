// The MCP server against the real Tarnwick Server, driven by the MCP SDK's own client over stdio.
//
//   node clients/mcp/test/e2e.mjs SERVER_BINARY
//
// Builds a small program with mingw-w64, starts the server on a free loopback port and the MCP server as a
// child process, then lists the tools, opens the program, pages through a long list, converts an address
// and checks that server errors come back as tool errors. A stand-in HTTP server checks the bearer token.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test, after, before } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { decodeCp936, decodeWithIconv, encodeCp936 } from '../codepage.js';

const SERVER_BINARY = process.argv[2];
const INDEX = new URL('../index.js', import.meta.url).pathname;
const TABLE = JSON.parse(readFileSync(new URL('../tools.json', import.meta.url), 'utf8'));
// "[监听地址] ", the label of the banner line that names the listen address: code page 936 as stored, or
// UTF-8 when the server writes its console lines for a UTF-8 terminal.
const LISTEN_LABELS = [Buffer.from([0x5b, 0xbc, 0xe0, 0xcc, 0xfd, 0xb5, 0xd8, 0xd6, 0xb7, 0x5d, 0x20]),
  Buffer.from('[监听地址] ', 'utf8')];
const PROGRAM_C = `
#include <stdio.h>
#include <windows.h>
int main(void) {
    printf("%lu\\n", GetTickCount());
    ExitProcess(0);
}
`;

const work = mkdtempSync(join(tmpdir(), 'tarnwick-mcp-'));
let server;
let client;

function startServer(extraArgs = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(SERVER_BINARY, ['--listen', 'http://127.0.0.1:0', ...extraArgs],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let seen = Buffer.alloc(0);
    child.stdout.on('data', (chunk) => {
      if (seen === null) return;
      seen = Buffer.concat([seen, chunk]);
      for (const line of seen.toString('latin1').split('\n')) {
        const bytes = Buffer.from(line, 'latin1');
        const labelled = LISTEN_LABELS.some((label) => bytes.subarray(0, label.length).equals(label));
        const port = labelled && /:(\d+)\s*$/.exec(line);
        if (port) {
          seen = null;
          resolve({ child, url: `http://127.0.0.1:${port[1]}` });
          return;
        }
      }
    });
    child.on('exit', (code) => reject(new Error(`server ended with ${code} before listening`)));
  });
}

async function connect(url, extraArgs = []) {
  const transport = new StdioClientTransport({
    command: process.execPath, args: [INDEX, '--url', url, ...extraArgs], stderr: 'inherit',
  });
  const mcp = new Client({ name: 'tarnwick-e2e', version: '1.0.0' });
  await mcp.connect(transport);
  return mcp;
}

async function call(name, args) {
  const reply = await client.callTool({ name, arguments: args });
  assert.equal(reply.content.length, 1);
  return { isError: reply.isError === true, text: reply.content[0].text };
}

async function success(name, args = {}) {
  const reply = await call(name, args);
  assert.equal(reply.isError, false, `${name}: ${reply.text}`);
  return JSON.parse(reply.text);
}

before(async () => {
  writeFileSync(join(work, 'program.c'), PROGRAM_C);
  execFileSync('x86_64-w64-mingw32-gcc', ['-O1', '-Wl,--dynamicbase', '-o', 'program.exe', 'program.c'],
    { cwd: work, stdio: 'inherit' });
  server = await startServer();
  client = await connect(server.url);
});

after(async () => {
  await client?.close();
  if (server) {
    const ended = new Promise((resolve) => server.child.on('exit', resolve));
    server.child.kill('SIGINT');
    assert.equal(await ended, 0);
  }
  rmSync(work, { recursive: true, force: true });
});

test('one tool per interface, each with a description and an input schema', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), TABLE.tools.map((t) => t.name).sort());
  assert.equal(new Set(TABLE.tools.map((t) => t.interface)).size, TABLE.tools.length);
  for (const name of ['open_file', 'section', 'import_all', 'rva_to_foa', 'hex_ascii', 'close_file']) {
    assert.ok(tools.some((t) => t.name === name), name);
  }
  for (const tool of tools) {
    assert.ok(tool.description.length > 80 && tool.description.includes('Example arguments'), tool.name);
    assert.equal(tool.inputSchema.type, 'object', tool.name);
  }
  const hex = tools.find((t) => t.name === 'hex_ascii');
  assert.deepEqual(hex.inputSchema.required, ['start', 'length']);
  assert.ok(hex.inputSchema.properties.offset && hex.inputSchema.properties.limit);
  assert.equal(tools.find((t) => t.name === 'rva_to_foa').inputSchema.properties.offset, undefined);
});

test('open a mingw-built program, page through its hex dump, convert an address', async () => {
  const path = join(work, 'program.exe');
  const opened = await success('open_file', { path });
  assert.equal(opened.file_path, path);
  assert.equal(opened.file_size, readFileSync(path).length);

  // 8192 bytes are 512 lines: pages of 200, 200 and 112.
  const first = await success('hex_ascii', { start: '0', length: '0x2000', limit: 200 });
  assert.deepEqual(first.paging, {
    list: 'result.hex_ascii_info.hex_ascii_data', offset: 0, limit: 200, returned: 200, total: 512, next_offset: 200,
  });
  assert.equal(first.result.hex_ascii_info.hex_ascii_data.length, 200);
  assert.equal(first.result.hex_ascii_info.statistics.total_lines, 512);
  assert.deepEqual(first.result.hex_ascii_info.hex_ascii_data[0].hex_array.slice(0, 2), ['4D', '5A']);
  const second = await success('hex_ascii', { start: 0, length: 8192, offset: 200, limit: 200 });
  assert.equal(second.paging.returned, 200);
  assert.equal(second.paging.next_offset, 400);
  assert.equal(second.result.hex_ascii_info.hex_ascii_data[0].line_offset_dec, 200 * 16);
  const last = await success('hex_ascii', { start: 0, length: 8192, offset: 500, limit: 50 });
  assert.equal(last.paging.returned, 12);
  assert.equal(last.paging.next_offset, null);
  const beyond = await success('hex_ascii', { start: 0, length: 8192, offset: 600 });
  assert.equal(beyond.paging.returned, 0);
  // A page that would be too long for an agent is shortened, and says so: under 60000 characters with a
  // limit, under 20000 without.
  for (const [args, bound] of [[{ limit: 2000 }, 60000], [{}, 20000]]) {
    const long = await call('hex_ascii', { start: 0, length: '0x8000', ...args });
    assert.ok(long.text.length <= bound, `${long.text.length} characters`);
    const cut = JSON.parse(long.text).paging;
    assert.ok(cut.returned > 0 && cut.returned < 2048 && cut.next_offset === cut.returned, JSON.stringify(cut));
    assert.match(cut.note, /^shortened to \d+ items/);
  }

  // The first section's RVA lands on its raw data offset.
  const sections = await success('section');
  assert.equal(sections.paging.total, sections.result.section_info.section_count);
  const text = sections.result.section_info.sections[0];
  const converted = await success('rva_to_foa', { rva: text.virtual_address_rva_hex });
  assert.equal(converted.rva_to_foa_result.final_result.foa_dec, text.raw_data_offset_foa_dec);

  // Switches are booleans, sent as "true"/"false" in their places.
  const anyCase = await success('import_by_function', { function: 'exitprocess' });
  assert.equal(anyCase.paging.total, 1, JSON.stringify(anyCase));
  const exactCase = await success('import_by_function', { function: 'exitprocess', case_sensitive: true });
  assert.ok(!exactCase.paging || exactCase.paging.total === 0, JSON.stringify(exactCase));

  // Relocation types carry full-width parentheses, sent in code page 936.
  const relocs = await call('fix_reloc_page', {});
  assert.equal(relocs.isError, false, relocs.text);
  assert.ok(relocs.text.includes('"ABSOLUTE（Meaningless）"'), 'full-width parentheses decoded');
  assert.ok(!relocs.text.includes('\uFFFD'));
});

// A DLL that imports `count` functions from each of KERNEL32 and msvcrt (their import libraries' own names).
function manyImportsDll(count) {
  const names = (library) => execFileSync('x86_64-w64-mingw32-nm', [`/usr/x86_64-w64-mingw32/lib/lib${library}.a`],
    { encoding: 'utf8', maxBuffer: 1 << 24 }).split('\n').map((line) => / I __imp_([A-Za-z_][A-Za-z0-9_]*)$/.exec(line)?.[1])
    .filter(Boolean);
  const chosen = [...new Set(names('kernel32'))].sort().slice(0, count)
    .concat([...new Set(names('msvcrt'))].sort().slice(0, count));
  const source = chosen.map((name) => `extern void *__imp_${name};`).join('\n') +
    `\n__declspec(dllexport) void *const table[] = {${chosen.map((name) => `&__imp_${name}`).join(',')}};\n`;
  writeFileSync(join(work, 'many.c'), source);
  execFileSync('x86_64-w64-mingw32-gcc', ['-shared', '-nostartfiles', '-o', 'many.dll', 'many.c', '-lkernel32', '-lmsvcrt'],
    { cwd: work, stdio: 'inherit' });
  return join(work, 'many.dll');
}

test('a DLL with many imports pages by function: every reply is JSON, every function is reached once', async () => {
  const path = manyImportsDll(400);
  await success('open_file', { path });
  const direct = await fetch(`${server.url}/`, {
    method: 'POST', headers: { 'Tarnwick-Session': 'many-imports' },
    body: JSON.stringify({ class: 'PE', interface: 'Open', params: [path] }),
  }).then(() => fetch(`${server.url}/`, {
    method: 'POST', headers: { 'Tarnwick-Session': 'many-imports' },
    body: JSON.stringify({ class: 'PE', interface: 'ImportAll', params: [] }),
  })).then((response) => response.json());
  const expected = direct.result.import_all_info.import_modules
    .flatMap((m) => m.import_functions.map((f) => `${m.dll_name}!${f.function_info}`));
  assert.ok(expected.length >= 800, `${expected.length} functions`);

  for (const [args, bound] of [[{}, 20000], [{ limit: 1 }, 60000], [{ limit: 10000 }, 60000]]) {
    const seen = [];
    let pages = 0;
    for (let offset = 0; offset !== null; pages++) {
      const reply = await call('import_all', { ...args, offset });
      assert.equal(reply.isError, false, reply.text);
      assert.ok(reply.text.length <= bound, `${reply.text.length} characters`);
      const page = JSON.parse(reply.text);
      assert.equal(page.paging.total, expected.length);
      const modules = page.result.import_all_info.import_modules;
      for (const m of modules) for (const f of m.import_functions) seen.push(`${m.dll_name}!${f.function_info}`);
      assert.equal(modules.reduce((n, m) => n + m.import_functions.length, 0), page.paging.returned);
      if (args.limit === 1) assert.equal(page.paging.returned, 1);
      offset = page.paging.next_offset;
    }
    assert.deepEqual(seen, expected, JSON.stringify(args));
    if (args.limit === 10000) assert.ok(pages > 1, 'a page over the bound is shortened');
  }
  // A page that holds part of a DLL's functions says which part.
  const part = await success('import_all', { offset: 3, limit: 2 });
  assert.deepEqual(part.result.import_all_info.import_modules[0].import_functions_page, {
    offset: 3, returned: 2, total: direct.result.import_all_info.import_modules[0].import_functions.length,
  });

  // Strings: a text filter (any case) and a minimum length.
  const filtered = await success('strings', { contains: 'getproc', min_length: '6' });
  assert.ok(filtered.paging.total > 0);
  for (const s of filtered.result.strings_info.strings) {
    assert.match(s.text, /getproc/i);
    assert.ok(s.length >= 6);
  }
  assert.equal(filtered.result.strings_info.min_length, 6);
});

test('an unknown tool name is answered with the nearest tool names', async () => {
  const misspelt = await call('secton', {});
  assert.equal(misspelt.isError, true);
  assert.match(misspelt.text, /^unknown tool "secton"; the nearest tools are section, /);
  const reply = await call('import_al', {});
  assert.match(reply.text, /the nearest tools are import_all, /);
});

test('server errors come back as tool errors with the server text', async () => {
  const refused = await call('rva_to_foa', { rva: '0' });
  assert.deepEqual(refused, { isError: true, text: 'Invalid parameters (HTTP 400)' });
  const missing = await call('get_process_address', { dll_name: 'no-such-library.dll', function: 'f' });
  assert.equal(missing.isError, false, missing.text);
  await success('close_file');
  assert.deepEqual(await call('section', {}), {
    isError: true, text: 'PE file is not opened, please call open first (HTTP 400)',
  });
  const malformed = await call('rva_to_foa', { rva: 'twelve' });
  assert.equal(malformed.isError, true);
  assert.match(malformed.text, /rva/);
});

test('each MCP process works in a session of its own; --shared works in the default one', async () => {
  const path = join(work, 'program.exe');
  const own = await connect(server.url);
  const shared = await connect(server.url, ['--shared']);
  const direct = (interfaceName, params = []) => fetch(`${server.url}/`, {
    method: 'POST', body: JSON.stringify({ class: 'PE', interface: interfaceName, params }),
  }).then((response) => response.json());
  const succeeds = async (mcp, name, args = {}) => {
    const reply = await mcp.callTool({ name, arguments: args });
    assert.notEqual(reply.isError, true, `${name}: ${reply.content[0].text}`);
  };
  try {
    await succeeds(own, 'open_file', { path });
    // Neither the first MCP process nor a client without a session sees that file.
    assert.equal((await call('section', {})).isError, true);
    assert.equal((await direct('Section')).status, 'error');
    await succeeds(shared, 'open_file', { path });
    assert.equal((await direct('Section')).status, 'success');
    await succeeds(own, 'close_file');
    assert.equal((await direct('Close')).status, 'success');
  } finally {
    await own.close();
    await shared.close();
  }
});

test('the session token is the one the server made for the first request, and is closed on exit', async () => {
  const seen = [];
  let minted = 0;
  const fake = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      const asked = request.headers['tarnwick-session'];
      seen.push([asked, JSON.parse(body).interface]);
      const token = asked === 'new' ? `minted${++minted}` : asked;
      // Slow enough that calls made together would all ask for a token if the client did not wait.
      setTimeout(() => {
        response.writeHead(200, { 'Content-Type': 'application/json', 'Tarnwick-Session': token });
        response.end('{"status":"success","result":{}}');
      }, 100);
    });
  });
  await new Promise((resolve) => fake.listen(0, '127.0.0.1', resolve));
  const mcp = await connect(`http://127.0.0.1:${fake.address().port}`);
  try {
    await Promise.all(['open_file', 'dos_head', 'nt_head'].map((name) => mcp.callTool({
      name, arguments: name === 'open_file' ? { path: '/x.exe' } : {},
    })));
    await mcp.callTool({ name: 'section', arguments: {} });
  } finally {
    await mcp.close();
    fake.close();
  }
  assert.equal(minted, 1);
  assert.deepEqual(seen[0][0], 'new');
  assert.ok(seen.slice(1).every(([token]) => token === 'minted1'), JSON.stringify(seen));
  assert.deepEqual(seen[seen.length - 1], ['minted1', 'Close']);
});

test('40 MCP processes in a row, each opening a file, never meet a cap of 2 sessions', async () => {
  const path = join(work, 'program.exe');
  const small = await startServer(['--max-sessions', '2']);
  const ended = new Promise((resolve) => small.child.on('exit', resolve));
  try {
    // Ended in turn by closing stdin (an editor closing the agent), SIGTERM and SIGINT.
    for (let i = 0; i < 40; i++) {
      const transport = new StdioClientTransport({
        command: process.execPath, args: [INDEX, '--url', small.url], stderr: 'inherit',
      });
      const mcp = new Client({ name: 'tarnwick-e2e', version: '1.0.0' });
      await mcp.connect(transport);
      const opened = await mcp.callTool({ name: 'open_file', arguments: { path } });
      assert.notEqual(opened.isError, true, `process ${i}: ${opened.content[0].text}`);
      const way = i % 3;
      if (way === 0) {
        await mcp.close();
      } else {
        const child = transport._process;
        const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
        child.kill(way === 1 ? 'SIGTERM' : 'SIGINT');
        assert.equal(await exited, way === 1 ? 143 : 130);
        await mcp.close();
      }
    }
  } finally {
    small.child.kill('SIGINT');
    await ended;
  }
});

test('both code page 936 decoders agree, and encoding is their inverse', () => {
  const bytes = new Uint8Array([...Buffer.from('DIR64'), 0xa3, 0xa8, ...Buffer.from('64 bit'), 0xa3, 0xa9,
    0xa1, 0xfa, 0xa1, 0xdd, 0xbc, 0xe0, 0xcc, 0xfd]);
  assert.equal(decodeCp936(bytes), 'DIR64（64 bit）→≥监听');
  assert.equal(decodeWithIconv(bytes), decodeCp936(bytes));
  assert.deepEqual(new Uint8Array(encodeCp936('DIR64（64 bit）→≥监听')), bytes);
});

test('--token-file sends the first line as a bearer token', async () => {
  const seen = [];
  const fake = createServer((request, response) => {
    seen.push(request.headers.authorization);
    response.writeHead(400, { 'Content-Type': 'application/json' });
    response.end('{"status":"error","error":"Invalid parameters"}');
  });
  await new Promise((resolve) => fake.listen(0, '127.0.0.1', resolve));
  const tokenFile = join(work, 'token');
  writeFileSync(tokenFile, 's3cret-token\r\nsecond line\n');
  const withToken = await connect(`http://127.0.0.1:${fake.address().port}`, ['--token-file', tokenFile]);
  try {
    const reply = await withToken.callTool({ name: 'close_file', arguments: {} });
    assert.equal(reply.isError, true);
    assert.deepEqual(seen, ['Bearer s3cret-token']);
  } finally {
    await withToken.close();
    fake.close();
  }
});
