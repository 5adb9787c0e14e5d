// The MCP server of clients/mcp, driven as an agent host drives it: the SDK's own client
// starts its bin over stdio, against the real service on loopback with a temp workspace.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { startService } from "./lib/service.mjs";

const pkg = fileURLToPath(new URL("../../clients/mcp/", import.meta.url));
const BIN = `${pkg}dist/main.js`;
if (!existsSync(BIN) || !existsSync(`${pkg}node_modules/.package-lock.json`)) {
  throw new Error(`${BIN} missing: run tests/clients/setup first`);
}
// The SDK as the package installed it.
const require = createRequire(`${pkg}package.json`);
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

const KEY = "mcp-test-key";
const sha256 = (data) => createHash("sha256").update(data).digest("hex");
let svc;
let mcp;
const opened = [];

// A client connected to a fresh server process; args and env add to the defaults.
async function connect({ args = [], env = {} } = {}) {
  const transport = new StdioClientTransport({
    command: process.execPath, args: [BIN, ...args], stderr: "pipe",
    env: { PATH: "/usr/bin:/bin", KIVOSH_EXEC_URL: svc.base, KIVOSH_EXEC_KEY: KEY, ...env },
  });
  let stderr = "";
  transport.stderr.on("data", (d) => { stderr += d; });
  const client = new Client({ name: "kivosh-exec-tests", version: "0" });
  await client.connect(transport);
  const c = { client, stderr: () => stderr };
  opened.push(client);
  return c;
}

const text = (result) => result.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");
const run = (client, args, options) => client.callTool({ name: "run", arguments: args }, undefined, options);

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

before(async () => {
  svc = await startService({ key: KEY });
  mcp = (await connect()).client;
});

after(async () => {
  for (const c of opened) await c.close().catch(() => {});
  await svc?.stop();
});

test("lists its tools with schemas; the run tool's languages are the service's", async () => {
  const { tools } = await mcp.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), ["list_files", "read_file", "run"]);
  for (const t of tools) {
    assert.ok(t.description.length > 40, t.name);
    assert.equal(t.inputSchema.type, "object");
  }
  const health = await (await fetch(`${svc.base}/healthz`)).json();
  const runTool = tools.find((t) => t.name === "run");
  assert.deepEqual(runTool.inputSchema.properties.language.enum, health.languages);
  assert.deepEqual(runTool.inputSchema.required, ["code", "language"]);
  assert.equal(runTool.inputSchema.properties.timeoutSeconds.type, "integer");
  assert.deepEqual(tools.find((t) => t.name === "read_file").inputSchema.required, ["path"]);
});

test("run reports output, exit code and artefacts; a non-zero exit is a normal result", async () => {
  const cases = [
    {
      language: "python", exit: 3, file: "py.txt", content: "hello",
      code: 'import sys\nprint("to out", flush=True)\nprint("to err", file=sys.stderr)\n'
        + 'open("py.txt", "w").write("hello")\nsys.exit(3)\n',
      output: ["to out\n", "to err\n"],
    },
    { language: "sh", exit: 0, file: "sub/sh.bin", content: "abc", code: "echo shell\nmkdir -p sub\nprintf abc > sub/sh.bin\n", output: ["shell\n"] },
  ];
  for (const c of cases) {
    const result = await run(mcp, { code: c.code, language: c.language, timeoutSeconds: 20 });
    const out = text(result);
    assert.ok(!result.isError, out);
    assert.match(out, new RegExp(`^Exit code: ${c.exit}$`, "m"));
    assert.match(out, /^Duration: \d+ ms$/m);
    assert.ok(out.includes(`- ${c.file}: ${c.content.length} bytes, sha256 ${sha256(c.content)}`), out);
    assert.doesNotMatch(out, /Timed out|truncated/);
    for (const line of c.output) assert.ok(result.content[1].text.includes(line), out);
  }
  const timedOut = await run(mcp, { code: "sleep 30", language: "sh", timeoutSeconds: 1 });
  assert.ok(!timedOut.isError);
  assert.match(text(timedOut), /^Exit code: -1 .*\nDuration: .*\nTimed out: /m);
});

test("output arrives as progress notifications before the result; a queued run says it waits", async () => {
  const seen = [];
  const result = await run(mcp, {
    code: 'import time\nfor i in range(4):\n    print(f"tick {i}", flush=True)\n    time.sleep(0.3)\n',
    language: "python",
  }, { onprogress: (p) => seen.push(p) });
  assert.ok(!result.isError, text(result));
  assert.ok(seen.length >= 2, JSON.stringify(seen));
  assert.equal(seen.map((p) => p.message).join(""), "tick 0\ntick 1\ntick 2\ntick 3\n");
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i].progress > seen[i - 1].progress);

  // A second run while the first still holds the service: it says that it waits, then starts.
  const first = run(mcp, { code: "sleep 1; echo first", language: "sh" });
  const messages = [];
  const second = await run(mcp, { code: "echo second", language: "sh" }, { onprogress: (p) => messages.push(p.message) });
  assert.equal(second.content[1].text, "second\n");
  assert.equal((await first).content[1].text, "first\n");
  // Only the first message is certain: the SDK's client drops a progress notification that it
  // reads together with the result.
  assert.match(messages[0], /^Waiting for its turn/);
});

test("a cancelled call, or a host that goes away, kills the program", async () => {
  for (const way of ["cancel", "close"]) {
    const { client, stderr } = way === "cancel" ? { client: mcp } : await connect();
    const controller = new AbortController();
    let pid;
    let printed = "";
    let started;
    const pidSeen = new Promise((resolve) => { started = resolve; });
    const call = run(client, {
      code: 'import os, time\nprint("pid", os.getpid(), flush=True)\ntime.sleep(60)\n', language: "python",
    }, {
      signal: controller.signal,
      onprogress: (p) => {
        printed += p.message; // the output's chunks, however the program's writes were split
        const m = /pid (\d+)\n/.exec(printed);
        if (m && pid === undefined) {
          pid = Number(m[1]);
          started();
        }
      },
    });
    await Promise.race([pidSeen, call]);
    assert.ok(pid > 0, way);
    if (way === "cancel") controller.abort();
    else await client.close(); // ends the server's standard input first, as hosts do
    await assert.rejects(call);
    // Liveness bound only: the service kills the process group as soon as the request ends.
    const deadline = Date.now() + 5000;
    while (alive(pid) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(!alive(pid), `${way}: process ${pid} still runs`);
    if (way === "close") assert.match(stderr(), /standard input closed: exiting/);
  }
  const next = await run(mcp, { code: "echo next", language: "sh" });
  assert.equal(next.content[1].text, "next\n");
});

test("refusals come back as tool errors with the service's message", async () => {
  const wrongKey = (await connect({ env: { KIVOSH_EXEC_KEY: "not-the-key" } })).client;
  const cases = [
    { client: mcp, name: "run", args: { code: "x", language: "cobol" }, want: /HTTP 400\): unsupported language "cobol" \(available: .*python/ },
    { client: mcp, name: "run", args: { code: "x", language: "sh", timeoutSeconds: -1 }, want: /HTTP 400\): .*timeoutSeconds/ },
    { client: mcp, name: "run", args: { language: "sh" }, want: /code: a string is required/ },
    { client: wrongKey, name: "run", args: { code: "echo hi", language: "sh" }, want: /HTTP 401\): \S/ },
    { client: wrongKey, name: "list_files", args: {}, want: /HTTP 401\): \S/ },
    { client: mcp, name: "read_file", args: { path: "no/such.txt" }, want: /no such file/ },
  ];
  for (const c of cases) {
    const result = await c.client.callTool({ name: c.name, arguments: c.args });
    assert.equal(result.isError, true, JSON.stringify(c.args));
    assert.match(text(result), c.want);
  }
});

test("read_file: text, binary, and a file that changed after the listing", async () => {
  const binary = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
  writeFileSync(`${svc.workdir}/notes.txt`, "héllo, wörld\n");
  writeFileSync(`${svc.workdir}/data.bin`, binary);
  writeFileSync(`${svc.workdir}/plot.png`, binary);

  const notes = await mcp.callTool({ name: "read_file", arguments: { path: "notes.txt" } });
  assert.deepEqual(notes.content, [{ type: "text", text: "héllo, wörld\n" }]);

  for (const [path, mimeType] of [["data.bin", "application/octet-stream"], ["plot.png", "image/png"]]) {
    const result = await mcp.callTool({ name: "read_file", arguments: { path } });
    assert.ok(!result.isError, text(result));
    const embedded = result.content.find((c) => c.type === "resource").resource;
    assert.equal(embedded.mimeType, mimeType);
    assert.equal(embedded.uri, `kivosh-exec:///${path}`);
    assert.deepEqual(Buffer.from(embedded.blob, "base64"), binary);
  }

  const listing = text(await mcp.callTool({ name: "list_files", arguments: {} }));
  const row = listing.split("\n").find((l) => l.startsWith("notes.txt\t")).split("\t");
  assert.equal(row[3], sha256("héllo, wörld\n"));
  writeFileSync(`${svc.workdir}/notes.txt`, "HÉLLO, WÖRLD\n"); // same size, other bytes
  const changed = await mcp.callTool({ name: "read_file", arguments: { path: "notes.txt", sha256: row[3] } });
  assert.equal(changed.isError, true);
  assert.equal(changed.content.length, 1);
  assert.match(text(changed), /^notes\.txt changed after it was listed .*no content returned/);
  assert.doesNotMatch(text(changed), /HÉLLO/);
});

test("workspace files as resources, and a capped listing", async () => {
  writeFileSync(`${svc.workdir}/res.txt`, "resource text\n");
  writeFileSync(`${svc.workdir}/res.bin`, Buffer.from([0, 1, 2, 255]));
  const { resources } = await mcp.listResources();
  const txt = resources.find((r) => r.name === "res.txt");
  assert.equal(txt.uri, "kivosh-exec:///res.txt");
  assert.equal(txt.mimeType, "text/plain");
  assert.equal(txt.size, 14);
  assert.deepEqual((await mcp.readResource({ uri: txt.uri })).contents,
    [{ uri: txt.uri, mimeType: "text/plain", text: "resource text\n" }]);
  const [bin] = (await mcp.readResource({ uri: "kivosh-exec:///res.bin" })).contents;
  assert.deepEqual(Buffer.from(bin.blob, "base64"), Buffer.from([0, 1, 2, 255]));
  await assert.rejects(mcp.readResource({ uri: "kivosh-exec:///missing.txt" }), /no such file/);

  const capped = (await connect({ args: ["--max-list", "2"] })).client;
  const listing = text(await capped.callTool({ name: "list_files", arguments: {} }));
  const total = resources.length;
  assert.equal(listing.split("\n").length, 4, listing); // header, two files, the note
  assert.match(listing, new RegExp(`Only the first 2 of ${total} files are listed`));
  const page = await capped.listResources();
  assert.equal(page.resources.length, 2);
  assert.equal(page.nextCursor, "2");
});

test("Streamable HTTP: a session per client, runs, and only loopback Host names", async (t) => {
  const proc = spawn(process.execPath, [BIN, "--http", "127.0.0.1:0"], {
    env: { PATH: "/usr/bin:/bin", KIVOSH_EXEC_URL: svc.base, KIVOSH_EXEC_KEY: KEY }, stdio: ["ignore", "pipe", "pipe"],
  });
  t.after(() => proc.kill());
  let stdout = "";
  proc.stdout.on("data", (d) => { stdout += d; });
  const endpoint = await new Promise((resolve, reject) => {
    let stderr = "";
    const timer = setTimeout(() => reject(new Error(`no start-up line: ${stderr}`)), 10000);
    proc.stderr.on("data", (d) => {
      stderr += d;
      const m = /on (http:\S+\/mcp)\n/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.on("exit", () => reject(new Error(`exited: ${stderr}`)));
  });
  const clients = [];
  for (let i = 0; i < 2; i++) {
    const client = new Client({ name: `http-${i}`, version: "0" });
    await client.connect(new StreamableHTTPClientTransport(new URL(endpoint)));
    clients.push(client);
  }
  const seen = [];
  const results = await Promise.all(clients.map((c, i) => run(c, { code: `echo http ${i}`, language: "sh" },
    { onprogress: (p) => seen.push(p.message) })));
  assert.deepEqual(results.map((r) => r.content[1].text), ["http 0\n", "http 1\n"]);
  assert.ok(seen.includes("http 0\n") && seen.includes("http 1\n"), JSON.stringify(seen));
  for (const c of clients) await c.close();

  const initialize = { jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "x", version: "0" } } };
  const { port } = new URL(endpoint);
  const status = await new Promise((resolve, reject) => {
    const body = JSON.stringify(initialize);
    const req = request({ host: "127.0.0.1", port, path: "/mcp", method: "POST", headers: {
      Host: `attacker.example:${port}`, "Content-Type": "application/json", Accept: "application/json, text/event-stream",
    } }, (res) => { res.resume(); resolve(res.statusCode); });
    req.on("error", reject);
    req.end(body);
  });
  assert.equal(status, 403);
  assert.equal(stdout, "");
});
