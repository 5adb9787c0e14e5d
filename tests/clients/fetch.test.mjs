// Node's own fetch against the real service: every reply it receives is checked against
// docs/openapi.yaml (status, exact Content-Type, headers, body and event schemas).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { Contract, parseFrames } from "./lib/contract.mjs";
import { startService } from "./lib/service.mjs";

const KEY = "fetch key with blanks inside";
const contract = new Contract();
let svc;

before(async () => { svc = await startService({ key: KEY }); });
after(async () => { await svc?.stop(); });

async function call(method, path, { key = KEY, body, headers = {} } = {}) {
  const h = { ...headers };
  if (key !== null) h["X-Kivosh-Exec-Key"] = key;
  const res = await fetch(svc.base + path, { method, headers: h, body, redirect: "manual" });
  const bytes = Buffer.from(await res.arrayBuffer());
  return { status: res.status, headers: Object.fromEntries(res.headers), body: bytes };
}

function conforms(reply, where) {
  assert.deepEqual(contract.check({ ...where, status: reply.status, headers: reply.headers, body: reply.body }), [],
    `${JSON.stringify(where)} ${reply.status} ${reply.body.toString().slice(0, 300)}`);
}

test("an exec stream arrives event by event and its artefacts download with their digests", { timeout: 60000 }, async () => {
  const code = [
    "import os, sys, time",
    "sys.stdout.write('first <&>\\n')",
    "while not os.path.exists('go'): time.sleep(0.01)",
    "print('second', file=sys.stderr)",
    "os.makedirs('out', exist_ok=True)",
    "open('out/data.bin', 'wb').write(bytes(range(256)) * 40)",
  ].join("\n");
  const res = await fetch(`${svc.base}/exec`, {
    method: "POST", headers: { "X-Kivosh-Exec-Key": KEY, "Content-Type": "application/json" },
    body: JSON.stringify({ code, language: "python", timeoutSeconds: 50 }),
  });
  assert.equal(res.status, 200);
  const decoder = new TextDecoder();
  let text = "";
  let released = false;
  for await (const chunk of res.body) {
    text += decoder.decode(chunk, { stream: true });
    // The program waits for this file: it only appears because the first event came
    // through while the program was still running.
    const sofar = parseFrames(text.slice(0, text.lastIndexOf("\n\n") + 2)).map((f) => f.data.text).join("");
    if (!released && sofar.includes("first <&>\n")) {
      writeFileSync(join(svc.workdir, "go"), "");
      released = true;
    }
  }
  assert.ok(released, text);
  const body = Buffer.from(text);
  conforms({ status: res.status, headers: Object.fromEntries(res.headers), body }, { op: "POST /exec" });
  const frames = parseFrames(text);
  // Chunks follow the program's writes, not lines: compare each stream's text as a whole.
  const streams = (name) => frames.filter((f) => f.event === name).map((f) => f.data.text).join("");
  assert.deepEqual([streams("stdout"), streams("stderr")], ["first <&>\n", "second\n"]);
  assert.equal(frames[0].event, "stdout");
  const result = frames.at(-1);
  assert.equal(result.event, "result");
  assert.equal(result.data.exitCode, 0);
  // "go" was created by this test during the run, so the run reports it too.
  assert.deepEqual(result.data.artefacts.map((a) => [a.path, a.size]), [["go", 0], ["out/data.bin", 10240]]);

  for (const art of result.data.artefacts) {
    const file = await call("GET", `/files/${art.path.split("/").map(encodeURIComponent).join("/")}`);
    conforms(file, { op: "GET /files/{path}" });
    assert.equal(file.body.length, art.size);
    assert.equal(createHash("sha256").update(file.body).digest("hex"), art.sha256);
    assert.equal(file.headers["content-disposition"], `attachment; filename="${art.path.split("/").pop()}"`);
    assert.equal(file.headers["content-length"], String(art.size));
  }
  const listing = await call("GET", "/files");
  conforms(listing, { op: "GET /files" });
  const files = JSON.parse(listing.body).files;
  assert.deepEqual(files.map((f) => f.path), ["go", "out/data.bin"]);
  assert.deepEqual(files.map((f) => [f.path, f.size, f.sha256]), result.data.artefacts.map((a) => [a.path, a.size, a.sha256]));
});

test("rejected exec requests", async () => {
  const cases = [
    ["", /^invalid request: EOF$/],
    ['{"code": "x", "language": "sh", "timeout": 1}', /^invalid request: /],
    ['{"code": " \\n\\t", "language": "cobol", "timeoutSeconds": -1}', /^code is required$/],
    ['{"code": "x", "language": "py"}', /^unsupported language "py"$/],
    ['{"code": "x", "language": "sh", "timeoutSeconds": -1}', /^timeoutSeconds must be >= 0$/],
    ['{"code": "x", "language": "sh", "timeoutSeconds": 1.5}', /^invalid request: /],
  ];
  for (const [body, message] of cases) {
    const reply = await call("POST", "/exec", { body });
    assert.equal(reply.status, 400, body);
    conforms(reply, { op: "POST /exec" });
    assert.match(JSON.parse(reply.body).error, message, body);
  }
  const unsupported = JSON.parse((await call("POST", "/exec", { body: '{"code":"x","language":"py"}' })).body);
  assert.deepEqual(unsupported.languages, ["bash", "javascript", "python", "sh"]);
});

test("a run that fails ends with an error event", { timeout: 30000 }, async () => {
  // The shell exits 0 while a background child keeps its output open past the wait delay.
  const reply = await call("POST", "/exec", { body: JSON.stringify({ code: "echo a; sleep 4 &", language: "sh" }) });
  conforms(reply, { op: "POST /exec" });
  const frames = parseFrames(reply.body.toString());
  assert.deepEqual(frames.map((f) => f.event), ["stdout", "error"]);
});

test("the access key, HEAD, and the router's own replies", async () => {
  mkdirSync(join(svc.workdir, "d"), { recursive: true });
  writeFileSync(join(svc.workdir, "d", 'q"é.txt'), "hello\n");
  const cases = [
    // method, path, key, op or component, status
    ["GET", "/files", null, { op: "GET /files" }, 401],
    ["GET", "/files", "wrong", { op: "GET /files" }, 401],
    ["POST", "/exec", null, { op: "POST /exec" }, 401],
    ["GET", "/nothing", null, { op: "GET /files" }, 401],
    ["HEAD", "/files", null, { op: "HEAD /files" }, 401],
    ["GET", "/healthz", null, { op: "GET /healthz" }, 200],
    ["GET", "/version", null, { op: "GET /version" }, 200],
    ["HEAD", "/healthz", null, { op: "HEAD /healthz" }, 200],
    ["HEAD", "/version", null, { op: "HEAD /version" }, 200],
    ["HEAD", "/files", KEY, { op: "HEAD /files" }, 200],
    ["GET", "/files/d/q%22%C3%A9.txt", KEY, { op: "GET /files/{path}" }, 200],
    ["HEAD", "/files/d%2Fq%22%C3%A9.txt", KEY, { op: "HEAD /files/{path}" }, 200],
    ["GET", "/files/d", KEY, { op: "GET /files/{path}" }, 404],
    ["HEAD", "/files/missing", KEY, { op: "HEAD /files/{path}" }, 404],
    ["GET", "/files/a%5Cb", KEY, { op: "GET /files/{path}" }, 400],
    ["GET", "/files/", KEY, { op: "GET /files/{path}" }, 400],
    ["POST", "/healthz", null, { response: "MethodNotAllowed", method: "POST" }, 405],
    ["GET", "/exec", KEY, { response: "MethodNotAllowed" }, 405],
    ["DELETE", "/files/a", KEY, { response: "MethodNotAllowed", method: "DELETE" }, 405],
    ["GET", "/", KEY, { response: "NotFound" }, 404],
    ["GET", "/exec/", KEY, { response: "NotFound" }, 404],
  ];
  for (const [method, path, key, where, status] of cases) {
    const reply = await call(method, path, { key, body: method === "POST" ? "{}" : undefined });
    assert.equal(reply.status, status, `${method} ${path}`);
    conforms(reply, where);
    if (status === 405) assert.equal(reply.headers.allow, path === "/exec" ? "POST" : "GET, HEAD");
  }
  const got = await call("GET", "/files/d/q%22%C3%A9.txt");
  // Header values reach fetch as bytes, one character each; the name was sent as UTF-8.
  assert.equal(Buffer.from(got.headers["content-disposition"], "latin1").toString("utf8"), 'attachment; filename="q\\"é.txt"');
  const head = await call("HEAD", "/files/d/q%22%C3%A9.txt");
  assert.equal(head.headers["content-length"], "6");
  assert.equal(head.body.length, 0);
  const health = await call("GET", "/healthz", { key: null });
  const headHealth = await call("HEAD", "/healthz", { key: null });
  assert.equal(headHealth.headers["content-length"], String(health.body.length));
});
