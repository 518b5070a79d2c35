// The workbench page in a real browser against the real server: what each
// view shows is compared with the server's own replies to the same requests.
import { test as base, expect } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startServer } from './server.mjs';

const ui = () => process.env.TARNWICK_UI_URL;
// A search length past the end of the sample: the search covers the whole file.
const WHOLE_FILE = String(1 << 20);
const sample = () => process.env.TARNWICK_SAMPLE;
const shots = process.env.TARNWICK_SCREENSHOTS || path.resolve('../../build/browser-screenshots');

// The browser's own log line for a reply of /api with status 400 or 401: the
// API's way of answering a failure (the page shows the text), not a fault of
// the page.
const API_FAILURE_LOG = /^Failed to load resource: the server responded with a status of (400 \(Bad Request\)|401 \(Unauthorized\))$/;

// The page keeps its session token in the tab's session storage; each test
// gives its pages a token of its own, so that the API calls of the test read
// what its pages opened (a page closes its session when it goes away).
let SESSION = '';
let sessionCount = 0;
const sessionsWithSample = new Set();

// Every test fails on an uncaught exception or a console error of the page.
const test = base.extend({
  page: async ({ page }, use) => {
    SESSION = `browser-tests-${++sessionCount}`;
    await page.addInitScript((token) => sessionStorage.setItem('tarnwick.session', token), SESSION);
    const problems = [];
    page.on('pageerror', (error) => problems.push(`exception: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      if (API_FAILURE_LOG.test(message.text()) && message.location().url.endsWith('/api')) return;
      problems.push(`console: ${message.text()}`);
    });
    await use(page);
    expect(problems).toEqual([]);
  },
});

// The reply of the API to one request, through the workbench's /api, in the pages' session; the
// session's first request other than Open opens the sample first.
async function api(request, name, params = []) {
  if (name !== 'Open' && !sessionsWithSample.has(SESSION)) {
    sessionsWithSample.add(SESSION);
    await api(request, 'Open', [sample()]);
  }
  const response = await request.post(`${ui()}/api`, {
    data: { class: 'PE', interface: name, params }, headers: { 'Tarnwick-Session': SESSION },
  });
  return response.json();
}

function viewUrl(view, extra = {}) {
  return `${ui()}/?${new URLSearchParams({ open: sample(), view, ...extra })}`;
}

async function screenshot(page, name) {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

test.describe.configure({ mode: 'serial' });

test('opens a program through the Open field', async ({ page }) => {
  await page.goto(`${ui()}/`);
  await page.locator('#open-path').fill(sample());
  await screenshot(page, 'open');
  await page.locator('#open-path').press('Enter');
  await expect(page.locator('#opened-path')).toHaveText(sample());
  await expect(page).toHaveURL(/view=overview/);
  await expect(page.locator('#file-line')).toContainText('The PE file has been successfully opened');
  await expect(page.locator('#security-badges .badge')).not.toHaveCount(0);
  await expect(page.locator('#width-badge')).toHaveText('PE32+');
  await expect(page.locator('text=PE identifier')).toBeVisible();
  await screenshot(page, 'overview');
});

test('the Sections view lists the sections of the Section report and draws one shape each', async ({ page, request }) => {
  await page.goto(viewUrl('sections'));
  const report = await api(request, 'Section');
  const names = report.result.section_info.sections.map((s) => s.section_name);
  expect(names.length).toBeGreaterThan(3);
  await expect(page.locator('#section-table tbody tr td:nth-child(2)')).toHaveText(names);
  await expect(page.locator('#section-layout g.section-shape')).toHaveCount(names.length);
  const drawn = await page.locator('#section-layout g.section-shape').evaluateAll((gs) => gs.map((g) => g.dataset.name));
  expect(drawn).toEqual(names);
  // Entropy per section only where the server has the Hashes interface.
  const hashes = await api(request, 'Hashes');
  const entropyHeading = page.locator('#section-table th', { hasText: 'Entropy' });
  if (hashes.status === 'success') {
    const values = hashes.result.hashes_info.sections.map((s) => s.entropy.toFixed(2));
    await expect(page.locator('#section-table tbody tr td:nth-child(8)')).toHaveText(values);
  } else {
    await expect(entropyHeading).toHaveCount(0);
  }
  await screenshot(page, 'sections');
});

// A reply of the Hashes interface (triage) for the sample, as the server
// words one: the page shows it wherever the server answers the interface.
function hashesReply(sections, fileSize) {
  const hexDec = (name, value) => ({ [`${name}_hex`]: `0x${value.toString(16).padStart(8, '0')}`, [`${name}_dec`]: value });
  return {
    status: 'success',
    result: {
      message: 'File and section hashes computed',
      hashes_info: {
        ...hexDec('file_size', fileSize),
        file_md5: '0123456789abcdef0123456789abcdef',
        file_sha1: '0123456789abcdef0123456789abcdef01234567',
        file_sha256: '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef',
        overlay: { reason: 'No overlay (the file ends where its headers, sections and data directories end)' },
        section_count: sections.length,
        sections: sections.map((s, i) => ({
          section_index: s.section_index, section_name: s.section_name,
          ...hexDec('raw_data_offset_foa', s.raw_data_offset_foa_dec), ...hexDec('raw_data_size', s.raw_data_size_dec),
          entropy: (i % 8) + 0.5, md5: '', sha256: '',
        })),
      },
    },
    timestamp: 1,
  };
}

test('triage interfaces light up the Overview and Sections views when the server answers them', async ({ page, request }) => {
  const report = await api(request, 'Section');
  const sections = report.result.section_info.sections;
  const basic = await api(request, 'FileBasicInfo');
  const reply = hashesReply(sections, basic.result.file_basic_info.file_size_bytes);
  await page.route(`${ui()}/api`, (route) => (JSON.parse(route.request().postData()).interface === 'Hashes'
    ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) })
    : route.continue()));
  await page.goto(viewUrl('overview'));
  await expect(page.locator('main')).toContainText(reply.result.hashes_info.file_sha256);
  await page.goto(viewUrl('sections'));
  await expect(page.locator('#section-table tbody tr td:nth-child(8)'))
    .toHaveText(sections.map((s, i) => ((i % 8) + 0.5).toFixed(2)));
});

// Every key of a reply, at any depth.
function replyKeys(value, keys = new Set()) {
  if (Array.isArray(value)) value.forEach((v) => replyKeys(v, keys));
  else if (value && typeof value === 'object') {
    for (const [key, v] of Object.entries(value)) {
      keys.add(key);
      replyKeys(v, keys);
    }
  }
  return keys;
}

test('the Overview labels its rows in words, shows sizes in bytes and the linker version from the linker fields',
  async ({ page, request }) => {
    const keys = new Set();
    for (const name of ['NtHead', 'ModuleStatus', 'FileBasicInfo', 'Hashes', 'Anomalies']) {
      replyKeys((await api(request, name)).result, keys);
    }
    await page.goto(viewUrl('overview'));
    await expect(page.locator('main h3', { hasText: 'Anomalies' })).toBeVisible();
    await expect(page.locator('main .note', { hasText: 'Loading' })).toHaveCount(0);
    const labels = await page.locator('main th').allTextContents();
    expect(labels.length).toBeGreaterThan(20);
    expect(labels.filter((label) => keys.has(label) || label.includes('_'))).toEqual([]);

    const optional = (await api(request, 'NtHead')).result.nt_head_info.image_optional_header;
    await expect(page.locator('#linker-version'))
      .toHaveText(`${optional.major_linker_version_dec}.${optional.minor_linker_version_dec}`);
    const imageVersion = page.locator('tr[data-key="linker_version"]');
    await expect(imageVersion.locator('th')).toHaveText('Image version');
    await expect(imageVersion.locator('td')).toHaveText(optional.version_info.image_version);

    const size = (await api(request, 'FileBasicInfo')).result.file_basic_info.file_size_bytes;
    const sizeCell = page.locator('tr[data-key="file_size_bytes"] td');
    await expect(sizeCell).toHaveText(`${size.toLocaleString('en-US')} bytes`);
    await expect(sizeCell.locator('span')).toHaveAttribute('title', `${(size / 1024).toFixed(1)} KiB`);
    const entry = (await api(request, 'FileBasicInfo')).result.optional_header_info;
    const entryCell = page.locator('tr[data-key="entry_point_rva"] td span');
    await expect(entryCell).toHaveText(entry.entry_point_rva_hex);
    await expect(entryCell).toHaveAttribute('title', `${entry.entry_point_rva_dec} decimal`);
    await screenshot(page, 'overview-labels');
  });

test('the Resources view names resource types and languages', async ({ page }) => {
  await page.goto(viewUrl('resources'));
  const tree = page.locator('#resource-tree');
  await expect(tree.locator('summary').first()).toContainText('String table');
  await expect(tree.locator('li.resource-data').first()).toContainText('English (United States)');
  await expect(tree.locator('li.resource-data').first()).toContainText(/\d+ bytes/);
});

// The version fields of the resource DLL, in the Overview's order.
const VERSION_FIELDS = {
  CompanyName: 'Tarnwick Browser', FileDescription: 'Resource sample', FileVersion: '1.2.3.4',
  ProductName: 'Tarnwick', OriginalFilename: 'res.dll', LegalCopyright: 'none reserved',
};

// A manifest asking for administrator rights, with every field the
// Resources view marks, and markup of its own that must stay text.
const MANIFEST = '<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">'
  + '<description><script>window.manifestRan = 1</script><img src="x" onerror="window.manifestRan = 2"/></description>'
  + '<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>'
  + '<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/></requestedPrivileges></security>'
  + '</trustInfo><application xmlns="urn:schemas-microsoft-com:asm.v3"><windowsSettings>'
  + '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>'
  + '<ws2:longPathAware xmlns:ws2="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</ws2:longPathAware>'
  + '</windowsSettings></application><compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1"><application>'
  + '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/></application></compatibility>'
  + '<dependency><dependentAssembly><assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" '
  + 'version="6.0.0.0" processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>'
  + '<img src="y" onerror="window.manifestRan = 3"/></dependentAssembly></dependency></assembly>';

// A DLL with an icon, a version block, a manifest and a PE inside RCDATA,
// built with windres once for the tests that open it.
let resourceDllPath = null;
function resourceDll() {
  if (resourceDllPath) return resourceDllPath;
  const directory = mkdtempSync(path.join(tmpdir(), 'tarnwick-resources-'));
  const side = 32;
  const dib = Buffer.alloc(40 + side * side * 4 + side * 4);
  dib.writeUInt32LE(40, 0);
  dib.writeInt32LE(side, 4);
  dib.writeInt32LE(side * 2, 8);
  dib.writeUInt16LE(1, 12);
  dib.writeUInt16LE(32, 14);
  dib.fill(0xc0, 40, 40 + side * side * 4);
  const ico = Buffer.alloc(22);
  ico.writeUInt16LE(1, 2);
  ico.writeUInt16LE(1, 4);
  ico.writeUInt8(side, 6);
  ico.writeUInt8(side, 7);
  ico.writeUInt16LE(1, 10);
  ico.writeUInt16LE(32, 12);
  ico.writeUInt32LE(dib.length, 14);
  ico.writeUInt32LE(22, 18);
  writeFileSync(path.join(directory, 'app.ico'), Buffer.concat([ico, dib]));
  writeFileSync(path.join(directory, 'payload.bin'), Buffer.concat([Buffer.from('MZ'), Buffer.alloc(62)]));
  writeFileSync(path.join(directory, 'app.manifest'), MANIFEST);
  const values = Object.entries(VERSION_FIELDS).map(([key, value]) => `   VALUE "${key}", "${value}"\n`).join('');
  writeFileSync(path.join(directory, 'res.rc'), '1 ICON "app.ico"\n2 24 "app.manifest"\n7 RCDATA "payload.bin"\n'
    + '1 VERSIONINFO\nFILEVERSION 1,2,3,4\nBEGIN\n BLOCK "StringFileInfo"\n BEGIN\n  BLOCK "040904b0"\n  BEGIN\n'
    + `${values}  END\n END\nEND\n`);
  writeFileSync(path.join(directory, 'res.c'), 'int value;\n');
  const run = (tool, args) => execFileSync(tool, args, { cwd: directory, stdio: 'inherit' });
  run('x86_64-w64-mingw32-windres', ['res.rc', '-O', 'coff', '-o', 'res.o']);
  run('x86_64-w64-mingw32-gcc', ['-shared', '-o', 'res.dll', 'res.c', 'res.o']);
  resourceDllPath = path.join(directory, 'res.dll');
  return resourceDllPath;
}

test('the Resources view draws the icon, the version table, the manifest and warns of a PE inside', async ({ page }) => {
  const dll = resourceDll();
  await page.goto(`${ui()}/?${new URLSearchParams({ open: dll, view: 'resources' })}`);
  const icon = page.locator('#resource-icons img');
  await expect(icon).toHaveCount(1);
  await expect.poll(() => icon.evaluate((img) => img.complete && img.naturalWidth)).toBe(32);
  expect(await icon.evaluate((img) => img.naturalHeight)).toBe(32);
  const version = page.locator('#resource-version table');
  await expect(version.locator('tr', { hasText: 'CompanyName' })).toContainText('Tarnwick Browser');
  await expect(version.locator('tr', { hasText: 'File version' })).toContainText('1.2.3.4');
  await expect(page.locator('#resource-manifest mark').first()).toHaveText('requireAdministrator');
  await expect(page.locator('#resource-manifest pre')).toContainText('requestedExecutionLevel');
  const payload = page.locator('#resource-data tr.warned');
  await expect(payload).toHaveCount(1);
  await expect(payload.locator('.badge.warning')).toHaveText('executable');
  await expect(payload).toContainText('PE/MZ executable');
  await screenshot(page, 'resources-decoded');
  await payload.locator('a').click();
  await expect(page).toHaveURL(/view=hex&offset=0x/);
});

test('the manifest text marks its fields and shows its markup as text', async ({ page }) => {
  await page.goto(`${ui()}/?${new URLSearchParams({ open: resourceDll(), view: 'resources' })}`);
  const text = page.locator('#resource-manifest pre');
  await expect(text).toHaveText(MANIFEST);
  const marks = text.locator('mark.manifest-field');
  await expect(marks).toHaveText(['level="requireAdministrator"', 'uiAccess="false"',
    '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>',
    '<ws2:longPathAware xmlns:ws2="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</ws2:longPathAware>',
    '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>', /^<dependentAssembly>.*<\/dependentAssembly>$/]);
  expect(await marks.evaluateAll((nodes) => nodes.map((n) => n.dataset.field))).toEqual(['level', 'uiAccess',
    'dpiAware', 'longPathAware', 'supportedOS', 'dependentAssembly']);
  // The file's markup made no element and ran nothing.
  expect(await text.evaluate((pre) => [...pre.querySelectorAll('*')].every((n) => n.localName === 'mark'))).toBe(true);
  await expect(page.locator('main img[src="x"], main img[src="y"], main script')).toHaveCount(0);
  expect(await page.evaluate(() => window.manifestRan)).toBeUndefined();
  await text.scrollIntoViewIfNeeded();
  await screenshot(page, 'resources-manifest');
  expect(await nullTexts(page)).toEqual([]);
});

test('the Overview shows the file\'s icon and version fields, and nothing of them for a file without', async ({ page }) => {
  await page.goto(`${ui()}/?${new URLSearchParams({ open: resourceDll(), view: 'overview' })}`);
  const icon = page.locator('#overview-icon');
  await expect.poll(() => icon.evaluate((img) => img.complete && [img.naturalWidth, img.naturalHeight])).toEqual([32, 32]);
  const version = page.locator('#overview-version tr');
  await expect(version.locator('th')).toHaveText(Object.keys(VERSION_FIELDS));
  await expect(version.locator('td')).toHaveText(Object.values(VERSION_FIELDS));
  await screenshot(page, 'overview-product');
  expect(await nullTexts(page)).toEqual([]);

  await page.goto(viewUrl('overview'));  // the sample has a string table only
  await expect(page.locator('main h3', { hasText: 'Anomalies' })).toBeVisible();
  await expect(page.locator('main .note', { hasText: 'Loading' })).toHaveCount(0);
  await expect(page.locator('main h3', { hasText: 'Icon and version' })).toHaveCount(0);
  await expect(page.locator('#overview-icon, #overview-version')).toHaveCount(0);
});

test('the Call view answers an unknown name with the nearest names without sending it, and calls a known one',
  async ({ page }) => {
    const sent = [];
    page.on('request', (r) => { if (r.url().endsWith('/api')) sent.push(JSON.parse(r.postData() ?? '{}').interface); });
    await page.goto(viewUrl('call'));
    const nearest = page.locator('#call-nearest');
    for (const [typed, first] of [['Sectoin', 'Section'], ['hexascii', 'HexASCII'], ['DotNetString', 'DotNetStrings']]) {
      await page.locator('#call-interface').fill(typed);
      await page.locator('#call-send').click();
      await expect(nearest).toContainText(`No interface is called "${typed}"`);
      await expect(nearest.locator('button').first()).toHaveText(first);
      expect(sent, typed).not.toContain(typed);
    }
    await expect(nearest.locator('button')).toHaveCount(3);
    await screenshot(page, 'call-nearest');

    // A nearest name fills the field; its parameters show under it.
    await page.locator('#call-interface').fill('AddCalculater');
    await page.locator('#call-send').click();
    await nearest.getByRole('button', { name: 'AddCalculator' }).click();
    await expect(page.locator('#call-interface')).toHaveValue('AddCalculator');
    await expect(page.locator('#call-hint')).toContainText('AddCalculator: x - the first operand; y');
    await page.locator('#call-params').fill('0x140001000\n0x2F0');
    await page.locator('#call-send').click();
    await expect(page.locator('#call-reply')).toContainText('"expression": "0x0000000140001000 + 0x00000000000002F0 = 0x00000001400012F0"');
    expect(sent.filter((name) => name === 'AddCalculator')).toHaveLength(1);
    // The server's refusal is shown as it words it.
    await page.locator('#call-interface').fill('HexASCII');
    await page.locator('#call-params').fill('zero\n16');
    await page.locator('#call-send').click();
    await expect(page.locator('#call-outcome .error')).toHaveText('Invalid parameters');
    expect(await nullTexts(page)).toEqual([]);
  });

// A C# assembly (PE32+) with a namespace, a nested type, a P/Invoke, a user
// string, an embedded resource, and more types than one page of DotNetTypes;
// compiled with mcs once for the tests that open it.
const BULK_TYPES = 205;
let dotnetAssemblyPath = null;
function dotnetAssembly() {
  if (dotnetAssemblyPath) return dotnetAssemblyPath;
  const directory = mkdtempSync(path.join(tmpdir(), 'tarnwick-dotnet-'));
  const bulk = Array.from({ length: BULK_TYPES }, (_, i) => `  public class Bulk${i} { }\n`).join('');
  writeFileSync(path.join(directory, 'browser.cs'), 'using System;\nusing System.Reflection;\n'
    + 'using System.Runtime.InteropServices;\n[assembly: AssemblyVersion("1.2.3.4")]\n'
    + 'namespace Tarnwick.Browser {\n  public class Outer {\n'
    + '    public class Inner { public static long Counter; public int Twice(int x) { return x * 2; } }\n'
    + '    [DllImport("kernel32.dll")] static extern uint GetTickCount();\n'
    + '    public static string Greet(string name, byte[] key) { return "Hello from the workbench assembly" + name; }\n'
    + '    public static void Main() { Console.WriteLine(Greet("x", null) + GetTickCount()); }\n  }\n}\n'
    + `namespace Tarnwick.Bulk {\n${bulk}}\n`);
  writeFileSync(path.join(directory, 'notes.txt'), 'notes the assembly carries\n');
  execFileSync('mcs', ['-platform:x64', '-resource:notes.txt,Tarnwick.Notes', '-out:browser.exe', 'browser.cs'],
    { cwd: directory, stdio: 'inherit' });
  dotnetAssemblyPath = path.join(directory, 'browser.exe');
  return dotnetAssemblyPath;
}

// The reply of the API to one request over `file`, in a session of its own.
async function apiOn(request, file, name, params = []) {
  const post = async (interfaceName, values) => (await request.post(`${ui()}/api`, {
    data: { class: 'PE', interface: interfaceName, params: values }, headers: { 'Tarnwick-Session': `${SESSION}-own` },
  })).json();
  expect((await post('Open', [file])).status).toBe('success');
  return post(name, params);
}

test('the .NET view shows the assembly, a filterable tree fetched by pages, P/Invoke, user strings and resources',
  async ({ page, request }) => {
    const assembly = dotnetAssembly();
    const pages = [];
    page.on('request', (r) => {
      const body = r.url().endsWith('/api') ? JSON.parse(r.postData() ?? '{}') : {};
      if (body.interface === 'DotNetTypes') pages.push(body.params);
    });
    await page.goto(`${ui()}/?${new URLSearchParams({ open: assembly, view: 'dotnet' })}`);
    await expect(page.locator('#nav a[data-view="dotnet"]')).toBeVisible();
    const info = (await apiOn(request, assembly, 'DotNet')).result.dotnet_info;
    const identity = page.locator('#dotnet-identity-table');
    for (const [key, value] of [['name', 'browser'], ['version', '1.2.3.4'], ['culture', 'neutral'],
      ['mvid', info.module.mvid], ['typeref_hash', info.hashes.typeref_hash]]) {
      await expect(identity.locator(`tr[data-key="${key}"] td`), key).toHaveText(value);
    }
    expect(info.hashes.typeref_hash).toMatch(/^[0-9a-f]{64}$/);
    await expect(page.locator('#dotnet-assembly-refs tbody tr').first()).toContainText('mscorlib');

    // One page of types, then the rest on request.
    const total = BULK_TYPES + 3;
    await expect(page.locator('#dotnet-type-count')).toHaveText(`200 of ${total} types loaded`);
    expect(pages).toEqual([['0', '200']]);
    const tree = page.locator('#dotnet-tree');
    await expect(tree.locator('.dotnet-namespace > summary .mono'))
      .toHaveText(['(no namespace)', 'Tarnwick.Browser', 'Tarnwick.Bulk']);
    await page.locator('#dotnet-filter').fill('Bulk204');
    await expect(tree.locator('.dotnet-type')).toHaveCount(0);
    await expect(page.locator('#dotnet-more-types')).toHaveText(`Load ${total - 200} more of ${total - 200}`);
    await page.locator('#dotnet-all-types').click();
    await expect(page.locator('#dotnet-type-count')).toHaveText(`${total} of ${total} types loaded; 1 matching`);
    expect(pages).toEqual([['0', '200'], ['200', '200']]);
    await expect(page.locator('#dotnet-more-types')).toBeHidden();
    await expect(page.locator('#dotnet-all-types')).toBeHidden();
    await expect(tree.locator('.dotnet-type .type-name')).toHaveText(['Bulk204']);

    // A method's name finds its type, nested types under their outer type's namespace.
    await page.locator('#dotnet-filter').fill('twice');
    const inner = tree.locator('.dotnet-type');
    await expect(inner.locator('.type-name')).toHaveText(['Outer/Inner']);
    await expect(tree.locator('.dotnet-namespace > summary .mono')).toHaveText(['Tarnwick.Browser']);
    await expect(inner.locator('.dotnet-method .signature')).toHaveText(['int32 Twice(int32)']);
    await page.locator('#dotnet-filter').fill('Tarnwick.Browser.Outer');
    await expect(tree.locator('.dotnet-type .type-name')).toHaveText(['Outer', 'Outer/Inner']);
    const outer = await tree.locator('.dotnet-type').first().locator('.dotnet-method .signature').allTextContents();
    expect(outer).toEqual(expect.arrayContaining(['string Greet(string, uint8[])', 'uint32 GetTickCount()']));
    await expect(tree.locator('.dotnet-type').nth(1).locator('.dotnet-field')).toContainText('int64 Counter');
    await screenshot(page, 'dotnet');
    await page.locator('#dotnet-filter').fill('no such member');
    await expect(tree.locator('.dotnet-namespace')).toHaveCount(0);

    const pinvoke = page.locator('#dotnet-pinvokes tbody tr');
    await expect(pinvoke).toHaveCount(1);
    await expect(pinvoke.locator('td')).toHaveText(['kernel32.dll', 'GetTickCount', 'Tarnwick.Browser.Outer::GetTickCount',
      'uint32 GetTickCount()', 'CallConvWinapi']);
    await expect(page.locator('#dotnet-resources tbody tr td').first()).toHaveText('Tarnwick.Notes');
    expect(await nullTexts(page)).toEqual([]);

    // A user string's offset opens Hex on the string's first character.
    const greeting = page.locator('#dotnet-strings tbody tr', { hasText: 'Hello from the workbench assembly' });
    const listed = (await apiOn(request, assembly, 'DotNetStrings')).result.dotnet_strings.strings
      .find((s) => s.text === 'Hello from the workbench assembly');
    const heap = info.metadata_root.streams.find((s) => s.name === '#US');
    const at = heap.file_offset_dec + listed.offset_dec + 1;  // after its one-byte length
    await greeting.getByRole('link', { name: listed.offset_hex }).click();
    await expect(page).toHaveURL(new RegExp(`view=hex&offset=0x0*${at.toString(16)}(&|$)`));
    const target = page.locator('#hex-view .b.target');
    await expect(target).toHaveAttribute('data-off', String(at));
    await expect(target).toHaveText('48');  // "H" in UTF-16
    await expect(page.locator(`#hex-view .b[data-off="${at + 1}"]`)).toHaveText('00');
  });

test('a .NET report that fails shows its error where its part would be, and the other parts stay', async ({ page }) => {
  const failing = new Set(['DotNetTypes', 'DotNetStrings']);
  await page.route(`${ui()}/api`, (route) => (failing.has(JSON.parse(route.request().postData()).interface)
    ? route.fulfill({ status: 400, contentType: 'application/json',
      body: JSON.stringify({ status: 'error', result: { error: 'Table MethodDef does not fit in the #~ stream' } }) })
    : route.continue()));
  await page.goto(`${ui()}/?${new URLSearchParams({ open: dotnetAssembly(), view: 'dotnet' })}`);
  await expect(page.locator('#dotnet-types .error')).toHaveText('Table MethodDef does not fit in the #~ stream');
  await expect(page.locator('#dotnet-strings .error')).toHaveText('Table MethodDef does not fit in the #~ stream');
  await expect(page.locator('#dotnet-identity-table tr[data-key="name"] td')).toHaveText('browser');
  await expect(page.locator('#dotnet-pinvokes tbody tr')).toHaveCount(1);
  await expect(page.locator('#dotnet-resources tbody tr')).toHaveCount(1);
  for (const button of ['#dotnet-more-types', '#dotnet-all-types']) await expect(page.locator(button)).toBeHidden();
});

test('a native program has no .NET view in the menu, and the view says it is not .NET', async ({ page }) => {
  await page.goto(viewUrl('overview'));
  await expect(page.locator('#security-badges .badge')).not.toHaveCount(0);
  await expect(page.locator('#busy')).toBeHidden();
  await expect(page.locator('#nav a[data-view="dotnet"]')).toBeHidden();
  await page.goto(viewUrl('dotnet'));
  await expect(page.locator('#dotnet-none')).toHaveText('Not a .NET assembly');
  await expect(page.locator('main')).toContainText('no CLR header');
});

test('the imports filter finds a known function and hides the others', async ({ page }) => {
  await page.goto(viewUrl('imports'));
  await expect(page.locator('#import-tree details')).not.toHaveCount(0);
  await page.locator('#import-filter').fill('GetTickCount');
  const functions = page.locator('#import-tree li');
  await expect(functions).toHaveCount(1);
  await expect(functions.first()).toContainText('GetTickCount');
  await expect(page.locator('#import-tree summary')).toContainText(['KERNEL32.dll']);
  await screenshot(page, 'imports');
});

test('go to an RVA in the hex view lands on the bytes the conversion names', async ({ page, request }) => {
  const basic = await api(request, 'FileBasicInfo');
  const rva = basic.result.optional_header_info.entry_point_rva_hex;
  const conversion = await api(request, 'RVAToFOA', [rva]);
  const foa = conversion.result.rva_to_foa_result.final_result.foa_dec;
  const dump = await api(request, 'HexASCII', [String(foa), '16']);
  const bytes = dump.result.hex_ascii_info.hex_ascii_data.flatMap((line) => line.hex_array);

  await page.goto(viewUrl('hex'));
  await page.locator('#goto-kind').selectOption('RVA');
  await page.locator('#goto-address').fill(rva);
  await page.locator('#goto-address').press('Enter');
  const target = page.locator('#hex-view .b.target');
  await expect(target).toHaveCount(1);
  await expect(target).toHaveAttribute('data-off', String(foa));
  await expect(target).toHaveText(bytes[0]);
  // The rest of the line follows the target byte as the dump gives it.
  const following = page.locator(`#hex-view .b[data-off="${foa + 1}"]`);
  await expect(following).toHaveText(bytes[1]);
  await expect(page.locator('#goto-outcome')).toContainText(conversion.result.rva_to_foa_result.conversion_steps[1].calculation);
  await expect(page).toHaveURL(new RegExp(`offset=0x0*${foa.toString(16)}`));
  await screenshot(page, 'hex');
});

test('a string search lists the hits the server finds and a hit opens the bytes there', async ({ page, request }) => {
  const text = 'GetTickCount';
  const search = await api(request, 'SearchString', ['0', WHOLE_FILE, text]);
  const hits = search.result.string_search_info.match_result.match_details;
  expect(hits.length).toBeGreaterThan(0);

  await page.goto(viewUrl('hex'));
  await page.locator('#search-kind').selectOption('SearchString');
  await page.locator('#search-text').fill(text);
  await page.locator('#search-text').press('Enter');
  const buttons = page.locator('#search-hits button');
  await expect(buttons).toHaveCount(hits.length);
  await buttons.first().click();
  const marked = page.locator('#hex-view .b.target');
  await expect(marked).toHaveCount(text.length);
  await expect(marked.first()).toHaveAttribute('data-off', String(hits[0].match_foa_dec));
});

test('the disassembly view starts with the entry point instruction as Disassemble gives it', async ({ page, request }) => {
  const basic = await api(request, 'FileBasicInfo');
  const rva = basic.result.optional_header_info.entry_point_rva_hex;
  const code = await api(request, 'Disassemble', ['rva', rva, '1']);
  const first = code.result.disassemble_result.instructions[0];

  await page.goto(viewUrl('disasm'));
  const row = page.locator('#disasm-table tbody tr').first();
  await expect(row.locator('td').nth(0)).toHaveText(first.va_hex);
  await expect(row.locator('td').nth(0)).toHaveAttribute('title', new RegExp(`file offset ${first.foa_hex}`));
  await expect(row.locator('td').nth(2)).toHaveText(`${first.mnemonic} ${first.operands}`.trim());
  await expect(page).toHaveURL(new RegExp(`va=${first.va_hex}`));
  await screenshot(page, 'disasm');
});

test('a call to an imported function shows its name and links to Imports', async ({ page, request }) => {
  // The first instruction of .text that reads an import address table slot.
  const sections = (await api(request, 'Section')).result.section_info.sections;
  const text = sections.find((s) => s.section_name === '.text');
  const code = await api(request, 'Disassemble', ['rva', text.virtual_address_rva_hex, '100000']);
  const call = code.result.disassemble_result.instructions.find((i) => i.target && i.target.kind === 'import');
  expect(call).toBeTruthy();

  await page.goto(viewUrl('disasm', { va: call.va_hex }));
  const link = page.locator('#disasm-table tbody tr').first().locator('td.target a');
  await expect(link).toHaveText(call.target.name);
  await screenshot(page, 'disasm-import');
  await link.click();
  await expect(page).toHaveURL(/view=imports/);
});

test('a code target in the disassembly opens the code there, and back returns', async ({ page }) => {
  await page.goto(viewUrl('disasm'));
  const link = page.locator('#disasm-table tbody td.target a[href*="view=disasm"]').first();
  const href = await link.getAttribute('href');
  const target = new URLSearchParams(href.slice(href.indexOf('?'))).get('va');
  const before = page.url();
  await link.click();
  await expect(page).toHaveURL(new RegExp(`va=${target}`));
  await expect(page.locator('#disasm-table tbody tr').first().locator('td').first()).toHaveText(target);
  await page.goBack();
  await expect(page).toHaveURL(before);
});

test("going to an export's code and back works", async ({ page }) => {
  await page.goto(viewUrl('exports'));
  const link = page.locator('#export-table tbody a[href*="view=disasm"]').first();
  const rva = await link.textContent();
  await link.click();
  await expect(page).toHaveURL(/view=disasm/);
  await expect(page.locator('#disasm-table tbody tr').first().locator('td').first())
    .toHaveAttribute('title', new RegExp(`RVA ${rva}`));
  await page.goBack();
  await expect(page).toHaveURL(/view=exports/);
  await expect(page.locator('#export-table tbody tr').first()).toBeVisible();
});

test('a TLS callback and an exception-table function each go to their code, and back returns', async ({ page, request }) => {
  const callback = (await api(request, 'TLS')).result.tls_info.callbacks[0];
  const runtime = (await api(request, 'ExceptionTable')).result.exception_info.runtime_functions[1];
  for (const [table, rva] of [['#tls-callbacks', callback.callback_rva_hex], ['#runtime-functions', runtime.begin_address_rva_hex]]) {
    await page.goto(viewUrl('functions'));
    await page.locator(`${table} a[href*="view=disasm"]`, { hasText: rva }).first().click();
    await expect(page).toHaveURL(/view=disasm/);
    await expect(page.locator('#disasm-table tbody tr').first().locator('td').first())
      .toHaveAttribute('title', new RegExp(`RVA ${rva}`));
    await page.goBack();
    await expect(page).toHaveURL(/view=functions/);
    await expect(page.locator(`${table} tbody tr`).first()).toBeVisible();
  }
  await screenshot(page, 'functions');
});

test("a relocation block's entries are loaded when it is opened", async ({ page, request }) => {
  const report = await api(request, 'FixRelocPage');
  const block = report.result.fix_reloc_info.reloc_blocks[1];
  await page.goto(viewUrl('relocations'));
  const details = page.locator('#reloc-blocks details').nth(1);
  await expect(details.locator('tbody tr')).toHaveCount(0);
  await details.locator('summary').click();
  await expect(details.locator('tbody tr')).toHaveCount(block.reloc_entry_count);
  await expect(details.locator('tbody tr').first().locator('td').nth(2)).toHaveText(block.reloc_entries[0].entry_full_rva_hex);
  await screenshot(page, 'relocations');
});

test('the strings view lists the Strings report for its minimum length and filters by text', async ({ page, request }) => {
  const info = (await api(request, 'Strings', ['8'])).result.strings_info;
  await page.goto(viewUrl('strings', { min: '8' }));
  const rows = page.locator('#string-table tbody tr');
  await expect(rows).toHaveCount(Math.min(info.string_count, 500));
  await expect(rows.first().locator('td').nth(4)).toHaveText(info.strings[0].text);
  await expect(rows.first().locator('td').first()).toHaveText(info.strings[0].foa_hex);
  await page.locator('#strings-filter').fill('cannot be run in DOS');
  await expect(rows).toHaveCount(1);
  // Another minimum length asks the server again.
  const longer = (await api(request, 'Strings', ['20'])).result.strings_info;
  await page.locator('#strings-min').fill('20');
  await page.locator('#strings-min').press('Enter');
  await expect(page).toHaveURL(/min=20/);
  await expect(page.locator('#string-table tbody tr')).toHaveCount(Math.min(longer.string_count, 500));
  await screenshot(page, 'strings');
});

test('the certificates view shows a signature entry as the Certificates report gives it', async ({ page }) => {
  // The sample is not signed: the reply of a signed file, in the report's shape.
  const certificate = { subject: '/CN=Signer', issuer: '/CN=Root', serial: '01', not_before: '2026-01-01T00:00:00Z',
    not_after: '2027-01-01T00:00:00Z', sha1_thumbprint: '5d6cba852536737ee219aa1a72cd5ec649e9b735' };
  const signature = { digest_algorithm: 'sha256', signed_digest: 'aa11', computed_digest: 'bb22', digest_matches: false,
    signer: { subject: '/CN=Signer', issuer: '/CN=Root', serial: '01' }, signing_time: '2026-12-15T11:34:59Z',
    certificate_count: 1, certificates: [certificate], nested_signature_count: 1,
    nested_signatures: [{ digest_algorithm: 'sha1', signed_digest: 'cc33', computed_digest: 'cc33', digest_matches: true,
      certificate_count: 0, certificates: [], nested_signature_count: 0, nested_signatures: [] }] };
  const reply = { status: 'success', timestamp: 1, result: { message: 'Certificate table parsed successfully',
    certificates_info: { cert_table_foa_hex: '0x00003000', entry_count: 1, trust: 'Not evaluated', entries: [{
      entry_index: 1, entry_foa_hex: '0x00003000', length_dec: 1544, revision_desc: 'WIN_CERT_REVISION_2_0',
      certificate_type_desc: 'WIN_CERT_TYPE_PKCS_SIGNED_DATA', signature }] } } };
  await page.route(`${ui()}/api`, (route) => (JSON.parse(route.request().postData()).interface === 'Certificates'
    ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) })
    : route.continue()));
  await page.goto(viewUrl('certificates'));
  const entry = page.locator('#certificate-entries .certificate-entry');
  await expect(entry).toHaveCount(1);
  await expect(entry.locator('h3')).toHaveText('Entry 1: WIN_CERT_TYPE_PKCS_SIGNED_DATA');
  await expect(entry).toContainText('does not match the file');
  await expect(entry.locator('.nested')).toContainText('matches the file');
  await expect(entry.locator('table.certificates tbody tr td').nth(4)).toHaveText(certificate.sha1_thumbprint);
  await entry.locator('a', { hasText: '0x00003000' }).click();
  await expect(page).toHaveURL(/view=hex&offset=0x00003000/);
});

test('every other view renders without console errors', async ({ page, request }) => {
  for (const [view, ready] of [
    ['directories', '#directory-table tbody tr'],
    ['exports', '#export-table tbody tr'],
    ['resources', '#resource-tree li'],
    ['certificates', '#certificates-message'],
    ['convert', '#convert-va'],  // last: the conversions below type into it
  ]) {
    await page.goto(viewUrl(view));
    await expect(page.locator(ready).first()).toBeVisible();
    await screenshot(page, view);
  }
  // Typing an RVA fills the other fields with the conversions' results.
  const toFoa = (await api(request, 'RVAToFOA', ['0x1000'])).result.rva_to_foa_result.final_result;
  await page.locator('#convert-rva').pressSequentially('0x1000');
  await expect(page.locator('#convert-foa')).toHaveValue(toFoa.foa_hex);
  await expect(page.locator('#convert-va')).toHaveValue(toFoa.va_hex);
  await expect(page.locator('#convert-rva-steps')).toContainText('RVA converted FOA successfully');
  await screenshot(page, 'convert');
});

test('on a narrow window every view fits its width (tables scroll inside)', async ({ page }) => {
  await page.setViewportSize({ width: 400, height: 800 });
  for (const view of ['overview', 'sections', 'directories', 'imports', 'exports', 'relocations', 'resources', 'hex',
    'disasm', 'convert', 'strings', 'certificates', 'yara', 'dotnet', 'call']) {
    await page.goto(viewUrl(view));
    await expect(page.locator('#busy')).toBeHidden();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    expect(overflow, view).toBeLessThanOrEqual(0);
    await screenshot(page, `narrow-${view}`);
  }
});

test('a file that cannot be opened shows the server\'s error text', async ({ page, request }) => {
  const missing = `${path.dirname(sample())}/no-such-file.exe`;
  await page.goto(`${ui()}/`);
  await page.locator('#open-path').fill(missing);
  await page.locator('#open-path').press('Enter');
  const shown = page.locator('#open-outcome .error');
  await expect(shown).toBeVisible();
  const reply = await api(request, 'Open', [missing]);
  expect(reply.status).toBe('error');
  await expect(shown).toHaveText(reply.result.error);
  // Under it, the reason the server's FileCheck gives.
  await expect(page.locator('#open-reason')).toHaveText("The path does not exist on the server's machine");
  await screenshot(page, 'open-error');
});

test('each tab works in a session of its own, under a token the server made', async ({ browser, request }) => {
  const tabs = [await browser.newPage(), await browser.newPage()];
  try {
    const tokens = [];
    for (const tab of tabs) {
      const sent = [];
      tab.on('request', (r) => { if (r.url().endsWith('/api')) sent.push(r.headers()['tarnwick-session']); });
      const first = tab.waitForResponse((response) => response.url().endsWith('/api'));
      await tab.goto(`${ui()}/?${new URLSearchParams({ open: sample(), view: 'overview' })}`);
      await expect(tab.locator('#security-badges .badge')).not.toHaveCount(0);
      const token = await tab.evaluate(() => sessionStorage.getItem('tarnwick.session'));
      expect(token).toMatch(/^[0-9a-f]{32}$/);
      // The first request asked for a token; every later one carried the one echoed.
      expect((await first).headers()['tarnwick-session']).toBe(token);
      expect(sent[0]).toBe('new');
      expect(sent.length).toBeGreaterThan(2);
      expect(sent.slice(1).every((value) => value === token)).toBe(true);
      tokens.push(token);
    }
    expect(tokens[0]).not.toBe(tokens[1]);
    // A client without a session does not see the tabs' file.
    const reply = await request.post(`${ui()}/api`, { data: { class: 'PE', interface: 'Section', params: [] } });
    expect((await reply.json()).status).toBe('error');
  } finally {
    for (const tab of tabs) await tab.close();
  }
});

// Runs `body` with the URL of a second server that wants `secret` as its
// bearer token; stops that server afterwards.
async function withTokenServer(secret, body) {
  const tokenFile = path.join(mkdtempSync(path.join(tmpdir(), 'tarnwick-token-')), 'token');
  writeFileSync(tokenFile, `${secret}\n`);
  const { server, ready } = startServer(process.env.TARNWICK_SERVER_BINARY, ['--token-file', tokenFile]);
  try {
    await body(await ready);
  } finally {
    server.kill('SIGINT');
  }
}

test('with --token-file the page asks for the token once and keeps it for the tab', async ({ page }) => {
  await withTokenServer('browser-secret', async (url) => {
    const asked = [];
    page.on('dialog', (dialog) => {
      asked.push(dialog.message());
      dialog.accept('browser-secret');
    });
    await page.goto(`${url}/?${new URLSearchParams({ open: sample(), view: 'sections' })}`);
    await expect(page.locator('#section-table tbody tr')).not.toHaveCount(0);
    await page.locator('#nav a', { hasText: 'Imports' }).click();
    await expect(page.locator('#import-tree details')).not.toHaveCount(0);
    expect(asked.length).toBe(1);
    expect(await page.evaluate(() => sessionStorage.getItem('tarnwick.token'))).toBe('browser-secret');
  });
});

test('a wrong token shows the server\'s refusal', async ({ page }) => {
  await withTokenServer('browser-secret', async (url) => {
    page.on('dialog', (dialog) => dialog.accept('not-the-secret'));
    await page.goto(`${url}/`);
    await page.locator('#open-path').fill(sample());
    await page.locator('#open-path').press('Enter');
    await expect(page.locator('#open-outcome .error')).toHaveText('Unauthorized');
  });
});

test('a 32-bit file refused by a server without --pe32 gets a hint under the refusal', async ({ page }) => {
  // DOS header, NT signature at 0x40, i386 file header, PE32 optional header magic.
  const bytes = Buffer.alloc(0x200);
  bytes.write('MZ', 0, 'latin1');
  bytes.writeUInt32LE(0x40, 0x3C);
  bytes.write('PE\0\0', 0x40, 'latin1');
  bytes.writeUInt16LE(0x14C, 0x44);
  bytes.writeUInt16LE(0xE0, 0x54);
  bytes.writeUInt16LE(0x10B, 0x58);
  const file = path.join(mkdtempSync(path.join(tmpdir(), 'tarnwick-pe32-')), 'app32.exe');
  writeFileSync(file, bytes);
  await page.goto(`${ui()}/`);
  await page.locator('#open-path').fill(file);
  await page.locator('#open-path').press('Enter');
  await expect(page.locator('#open-outcome [role=alert]')).toHaveText('Unable to debug non-32-bit/32+bit PE files');
  await expect(page.locator('#pe32-hint')).toHaveText('start the server with --pe32 to open 32-bit files');
});

// The text nodes of the page that read "null": what the DOM's append makes of a null child.
const nullTexts = (page) => page.evaluate(() => {
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const found = [];
  while (walker.nextNode()) if (walker.currentNode.data.trim() === 'null') found.push(walker.currentNode.parentElement.outerHTML.slice(0, 200));
  return found;
});

test('no view shows a "null" text', async ({ page }) => {
  await page.goto(`${ui()}/`);  // a browser with no recent files
  await expect(page.locator('#open-path')).toBeVisible();
  expect(await nullTexts(page)).toEqual([]);
  for (const view of ['overview', 'sections', 'directories', 'imports', 'exports', 'relocations', 'resources', 'hex',
    'disasm', 'convert', 'strings', 'certificates', 'yara', 'dotnet', 'call']) {
    await page.goto(viewUrl(view));
    await expect(page.locator('#busy')).toBeHidden();
    expect(await nullTexts(page), view).toEqual([]);
  }
  // The hits of a search, which print a warning only when the range is cut.
  await page.goto(viewUrl('hex'));
  await page.locator('#search-kind').selectOption('SearchString');
  await page.locator('#search-text').fill('This program');
  await page.locator('#search-text').press('Enter');
  await expect(page.locator('#search-hits button').first()).toBeVisible();
  expect(await nullTexts(page)).toEqual([]);
});

test('40 page loads in a row, each opening a file, never meet a cap of 2 sessions; a reload keeps its session',
  async ({ browser }) => {
    // Each load takes a second or two, far less than the server's grace for idle sessions, so a session
    // left open would hold its slot and the third load would meet the cap.
    test.setTimeout(300000);
    const { server, ready } = startServer(process.env.TARNWICK_SERVER_BINARY, ['--max-sessions', '2']);
    try {
      const url = await ready;
      for (let i = 0; i < 40; i++) {
        const tab = await browser.newPage();
        await tab.goto(`${url}/?${new URLSearchParams({ open: sample(), view: 'sections' })}`);
        await expect(tab.locator('#section-table tbody tr'), `page load ${i}`).not.toHaveCount(0);
        if (i % 4 === 1) {
          const token = await tab.evaluate(() => sessionStorage.getItem('tarnwick.session'));
          await tab.reload();
          await expect(tab.locator('#section-table tbody tr')).not.toHaveCount(0);
          expect(await tab.evaluate(() => sessionStorage.getItem('tarnwick.session'))).toBe(token);
        }
        // The tab goes away: sent elsewhere, or closed.
        if (i % 2) await tab.goto('about:blank');
        await tab.close({ runBeforeUnload: true });
      }
    } finally {
      server.kill('SIGINT');
    }
  });

test('the overview shows what made the file as badges with their evidence, and its fingerprints to copy',
  async ({ page, request }) => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.goto(viewUrl('overview'));
    const found = (await api(request, 'Identify')).result.identify_info.detections;
    expect(found.length).toBeGreaterThan(0);
    const badges = page.locator('#identify-badges button.detection');
    await expect(badges).toHaveText(found.map((d) => (d.version ? `${d.name} ${d.version}` : d.name)));
    // A click shows that detection's evidence; a second click hides it.
    const last = found[found.length - 1];
    await badges.last().click();
    const rows = page.locator(`#identify-evidence .evidence[data-rule="${last.rule}"] tbody tr`);
    await expect(rows).toHaveCount(last.evidence.length);
    await expect(rows.locator('td:nth-child(2)')).toHaveText(last.evidence.map((e) => e.seen));
    await screenshot(page, 'overview-identify');
    await badges.last().click();
    await expect(page.locator('#identify-evidence .evidence')).toHaveCount(0);
    await badges.first().click();
    const offset = found[0].evidence[0].offset_hex;
    await page.locator('#identify-evidence tbody tr').first().getByRole('link', { name: offset }).click();
    await expect(page).toHaveURL(new RegExp(`view=hex&offset=${offset}`));

    await page.goto(viewUrl('overview'));
    const hashes = (await api(request, 'Hashes')).result.hashes_info;
    const similar = (await api(request, 'SimilarityHashes')).result.similarity_info;
    const expected = { file_md5: hashes.file_md5, file_sha256: hashes.file_sha256, imphash: hashes.imphash,
      ssdeep: similar.ssdeep, tlsh: similar.tlsh };
    for (const [key, value] of Object.entries(expected)) {
      const row = page.locator(`#fingerprints tr[data-key="${key}"]`);
      await expect(row.locator('td').first()).toHaveText(value);
      await row.getByRole('button', { name: /^Copy / }).click();
      await expect(row.getByRole('button')).toHaveText('Copied');
      expect(await page.evaluate(() => navigator.clipboard.readText()), key).toBe(value);
    }
    // The sample has no icon: the reason instead of a digest, and nothing to copy.
    const icon = page.locator('#fingerprints tr[data-key="icon_md5"]');
    await expect(icon.locator('td').first()).toHaveText(similar.icon_reason);
    await expect(icon.getByRole('button')).toHaveCount(0);
  });

test('the YARA view lists the matches of the server\'s rules linked to Hex, and runs rule text', async ({ page }) => {
  const folder = mkdtempSync(path.join(tmpdir(), 'tarnwick-yara-'));
  const rules = path.join(folder, 'sample.yar');
  writeFileSync(rules, 'rule workbench_sample : sample { meta: note = "the string table" '
    + 'strings: $w = "Tarnwick workbench sample" wide condition: $w }\n'
    + 'rule never { strings: $n = "no such text anywhere" condition: $n }\n');
  const { server, ready } = startServer(process.env.TARNWICK_SERVER_BINARY, ['--yara-rules', rules,
    '--yara-client-rules']);
  try {
    const url = await ready;
    const post = async (name, params = []) => (await page.request.post(`${url}/api`, {
      data: { class: 'PE', interface: name, params }, headers: { 'Tarnwick-Session': SESSION },
    })).json();
    await page.goto(`${url}/?${new URLSearchParams({ open: sample(), view: 'yara' })}`);
    await expect(page.locator('#yara-server .yara-summary')).toBeVisible();
    const info = (await post('YaraScan')).result.yara_scan_info;
    expect(info.matches.map((m) => m.rule)).toEqual(['workbench_sample']);
    await expect(page.locator('#yara-server .yara-rules tbody tr td:first-child')).toHaveText(['workbench_sample']);
    const listed = info.matches[0].strings[0].matches;
    await expect(page.locator('#yara-server .yara-matches tbody tr td:nth-child(3)')).toHaveText(listed.map((m) => m.foa_hex));
    await screenshot(page, 'yara');
    await page.locator('#yara-server .yara-matches tbody tr td:nth-child(3) a').first().click();
    await expect(page).toHaveURL(new RegExp(`view=hex&offset=${listed[0].foa_hex}`));

    await page.goto(`${url}/?${new URLSearchParams({ open: sample(), view: 'yara' })}`);
    await page.locator('#yara-text').fill('rule mz { strings: $mz = "MZ" condition: $mz at 0 }');
    await page.locator('#yara-run').click();
    await expect(page.locator('#yara-client .yara-matches tbody tr td:nth-child(3)').first()).toHaveText('0x00000000');
    await expect(page.locator('#yara-client .yara-summary')).toContainText('request rules');
    await page.locator('#yara-text').fill('rule broken { condition: $missing }');
    await page.locator('#yara-run').click();
    await expect(page.locator('#yara-client .error')).toBeVisible();
  } finally {
    server.kill('SIGINT');
  }
});
