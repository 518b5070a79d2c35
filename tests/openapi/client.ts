// A TypeScript client on the types openapi-typescript generates from
// docs/openapi.json (written beside this file as api.d.ts by
// test_openapi.py), over openapi-fetch: it opens a file in a session of its
// own, reads Section and RichHeader, closes the session, and prints what it
// got as one JSON document. It compiles only while the document describes
// the keys read here.
//
// Usage: node client.js BASE_URL FILE
import createClient from "openapi-fetch";
import type { components, paths } from "./api.js";

type Schemas = components["schemas"];
type Name = Schemas["Request"]["interface"];
type RequestOf<N extends Name> = Extract<Schemas["Request"], { interface: N }>;
type ReplyOf<N extends Name> = `${N}Reply` extends keyof Schemas ? Schemas[`${N}Reply`] : never;

interface Outcome<Reply> {
    reply?: Reply;        // the success reply
    error?: string;       // the failure's text
    session: string | null;  // the Tarnwick-Session header of the reply
}

const [baseUrl, file] = process.argv.slice(2);
const client = createClient<paths>({ baseUrl });

async function call<N extends Name>(session: string, body: RequestOf<N>): Promise<Outcome<ReplyOf<N>>> {
    const { data, error, response } = await client.POST("/", {
        body,
        params: { header: { "Tarnwick-Session": session } },
    });
    const echoed = response.headers.get("Tarnwick-Session");
    if (data !== undefined) return { reply: data as ReplyOf<N>, session: echoed };
    if (error !== undefined && "result" in error) return { error: error.result.error, session: echoed };
    return { error: `HTTP ${response.status}: ${JSON.stringify(error)}`, session: echoed };
}

function need<T>(outcome: Outcome<T>, what: string): T {
    if (outcome.reply === undefined) throw new Error(`${what} failed: ${outcome.error}`);
    return outcome.reply;
}

const opened = await call("new", { class: "PE", interface: "Open", params: [file] });
need(opened, "Open");
const session = opened.session;
if (session === null) throw new Error("Open's reply carries no Tarnwick-Session header");

const sections = need(await call(session, { class: "PE", interface: "Section", params: [] }), "Section").result;
const rich = need(await call(session, { class: "PE", interface: "RichHeader", params: [] }), "RichHeader").result;
need(await call(session, { class: "PE", interface: "Close", params: [] }), "Close");
const closed = await call(session, { class: "PE", interface: "Section", params: [] });

console.log(JSON.stringify({
    session,
    section_names: sections.section_info.sections.map((section) => section.section_name),
    section: sections,
    rich_entries: rich.rich_header_info.entries?.map((entry) => [entry.product_id_dec, entry.build_dec, entry.count_dec]),
    rich_header: rich,
    after_close: closed.error ?? null,
}));
