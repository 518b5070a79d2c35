// Starts the real server with its API and workbench listeners on free
// loopback ports.
import { spawn } from 'node:child_process';

// Resolves to the workbench URL once the banner shows it; rejects when the
// server ends first.
export function startServer(binary, extraArgs) {
  const server = spawn(binary, ['--listen', 'http://127.0.0.1:0', '--ui-listen', 'http://127.0.0.1:0', ...extraArgs],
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

