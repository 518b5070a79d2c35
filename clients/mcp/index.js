#!/usr/bin/env node
// MCP server for Tarnwick Server: one tool per interface, over stdio.
//
//   node clients/mcp/index.js --url http://127.0.0.1:8000 [--token-file FILE] [--session TOKEN | --shared]
//
// Each MCP process works in a session of its own (a token the server makes on the first request, asked for
// with Tarnwick-Session: new, or --session TOKEN), so that other clients of the same server neither see nor
// replace the file it opened. A server that does not
// echo the header knows no sessions: the header is then dropped, and, as with --shared, every client of that
// server shares the one opened file.
// The tools come from tools.json, which docs/generate_api.py writes from the server's interface table: a new
// interface is one row there. Requests are encoded in and replies decoded from code page 936 (codepage.js).
// Interfaces whose reply grows with the file are paged: `offset` and `limit` choose the items of their main
// list (the functions within the DLLs, the entries within the relocation blocks), and the reply says the total.
// Every reply is JSON, no longer than MAX_REPLY_CHARS characters, and no longer than DEFAULT_REPLY_CHARS when
// the agent leaves the page size to the tool.
// When the process ends (its stdin closed, SIGINT, SIGTERM) it closes the session it made, so that the
// server's session slots are not held by processes that are gone.
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import * as z from 'zod';
import { decodeCp936, encodeCp936 } from './codepage.js';

const TABLE = JSON.parse(readFileSync(new URL('./tools.json', import.meta.url), 'utf8'));
const MAX_REPLY_CHARS = 60000;
const DEFAULT_REPLY_CHARS = 20000;
const REQUEST_TIMEOUT_MS = 120000;
const CLOSE_TIMEOUT_MS = 2000;
const MAX_LIMIT = 10000;

const SESSION_HEADER = 'Tarnwick-Session';
const SESSION_PATTERN = /^[A-Za-z0-9._-]{1,64}$/;
const MINT_SESSION = 'new';  // asks the server for a fresh random token, echoed back

const USAGE = 'usage: node index.js --url URL [--token-file FILE] [--session TOKEN | --shared]\n' +
  '  --url URL          the Tarnwick Server, e.g. http://127.0.0.1:8000\n' +
  '  --token-file FILE  send the first line of FILE as "Authorization: Bearer <token>"\n' +
  '  --session TOKEN    work in this session (1-64 of A-Z a-z 0-9 . _ -; default: one the server makes)\n' +
  '  --shared           work in the default session, sharing the opened file with every other client\n';

// The zod schema of one tool argument, from its format in tools.json. Switches are booleans for the
// agent; numbers may be given as JSON integers or as decimal/0x-hexadecimal texts.
function argumentSchema(argument) {
  const format = TABLE.formats[argument.format];
  let schema;
  if (argument.format === 'switch') {
    schema = z.boolean();
  } else if (format.enum) {
    schema = z.enum(format.enum);
  } else {
    schema = z.string();
    if (format.minLength) schema = schema.min(format.minLength);
    if (format.pattern) schema = schema.regex(new RegExp(format.pattern));
    if (argument.format === 'number') schema = z.union([schema, z.number().int().nonnegative()]);
  }
  schema = schema.describe(`${argument.description}: ${format.description}`);
  return argument.optional ? schema.optional() : schema;
}

function inputShape(tool) {
  const shape = {};
  for (const argument of tool.arguments) shape[argument.name] = argumentSchema(argument);
  if (tool.filter) {
    shape[tool.filter.name] = z.string().optional().describe(tool.filter.description);
  }
  if (tool.items) {
    shape.offset = z.number().int().nonnegative().optional()
      .describe(`index of the first item of result.${tool.items} to return (default 0)`);
    shape.limit = z.number().int().min(1).max(MAX_LIMIT).optional()
      .describe(`how many items of result.${tool.items} to return at most (default ${TABLE.default_limit})`);
  }
  return shape;
}

// The positional parameter list of the request. An optional argument that is left out while a later one is
// given is sent as an empty text, which the server reads as "absent".
function requestParams(tool, args) {
  const params = tool.arguments.map((argument) => {
    const value = args[argument.name];
    if (value === undefined) return '';
    if (typeof value === 'boolean') return value ? 'true' : 'false';
    return String(value);
  });
  while (params.length && params[params.length - 1] === '' && tool.arguments[params.length - 1].optional) {
    params.pop();
  }
  return params;
}

class ServerError extends Error {}

// `session.token` is sent while the server echoes it (`session.token` null: the default session). While it
// is MINT_SESSION, the first request asks the server for a token and the others wait for its reply.
async function post(url, token, session, body, timeoutMs = REQUEST_TIMEOUT_MS) {
  if (session.token === MINT_SESSION && session.minting) await session.minting.catch(() => {});
  if (session.token !== MINT_SESSION) return send(url, token, session, body, timeoutMs);
  const sent = send(url, token, session, body, timeoutMs);
  session.minting = sent;
  return sent;
}

async function send(url, token, session, body, timeoutMs) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (session.token) headers[SESSION_HEADER] = session.token;
  let response;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers,
      body: encodeCp936(JSON.stringify(body)),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (failure) {
    throw new ServerError(`cannot reach Tarnwick Server at ${url}: ${failure.cause?.message ?? failure.message}`);
  }
  const echoed = response.headers.get(SESSION_HEADER);
  if (session.token === MINT_SESSION && echoed && echoed !== MINT_SESSION) {
    session.token = echoed;
  } else if (session.token && response.status === 200 && echoed !== session.token) {
    // A success without the echo comes from a server that knows no sessions.
    session.token = null;
  }
  const text = decodeCp936(new Uint8Array(await response.arrayBuffer()));
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new ServerError(`HTTP ${response.status}: the reply is not JSON: ${text.slice(0, 200)}`);
  }
  if (response.status !== 200 || reply.status !== 'success') {
    throw new ServerError(`${reply.result?.error ?? reply.error ?? 'request failed'} (HTTP ${response.status})`);
  }
  return reply.result ?? {};
}

// The page of the tool's list that `offset` and `limit` choose, as JSON text of at most `maxChars` characters.
// `tool.items` names the list under result: "a.b.list", or "a.b.list[].inner" when the items are the entries
// of each element's inner list (functions within DLLs; an element with an empty inner list is one item). A
// page that would be longer than `maxChars` is shortened, never cut: the text is always JSON. With a filter
// argument, only the elements whose filtered key contains the text (in any case) are counted and returned.
// A reply without that list (e.g. a "reason" that the directory is absent) is returned as it is.
function paged(result, tool, args, maxChars) {
  const [outerPath, inner] = tool.items.split('[].');
  const keys = outerPath.split('.');
  const copy = structuredClone(result);
  let parent = copy;
  for (const key of keys.slice(0, -1)) parent = parent?.[key];
  const last = keys[keys.length - 1];
  let list = parent?.[last];
  if (!Array.isArray(list)) return bounded(JSON.stringify({ result: copy }), maxChars);
  const needle = tool.filter ? args[tool.filter.name]?.toLowerCase() : undefined;
  if (needle) list = list.filter((entry) => String(entry?.[tool.filter.key] ?? '').toLowerCase().includes(needle));
  const units = [];
  list.forEach((entry, i) => {
    const sub = inner ? entry?.[inner] : undefined;
    if (Array.isArray(sub) && sub.length) sub.forEach((_, j) => units.push([i, j]));
    else units.push([i, -1]);
  });
  const offset = args.offset ?? 0;
  const limit = args.limit ?? TABLE.default_limit;
  const total = units.length;
  const wanted = Math.max(0, Math.min(limit, total - offset));
  for (let count = wanted; ; ) {
    parent[last] = pageOf(list, inner, units.slice(offset, offset + count));
    // An item that alone is over the bound is skipped, and the reply says so.
    const end = count === 0 && wanted > 0 ? offset + 1 : offset + count;
    const paging = { list: `result.${tool.items}`, offset, limit, returned: count, total,
      next_offset: end < total ? end : null };
    if (needle) paging.filter = `${tool.filter.key} contains "${args[tool.filter.name]}" (any case)`;
    if (count < wanted) {
      paging.note = count
        ? `shortened to ${count} items to keep the reply under ${maxChars} characters; ask again with offset ` +
          'set to next_offset for more'
        : `the item at offset ${offset} alone is longer than ${maxChars} characters and is left out`;
    }
    const text = JSON.stringify({ paging, result: copy });
    if (text.length <= maxChars || count === 0) return bounded(text, maxChars);
    count = Math.min(count - 1, Math.floor((count * maxChars) / text.length));
  }
}

// The elements of `list` that `units` ([element, inner entry or -1]) touch, each with the touched part of its
// inner list; an element whose inner list is only partly on the page says which part.
function pageOf(list, inner, units) {
  const page = [];
  for (const [i, j] of units) {
    if (!page.length || page[page.length - 1].index !== i) page.push({ index: i, first: j, last: j });
    else page[page.length - 1].last = j;
  }
  return page.map(({ index, first, last }) => {
    const entry = list[index];
    if (first < 0) return entry;
    const sub = entry[inner];
    const part = { ...entry, [inner]: sub.slice(first, last + 1) };
    if (last - first + 1 < sub.length) part[`${inner}_page`] = { offset: first, returned: last - first + 1, total: sub.length };
    return part;
  });
}

// A reply over the bound still reaches the agent as JSON: its beginning as a text, with a note.
function bounded(text, maxChars) {
  if (text.length <= maxChars) return text;
  const note = `the reply has ${text.length} characters, over the bound of ${maxChars}; reply_start holds its ` +
    'beginning as text';
  return JSON.stringify({ note, reply_start: text.slice(0, maxChars - note.length - 100) });
}

function createServer(url, token, session) {
  const server = new McpServer({ name: 'tarnwick', version: '1.0.0' }, {
    instructions: 'Tarnwick Server inspects one 64-bit Windows executable (PE32+) at a time, on the machine where ' +
      'the server runs. Call open_file with the path of the file first; the other tools report on the file ' +
      'opened last. This connection has a session of its own: other clients of the server do not replace its ' +
      'file, but the server releases it after a long idle time (open it again when a tool answers that no file ' +
      'is open). Addresses are decimal or 0x-hexadecimal texts. Long lists are paged with offset and limit.',
  });
  for (const tool of TABLE.tools) {
    server.registerTool(tool.name, { description: tool.description, inputSchema: inputShape(tool) },
      async (args) => {
        const body = { class: 'PE', interface: tool.interface, params: requestParams(tool, args) };
        try {
          const result = await post(url, token, session, body);
          // An agent pays for every character: a page it did not size stays short.
          const maxChars = args.limit === undefined ? DEFAULT_REPLY_CHARS : MAX_REPLY_CHARS;
          const text = tool.items ? paged(result, tool, args, maxChars) : bounded(JSON.stringify(result), maxChars);
          return { content: [{ type: 'text', text }] };
        } catch (failure) {
          if (!(failure instanceof ServerError)) throw failure;
          return { content: [{ type: 'text', text: failure.message }], isError: true };
        }
      });
  }
  answerUnknownTools(server);
  return server;
}

// The edit distance between two names (insertions, deletions and substitutions of one character).
function distance(a, b) {
  let previous = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const current = [i];
    for (let j = 1; j <= b.length; j++) {
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    previous = current;
  }
  return previous[b.length];
}

// A call of a tool that does not exist is answered, as a tool error the agent reads, with the nearest tool
// names instead of the SDK's bare "not found". The SDK offers no public way to wrap its tools/call handler, so
// the handler it registered is taken from its table (pinned SDK version, see package.json).
function answerUnknownTools(server) {
  const names = TABLE.tools.map((tool) => tool.name);
  const handlers = server.server._requestHandlers;
  const known = handlers.get('tools/call');
  handlers.set('tools/call', async (request, extra) => {
    const name = String(request.params?.name ?? '');
    if (names.includes(name)) return known(request, extra);
    const wanted = name.toLowerCase();
    const nearest = [...names].sort((a, b) => distance(wanted, a) - distance(wanted, b)).slice(0, 3);
    return {
      isError: true,
      content: [{ type: 'text', text: `unknown tool "${name}"; the nearest tools are ${nearest.join(', ')}` }],
    };
  });
}

function readToken(path) {
  return readFileSync(path, 'utf8').split(/\r?\n/, 1)[0];
}

async function main() {
  let options;
  try {
    ({ values: options } = parseArgs({
      options: {
        url: { type: 'string' },
        'token-file': { type: 'string' },
        session: { type: 'string' },
        shared: { type: 'boolean' },
        help: { type: 'boolean' },
      },
    }));
  } catch (failure) {
    process.stderr.write(`${failure.message}\n${USAGE}`);
    process.exit(2);
  }
  if (options.help) {
    process.stdout.write(USAGE);
    return;
  }
  if (!options.url) {
    process.stderr.write(`--url is required\n${USAGE}`);
    process.exit(2);
  }
  let token;
  if (options['token-file']) {
    try {
      token = readToken(options['token-file']);
    } catch (failure) {
      process.stderr.write(`cannot read the token file: ${failure.message}\n`);
      process.exit(1);
    }
  }
  if (options.session !== undefined && (options.shared || !SESSION_PATTERN.test(options.session))) {
    process.stderr.write(`--session needs 1 to 64 characters from A-Z a-z 0-9 . _ - (and no --shared)\n${USAGE}`);
    process.exit(2);
  }
  const session = { token: options.shared ? null : options.session ?? MINT_SESSION, minting: null };
  const url = `${options.url.replace(/\/+$/, '')}/`;
  // A session this process made is closed when it ends; a chosen one (--session) is left for its next user.
  const ownSession = options.session === undefined && session.token !== null;
  let ending = null;
  const end = (status) => {
    ending ??= (ownSession && session.token && session.token !== MINT_SESSION
      ? post(url, token, session, { class: 'PE', interface: 'Close', params: [] }, CLOSE_TIMEOUT_MS).catch(() => {})
      : Promise.resolve()).then(() => process.exit(status));
  };
  process.stdin.on('end', () => end(0));
  process.stdin.on('close', () => end(0));
  process.on('SIGINT', () => end(130));
  process.on('SIGTERM', () => end(143));
  await createServer(url, token, session).connect(new StdioServerTransport());
}

main().catch((failure) => {
  process.stderr.write(`${failure.stack ?? failure}\n`);
  process.exit(1);
});
