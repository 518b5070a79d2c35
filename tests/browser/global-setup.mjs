// Builds the sample program with mingw-w64 and starts the real server with
// its API and workbench listeners on free loopback ports. The tests read:
//   TARNWICK_SAMPLE     the program's path
//   TARNWICK_UI_URL     the workbench listener ("http://127.0.0.1:PORT")
// The server is stopped (SIGINT, as Ctrl+C) when the run ends.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startServer } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function buildSample(directory) {
  for (const name of ['sample.c', 'sample.rc']) copyFileSync(path.join(here, name), path.join(directory, name));
  const run = (tool, args) => execFileSync(tool, args, { cwd: directory, stdio: 'inherit' });
  run('x86_64-w64-mingw32-windres', ['sample.rc', '-O', 'coff', '-o', 'sample.res']);
  run('x86_64-w64-mingw32-gcc', ['-O1', '-s', '-Wl,--dynamicbase', '-o', 'sample.exe', 'sample.c', 'sample.res']);
  return path.join(directory, 'sample.exe');
}

export default async function globalSetup() {
  const binary = process.env.TARNWICK_SERVER_BINARY;
  if (!binary) throw new Error('TARNWICK_SERVER_BINARY names the server program to test');
  const directory = mkdtempSync(path.join(tmpdir(), 'tarnwick-browser-'));
  process.env.TARNWICK_SAMPLE = buildSample(directory);
  const { server, ready } = startServer(binary, []);
  process.env.TARNWICK_UI_URL = await ready;
  return async () => {
    server.kill('SIGINT');
  };
}
