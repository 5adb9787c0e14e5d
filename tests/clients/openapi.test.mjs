// docs/openapi.yaml is a valid OpenAPI 3.1 document whose schemas compile strictly, whose
// references resolve and whose examples satisfy their own schemas. Broken copies prove that
// each of these checks rejects what it should.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Validator } from "./lib/deps.mjs";
import { Contract, loadDoc, makeAjv, parseFrames } from "./lib/contract.mjs";

const doc = loadDoc();

// Every problem the checks below find in a document; empty for a good one.
async function problems(d) {
  const found = [];
  const result = await new Validator().validate(structuredClone(d));
  if (!result.valid) found.push(`openapi: ${JSON.stringify(result.errors).slice(0, 300)}`);
  try {
    const ajv = makeAjv(d);
    for (const name of Object.keys(d.components.schemas)) {
      ajv.getSchema(`https://kivosh-exec.invalid/schemas/${name}`);
    }
  } catch (e) {
    found.push(`schema: ${e.message}`);
  }
  for (const [path, item] of Object.entries(d.paths)) {
    const declared = new Set((item.parameters || []).filter((p) => p.$ref || p.in === "path")
      .map((p) => (p.$ref ? d.components.parameters[p.$ref.split("/").pop()]?.name : p.name)));
    for (const [, name] of path.matchAll(/\{([^}]+)\}/g)) {
      if (!declared.has(name)) found.push(`path ${path}: parameter ${name} not declared`);
    }
    for (const [method, op] of Object.entries(item)) {
      if (typeof op !== "object" || !op.responses) {
        if (["get", "head", "post"].includes(method)) found.push(`${method} ${path}: no responses`);
        continue;
      }
      if (!Object.keys(op.responses).some((s) => s.startsWith("2"))) found.push(`${method} ${path}: no success reply`);
    }
  }
  if (!found.length) found.push(...exampleProblems(d));
  return found;
}

// The document's own examples must satisfy the schemas next to them.
function exampleProblems(d) {
  const contract = new Contract(d);
  const found = [];
  const visit = (node, where) => {
    if (!node || typeof node !== "object") return;
    if (node.schema && node.examples && !Array.isArray(node.examples)) {
      for (const [name, ex] of Object.entries(node.examples)) {
        if (node["x-events"]) {
          const errors = [];
          for (const f of parseFrames(ex.value, errors)) {
            errors.push(...contract.schemaErrors(node["x-events"][f.event] || { not: {} }, f.data));
          }
          found.push(...errors.map((e) => `${where} example ${name}: ${e}`));
        } else {
          found.push(...contract.schemaErrors(node.schema, ex.value).map((e) => `${where} example ${name}: ${e}`));
        }
      }
    }
    for (const [k, v] of Object.entries(node)) visit(v, `${where}/${k}`);
  };
  visit(d.paths, "#/paths");
  return found;
}

test("the document is valid", async () => {
  assert.deepEqual(await problems(doc), []);
});

test("the document describes every route of the service", () => {
  const ops = Object.entries(doc.paths).flatMap(([p, item]) =>
    ["get", "head", "post", "put", "delete", "patch"].filter((m) => item[m]).map((m) => `${m.toUpperCase()} ${p}`));
  assert.deepEqual(ops.sort(), [
    "GET /files", "GET /files/{path}", "GET /healthz", "GET /version",
    "HEAD /files", "HEAD /files/{path}", "HEAD /healthz", "HEAD /version", "POST /exec",
  ]);
  const events = doc.paths["/exec"].post.responses["200"].content["text/event-stream"]["x-events"];
  assert.deepEqual(Object.keys(events).sort(), ["error", "result", "stderr", "stdout"]);
});

test("broken copies are rejected", async (t) => {
  const mutations = {
    "a reference to a missing response": (d) => { d.paths["/exec"].post.responses["401"].$ref = "#/components/responses/Nope"; },
    "a reference to a missing schema": (d) => { d.components.schemas.FileList.properties.files.items.$ref = "#/components/schemas/Nope"; },
    "a status code that is not one": (d) => { d.paths["/healthz"].get.responses["2x00"] = { description: "x" }; },
    "a misspelt type": (d) => { d.components.schemas.Artefact.properties.size.type = "numbr"; },
    "an unknown schema keyword": (d) => { d.components.schemas.Health.properties.status.constant = "ok"; },
    "an undeclared path parameter": (d) => { delete d.paths["/files/{path}"].parameters; },
    "an operation without replies": (d) => { delete d.paths["/files"].get.responses; },
    "an unknown top-level member": (d) => { d.webhooks2 = {}; },
    "a wrong openapi version": (d) => { d.openapi = "3.1"; },
    "an example that breaks its schema": (d) => { d.paths["/healthz"].get.responses["200"].content["application/json"].examples.all.value.status = "up"; },
    "an event example that breaks its schema": (d) => {
      d.paths["/exec"].post.responses["200"].content["text/event-stream"].examples.hello.value = 'event: result\ndata: {"exitCode":0}\n\n';
    },
  };
  for (const [name, mutate] of Object.entries(mutations)) {
    await t.test(name, async () => {
      const copy = structuredClone(doc);
      mutate(copy);
      assert.notDeepEqual(await problems(copy), [], `${name} went unnoticed`);
    });
  }
});

test("the reply checker refuses replies that break the document", () => {
  const contract = new Contract(doc);
  const date = "Tue, 15 Dec 2026 08:41:21 GMT";
  const json = { date, "content-type": "application/json" };
  const stream = { date, "content-type": "text/event-stream", "cache-control": "no-store" };
  const result = 'event: result\ndata: {"exitCode":0,"durationMs":1,"timedOut":false,"truncated":false,"artefacts":[]}\n\n';
  const file = { date, "content-type": "application/octet-stream", "content-length": "2",
    "content-disposition": 'attachment; filename="a"', "x-content-type-options": "nosniff" };
  const good = [
    [{ op: "GET /healthz", status: 200, headers: json }, '{"languages":["sh"],"status":"ok"}\n'],
    [{ op: "POST /exec", status: 200, headers: stream }, 'event: stdout\ndata: {"text":"\\u003c"}\n\n' + result],
    [{ op: "GET /files/{path}", status: 200, headers: file }, "hi"],
  ];
  const bad = {
    "an undocumented status": [{ op: "GET /healthz", status: 418, headers: json }, "{}\n"],
    "no Date": [{ op: "GET /healthz", status: 200, headers: { "content-type": "application/json" } }, '{"languages":[],"status":"ok"}\n'],
    "a charset on JSON": [{ op: "GET /healthz", status: 200, headers: { ...json, "content-type": "application/json; charset=utf-8" } }, '{"languages":[],"status":"ok"}\n'],
    "indented JSON": [{ op: "GET /healthz", status: 200, headers: json }, '{"languages": [], "status": "ok"}\n'],
    "no final line feed": [{ op: "GET /healthz", status: 200, headers: json }, '{"languages":[],"status":"ok"}'],
    "a raw < in JSON": [{ op: "POST /exec", status: 400, headers: json }, '{"error":"timeoutSeconds must be >= 0"}\n'],
    "null artefacts": [{ op: "POST /exec", status: 200, headers: stream }, result.replace("[]", "null")],
    "no Cache-Control on the stream": [{ op: "POST /exec", status: 200, headers: { date, "content-type": "text/event-stream" } }, result],
    "output after the result": [{ op: "POST /exec", status: 200, headers: stream }, result + 'event: stdout\ndata: {"text":"x"}\n\n'],
    "a stream without a final event": [{ op: "POST /exec", status: 200, headers: stream }, 'event: stdout\ndata: {"text":"x"}\n\n'],
    "a CRLF frame": [{ op: "POST /exec", status: 200, headers: stream }, result.replace(/\n/g, "\r\n")],
    "an id line": [{ op: "POST /exec", status: 200, headers: stream }, "id: 1\n" + result],
    "no nosniff on a download": [{ op: "GET /files/{path}", status: 200, headers: { ...file, "x-content-type-options": undefined } }, "hi"],
    "an unquoted file name": [{ op: "GET /files/{path}", status: 200, headers: { ...file, "content-disposition": "attachment; filename=a" } }, "hi"],
    "a body on HEAD": [{ op: "HEAD /healthz", status: 200, headers: json }, '{"languages":[],"status":"ok"}\n'],
    "a wrong 401 text": [{ op: "GET /files", status: 401, headers: json }, '{"error":"unauthorized"}\n'],
    "a wrong Allow": [{ response: "MethodNotAllowed", status: 405, headers: { date, "content-type": "text/plain; charset=utf-8", allow: "GET", "x-content-type-options": "nosniff" } }, "Method Not Allowed\n"],
  };
  const run = ([where, body]) => {
    const headers = Object.fromEntries(Object.entries(where.headers).filter(([, v]) => v !== undefined));
    return contract.check({ ...where, headers, body: Buffer.from(body) });
  };
  for (const reply of good) assert.deepEqual(run(reply), [], JSON.stringify(reply));
  for (const [name, reply] of Object.entries(bad)) assert.notDeepEqual(run(reply), [], `${name} went unnoticed`);
});
