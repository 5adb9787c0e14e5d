// The TypeScript client library's waits and ways out, installed from its tarball like
// client.test.mjs, against the real service and loopback peers that misbehave: a queued run
// gives up at its wait deadline, the client time-out against a peer that accepts and never
// answers, refused connections retried and a sent run never re-sent, the caller's aborts as the
// library's errors, environment defaults, headers, User-Agent and the logger.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { freePort, startService } from "./lib/service.mjs";

const installed = fileURLToPath(new URL("../../build/clients/typescript/installed/", import.meta.url));
if (!existsSync(join(installed, "node_modules", "kivosh-exec-client", "package.json"))) {
  throw new Error(`the packed client library is not installed in ${installed}: run tests/clients/setup first`);
}
const lib = await import(pathToFileURL(createRequire(join(installed, "package.json")).resolve("kivosh-exec-client")).href);
const { Client, AbortError, KivoshExecError, TimeoutError, TransportError, VERSION } = lib;

const KEY = "typescript waits key";
const SLOWDOWN = Number(process.env.KIVOSH_TEST_SLOWDOWN || 1);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A loopback peer that accepts every connection and records what arrives: "silent" never
// answers, "hangup" closes each connection once a whole request has arrived.
async function peer(mode) {
  const requests = [];
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    const i = requests.push("") - 1;
    socket.on("data", (d) => {
      requests[i] += d.toString("latin1");
      const [head, ...rest] = requests[i].split("\r\n\r\n");
      const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? 0);
      if (mode === "hangup" && rest.length > 0 && rest.join("\r\n\r\n").length >= length) socket.destroy();
    });
    socket.on("error", () => {});
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    headers(i = 0) {
      const lines = requests[i].split("\r\n\r\n")[0].split("\r\n").slice(1);
      return Object.fromEntries(lines.map((l) => [l.slice(0, l.indexOf(":")).toLowerCase(), l.slice(l.indexOf(":") + 1).trim()]));
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

async function elapsed(promise) {
  const started = Date.now();
  const outcome = await promise.then((value) => ({ value }), (error) => ({ error }));
  return { ...outcome, ms: Date.now() - started };
}

let svc;
let client;
before(async () => {
  svc = await startService({ key: KEY });
  client = new Client(svc.base, { key: KEY });
});
after(async () => {
  await svc?.stop();
});

test("a queued run gives up at its wait deadline", { timeout: 60000 * SLOWDOWN }, async () => {
  let firstRunning;
  const running = new Promise((resolve) => { firstRunning = resolve; });
  const first = client.run("echo started; while [ ! -e go ]; do sleep 0.01; done", "sh", { onEvent: () => firstRunning() });
  await running;
  const second = await elapsed(client.run("echo second", "sh", { waitTimeout: 500 }));
  assert.ok(second.error instanceof TimeoutError && second.error instanceof TransportError, String(second.error));
  assert.match(second.error.message, /^POST \/exec: no turn within 500 ms \(.*kills it at once/);
  assert.ok(second.ms < 10000 * SLOWDOWN, `gave up after ${second.ms} ms`);
  writeFileSync(join(svc.workdir, "go"), "");
  assert.equal((await first).exitCode, 0);
});

test("the client time-out against a peer that accepts and never answers", { timeout: 60000 * SLOWDOWN }, async () => {
  const silent = await peer("silent");
  try {
    const c = new Client(silent.url, { timeout: 500 });
    const calls = {
      health: () => c.health(),
      version: () => c.version(),
      files: () => c.files(),
      download: () => c.download("any", "/nonexistent/dest"),
      downloadBytes: () => c.downloadBytes("any"),
      "a call's own time-out": () => new Client(silent.url, { timeout: null }).health({ timeout: 300 }),
      "a run's wait deadline": () => c.run("echo hi", "sh", { waitTimeout: 500 }),
    };
    for (const [name, call] of Object.entries(calls)) {
      const { error, ms } = await elapsed(call());
      assert.ok(error instanceof TimeoutError, `${name}: ${error}`);
      assert.ok(ms < 10000 * SLOWDOWN, `${name}: gave up after ${ms} ms`);
    }
  } finally {
    await silent.close();
  }
});

test("the caller's aborts are the library's errors", { timeout: 60000 * SLOWDOWN }, async () => {
  const code = "echo $$; exec sleep 300";
  const cases = [
    ["AbortSignal.timeout", () => AbortSignal.timeout(300), TimeoutError],
    ["abort()", () => { const c = new AbortController(); setTimeout(() => c.abort(), 300); return c.signal; }, AbortError],
  ];
  for (const [name, signal, type] of cases) {
    let pid;
    const { error } = await elapsed(client.run(code, "sh", { signal: signal(), onEvent: (e) => { pid = Number(e.text); } }));
    assert.ok(error instanceof type && error instanceof KivoshExecError, `${name}: ${error}`);
    const deadline = Date.now() + 30000 * SLOWDOWN;
    while (existsSync(`/proc/${pid}`)) {
      assert.ok(Date.now() < deadline, `${name}: program ${pid} still running`);
      await sleep(10);
    }
  }
  // A signal aborted before the call: nothing is sent.
  const { error } = await elapsed(client.health({ signal: AbortSignal.abort(new Error("not now")) }));
  assert.ok(error instanceof AbortError && error.cause.message === "not now", String(error));
});

test("refused connections are retried until the service listens", { timeout: 60000 * SLOWDOWN }, async () => {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  // Nothing listens: with no retries that is an error at once, and not a time-out.
  const refused = await elapsed(new Client(url, { maxRetries: 0 }).health());
  assert.ok(refused.error instanceof TransportError && !(refused.error instanceof TimeoutError), String(refused.error));

  const late = sleep(500).then(() => startService({ port }));
  try {
    const result = await new Client(url, { maxRetries: 20 }).run("echo ran", "sh");
    assert.equal(result.stdout, "ran\n");
  } finally {
    await (await late).stop();
  }
  const later = sleep(500).then(() => startService({ port }));
  try {
    const health = await new Client(url, { maxRetries: 0 }).waitUntilReady(30000 * SLOWDOWN);
    assert.equal(health.status, "ok");
  } finally {
    await (await later).stop();
  }
  const { error } = await elapsed(new Client(url).waitUntilReady(500));
  assert.ok(error instanceof TimeoutError && /not ready within 500 ms/.test(error.message), String(error));
});

test("a run whose request was sent is never sent again", { timeout: 60000 * SLOWDOWN }, async () => {
  const hangup = await peer("hangup");
  try {
    const { error } = await elapsed(new Client(hangup.url, { maxRetries: 5 }).run("echo once", "sh"));
    assert.ok(error instanceof TransportError, String(error));
    await sleep(300); // room for a retry that must not come
    assert.equal(hangup.requests.length, 1);
    assert.match(hangup.requests[0], /^POST \/exec HTTP\/1\.1\r\n/);
  } finally {
    await hangup.close();
  }
});

test("environment defaults, headers, User-Agent and the logger", { timeout: 60000 * SLOWDOWN }, async () => {
  const silent = await peer("silent");
  const saved = { url: process.env.KIVOSH_EXEC_URL, key: process.env.KIVOSH_EXEC_KEY };
  try {
    process.env.KIVOSH_EXEC_URL = `${silent.url}/`;
    process.env.KIVOSH_EXEC_KEY = "from the environment";
    const lines = [];
    const logger = { debug: (m) => lines.push(`debug ${m}`), info: (m) => lines.push(`info ${m}`) };
    const c = new Client(undefined, { headers: { "X-Gateway-Route": "sandbox-7", "X-Both": "client" }, logger });
    assert.equal(c.url, silent.url);
    await assert.rejects(c.run("echo hi", "sh", { waitTimeout: 300, headers: { "X-Both": "call" } }), TimeoutError);
    const got = silent.headers();
    assert.equal(got["x-kivosh-exec-key"], "from the environment");
    assert.deepEqual([got["x-gateway-route"], got["x-both"]], ["sandbox-7", "call"]);
    assert.ok(got["user-agent"].startsWith(`kivosh-exec-client-typescript/${VERSION} `), got["user-agent"]);
    assert.deepEqual(lines, ["debug POST /exec sent; waiting for the run's turn",
      "info POST /exec given up while it waited for its turn: the service still starts it, and kills it at once"]);

    // The key from the environment opens the keyed service; an empty key sends none.
    process.env.KIVOSH_EXEC_URL = svc.base;
    process.env.KIVOSH_EXEC_KEY = KEY;
    const [artefact] = (await new Client().run("printf 'some bytes' > b.bin", "sh")).artefacts;
    assert.equal(Buffer.from(await new Client().downloadBytes(artefact)).toString(), "some bytes");
    assert.equal(Buffer.from(await new Client().downloadBytes("b.bin")).toString(), "some bytes");
    await assert.rejects(new Client(undefined, { key: "" }).files(), { status: 401 });
  } finally {
    for (const [name, value] of [["KIVOSH_EXEC_URL", saved.url], ["KIVOSH_EXEC_KEY", saved.key]]) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
    await silent.close();
  }
});
