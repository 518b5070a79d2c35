// Builds the sample program with mingw-w64 and starts the real server with
// its API and workbench listeners on free loopback ports. The tests read:
//   TARNWICK_SAMPLE     the program's path
//   TARNWICK_UI_URL     the workbench listener ("http://127.0.0.1:PORT")
// The server is stopped (SIGINT, as Ctrl+C) when the run ends.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function buildSample(directory) {
  for (const name of ['sample.c', 'sample.rc']) copyFileSync(path.join(here, name), path.join(directory, name));
  const run = (tool, args) => execFileSync(tool, args, { cwd: directory, stdio: 'inherit' });
  run('x86_64-w64-mingw32-windres', ['sample.rc', '-O', 'coff', '-o', 'sample.res']);
  run('x86_64-w64-mingw32-gcc', ['-O1', '-s', '-Wl,--dynamicbase', '-o', 'sample.exe', 'sample.c', 'sample.res']);
  return path.join(directory, 'sample.exe');
}

// Resolves to the workbench URL once the banner shows it; rejects when the
// server ends first.
function startServer(binary) {
  const server = spawn(binary, ['--listen', 'http://127.0.0.1:0', '--ui-listen', 'http://127.0.0.1:0'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  const ready = new Promise((resolve, reject) => {
    server.stdout.on('data', (chunk) => {
      output += chunk.toString('latin1');
      const match = output.match(/\[workbench\] (http:\/\/127\.0\.0\.1:\d+)\//);
      if (match) resolve(match[1]);
    });
    server.on('exit', (code) => reject(new Error(`the server ended (status ${code}) before serving:\n${output}`)));
  });
  return { server, ready };
}

export default async function globalSetup() {
  const binary = process.env.TARNWICK_SERVER_BINARY;
  if (!binary) throw new Error('TARNWICK_SERVER_BINARY names the server program to test');
  const directory = mkdtempSync(path.join(tmpdir(), 'tarnwick-browser-'));
  process.env.TARNWICK_SAMPLE = buildSample(directory);
  const { server, ready } = startServer(binary);
  process.env.TARNWICK_UI_URL = await ready;
  return async () => {
    server.kill('SIGINT');
  };
}
