#!/usr/bin/env python3
"""Checks docs/openapi.json: valid OpenAPI 3.1 (by @seriousme/openapi-schema-validator
from npm) that `redocly lint` (npm @redocly/cli) passes without error, and the live replies of every interface, GET /, the error bodies and the
example requests valid against their schemas in it (by Debian's python3-jsonschema); and a TypeScript
client on the types npm openapi-typescript generates from it (client.ts over npm openapi-fetch), compiled
by tsc and run by node against the server.

Usage: test_openapi.py SERVER_BINARY   (npm ci in tests/openapi first)
"""

import copy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

from jsonschema import Draft202012Validator

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "docs"))
import generate_api  # noqa: E402

SERVER = None
OPENAPI = os.path.join(ROOT, "docs", "openapi.json")
NODE_BIN = os.path.join(HERE, "node_modules", ".bin")
# How the client compiles: strict, as an ES module for the node that runs it.
CLIENT_TSCONFIG = {"compilerOptions": {"strict": True, "module": "nodenext", "moduleResolution": "nodenext",
                                       "target": "es2022", "types": ["node"], "outDir": "out",
                                       "noEmitOnError": True},
                   "files": ["client.ts", "api.d.ts"]}


def fetch(url):
    """GET a URL; the status and body, also for an error status."""
    try:
        with urllib.request.urlopen(url, timeout=60) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as failure:
        return failure.code, failure.read()


class OpenApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(OPENAPI, encoding="utf-8") as source:
            cls.document = json.load(source)
        with tempfile.TemporaryDirectory(prefix="tarnwick-openapi-") as workdir:
            cls.examples, cls.samples = generate_api.collect(SERVER, workdir)
            server = generate_api.Server(SERVER)
            try:
                close = json.dumps({"class": "PE", "interface": "Close", "params": []}).encode()
                cls.errors = {"HandlerError": server.send(close), "RequestError": server.send(b"{not json"),
                              "PlainError": fetch(server.url + "elsewhere")}
            finally:
                server.stop()

    def validator(self, name):
        # The whole document is the root, so that "#/components/schemas/..." references resolve.
        return Draft202012Validator(dict(self.document, **{"$ref": "#/components/schemas/" + name}))

    def assertValid(self, name, instance):
        errors = sorted(self.validator(name).iter_errors(instance), key=lambda e: list(e.absolute_path))
        self.assertEqual([], ["%s at %s" % (e.message, "/".join(map(str, e.absolute_path))) for e in errors],
                         name)

    def test_document_is_valid_openapi_3_1(self):
        subprocess.run(["node", os.path.join(HERE, "validate.mjs"), OPENAPI], check=True)

    def test_document_passes_redocly_lint(self):
        lint = subprocess.run([os.path.join(NODE_BIN, "redocly"), "lint", OPENAPI],
                              capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)

    def test_replies_on_every_sample_file_match_their_schemas(self):
        for name, replies in self.samples.items():
            for reply in replies:
                self.assertValid(name + "Reply", reply)

    def test_triage_examples_show_what_they_find(self):
        # Each example runs on a file that has the table, and its reply schema marks the found keys required
        # only where every sample carried them (the not-found replies carry a reason instead).
        replies = {name: reply["result"] for name, body, _, reply in self.examples if body is not None}
        schemas = self.document["components"]["schemas"]
        for name, info, found in (("DelayImport", "delay_import_info", "delay_modules"),
                                  ("RichHeader", "rich_header_info", "entries"),
                                  ("LoadConfig", "load_config_info", "security_cookie_hex"),
                                  ("TLS", "tls_info", "callbacks"),
                                  ("Hashes", "hashes_info", "sections")):
            self.assertIn(found, replies[name][info], name)
            result = schemas[name + "Result"]
            self.assertEqual(["message", info], sorted(result["required"], key=lambda k: k != "message"), name)
            self.assertIn(found, result["properties"][info]["properties"], name)
            self.assertNotIn("reason", result["properties"][info].get("required", []), name)
        self.assertIn("overlay_offset_hex", replies["Hashes"]["hashes_info"]["overlay"])

    def test_live_replies_match_their_schemas(self):
        schemas = self.document["components"]["schemas"]
        self.assertEqual(len(self.examples), len(generate_api.INTERFACES) + 1)
        for name, body, status, reply in self.examples:
            if body is None:
                self.assertValid("Description", reply)
                continue
            self.assertEqual(status, 200, name)
            self.assertIn(name + "Reply", schemas)
            self.assertValid(name + "Reply", reply)
            self.assertValid("Reply", reply)
            self.assertValid("Request", body)
            self.assertValid(name + "Request", body)

    def test_error_bodies_match_their_schemas(self):
        for name, (status, raw) in self.errors.items():
            self.assertNotEqual(status, 200, name)
            self.assertValid(name, json.loads(raw.decode("cp936")))

    def test_unauthorized_body_matches_the_401_response(self):
        post = self.document["paths"]["/"]["post"]
        self.assertIn({"bearer": []}, post["security"])
        self.assertIn({}, post["security"])  # without --token-file no token is asked for
        schema = post["responses"]["401"]["content"]["application/json"]["schema"]
        with tempfile.TemporaryDirectory(prefix="tarnwick-openapi-") as workdir:
            token = os.path.join(workdir, "token")
            with open(token, "w", encoding="ascii") as out:
                out.write("s3cret\n")
            server = generate_api.Server(SERVER, "--token-file", token)
            try:
                status, raw = server.send(json.dumps({"class": "PE", "interface": "Close", "params": []}).encode())
            finally:
                server.stop()
        self.assertEqual(status, 401)
        Draft202012Validator(schema).validate(json.loads(raw.decode("cp936")))
        self.assertFalse(Draft202012Validator(schema).is_valid({"status": "error", "error": "Invalid JSON"}))

    def test_schemas_refuse_what_the_server_would_not_send_or_take(self):
        replies = {name: reply for name, _, _, reply in self.examples}
        wrong = copy.deepcopy(replies["Section"])
        wrong["result"]["section_info"]["sections"][0]["virtual_size_dec"] = "0x1000"
        self.assertFalse(self.validator("SectionReply").is_valid(wrong))
        failed = {"status": "error", "result": {"error": "PE file is not opened, please call open first"},
                  "timestamp": 1}
        self.assertFalse(self.validator("SectionReply").is_valid(failed))
        for body in ({"class": "PE", "interface": "RVAToFOA", "params": []},
                     {"class": "PE", "interface": "RVAToFOA", "params": ["0x1000", "2"]},
                     {"class": "PE", "interface": "HexASCII", "params": ["start", "16"]},
                     {"class": "PE", "interface": "AddCalculator", "params": ["0x", "1"]},
                     {"class": "PE", "interface": "Nothing", "params": []},
                     {"class": "pe", "interface": "Close", "params": []}):
            self.assertFalse(self.validator("Request").is_valid(body), body)
        self.assertTrue(self.validator("Request").is_valid(
            {"class": "PE", "interface": "ImportByFunction", "params": ["ExitProcess", "true", ""]}))

    def test_generated_typescript_client_reads_sections_and_rich_header(self):
        # The types are generated here, into a temporary folder, from the document as it is checked in;
        # client.ts compiles against them only while the keys it reads are described.
        with tempfile.TemporaryDirectory(prefix="tarnwick-openapi-ts-") as workdir:
            full = generate_api.build_full(workdir)
            subprocess.run([os.path.join(NODE_BIN, "openapi-typescript"), OPENAPI, "-o",
                            os.path.join(workdir, "api.d.ts")], check=True, capture_output=True)
            shutil.copy(os.path.join(HERE, "client.ts"), workdir)
            os.symlink(os.path.join(HERE, "node_modules"), os.path.join(workdir, "node_modules"))
            for name, content in (("package.json", {"type": "module"}), ("tsconfig.json", CLIENT_TSCONFIG)):
                with open(os.path.join(workdir, name), "w", encoding="utf-8") as out:
                    json.dump(content, out)
            tsc = subprocess.run([os.path.join(NODE_BIN, "tsc"), "-p", workdir], capture_output=True, text=True)
            self.assertEqual(tsc.returncode, 0, tsc.stdout + tsc.stderr)
            objdump = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", full], check=True, capture_output=True,
                                     text=True).stdout
            server = generate_api.Server(SERVER)
            try:
                run = subprocess.run(["node", os.path.join(workdir, "out", "client.js"), server.url, full],
                                     capture_output=True, text=True, timeout=120)
                # The same reports over plain HTTP in the default session.
                direct = {}
                for name, params in (("Open", [full]), ("Section", []), ("RichHeader", [])):
                    status, raw = server.send(json.dumps({"class": "PE", "interface": name,
                                                          "params": params}).encode())
                    self.assertEqual(status, 200, raw)
                    direct[name] = json.loads(raw)["result"]
            finally:
                server.stop()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        got = json.loads(run.stdout)
        self.assertRegex(got["session"], "^[0-9a-f]{32}$")
        self.assertEqual(got["section"], direct["Section"])
        self.assertEqual(got["rich_header"], direct["RichHeader"])
        self.assertEqual(got["section_names"], re.findall(r"^\s*\d+\s+(\S+)", objdump, re.MULTILINE))
        self.assertEqual(got["rich_entries"], [list(entry) for entry in generate_api.FULL_RICH_ENTRIES])
        self.assertEqual(got["after_close"], "PE file is not opened, please call open first")


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main()
