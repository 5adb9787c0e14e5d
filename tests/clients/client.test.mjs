// The TypeScript client library (clients/typescript), installed from its npm pack tarball into
// a fresh folder (tests/clients/setup), against the real service: every operation, the key,
// time-outs, truncation, output that is not UTF-8, a second caller waiting its turn, callers
// that stop early, and downloads that do not match.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { mkdtemp, rm } from "node:fs/promises";
import { startService } from "./lib/service.mjs";

const installed = fileURLToPath(new URL("../../build/clients/typescript/installed/", import.meta.url));
if (!existsSync(join(installed, "node_modules", "kivosh-exec-client", "package.json"))) {
  throw new Error(`the packed client library is not installed in ${installed}: run tests/clients/setup first`);
}
// Resolved from the install folder as its own code would, through the package's exports.
const lib = await import(pathToFileURL(createRequire(join(installed, "package.json")).resolve("kivosh-exec-client")).href);
const { Client, AbortError, APIError, IntegrityError, KivoshExecError, RunError, TransportError } = lib;

const KEY = "typescript client key";
const SLOWDOWN = Number(process.env.KIVOSH_TEST_SLOWDOWN || 1);
const AWKWARD = "out/sub/50% r\u00e9sultat ?#1.txt";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let svc; // keyed, default output budget
let budget; // keyed, 65536 bytes of output
let client;
let scratch;

before(async () => {
  svc = await startService({ key: KEY });
  budget = await startService({ key: KEY, env: { KIVOSH_EXEC_MAX_OUTPUT_BYTES: "65536" } });
  client = new Client(svc.base, { key: KEY });
  scratch = await mkdtemp(join(tmpdir(), "kivosh-client-ts-"));
});
after(async () => {
  await svc?.stop();
  await budget?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

const touch = (name) => writeFileSync(join(svc.workdir, name), "");

async function waitUntil(condition, what) {
  const deadline = Date.now() + 30000 * SLOWDOWN;
  while (!condition()) {
    assert.ok(Date.now() < deadline, what);
    await sleep(10);
  }
}

test("a run streams live, and its files list and download", { timeout: 60000 * SLOWDOWN }, async () => {
  const code = [
    "import os, sys, time",
    "sys.stdout.write('started\\n')",
    "while not os.path.exists('go'): time.sleep(0.01)",
    "sys.stderr.write('to stderr\\n')",
    "os.makedirs('out/sub', exist_ok=True)",
    `open(${JSON.stringify(AWKWARD)}, 'w').write('r\\u00e9sultat\\n')`,
    "open('out/data.bin', 'wb').write(bytes(range(256)) * 400)",
    "sys.exit(3)",
  ].join("\n");
  const seen = [];
  const result = await client.run(code, "python", {
    timeoutSeconds: 60,
    onEvent(event) {
      seen.push(event);
      // The program waits for "go": it only appears because "started" came through while the
      // program was still running.
      if (event.type === "stdout" && event.text === "started\n") touch("go");
    },
  });
  assert.deepEqual(seen[0], { type: "stdout", text: "started\n" });
  assert.equal(seen.at(-1).type, "result");
  assert.deepEqual([result.stdout, result.stderr, result.output, result.exitCode],
    ["started\n", "to stderr\n", "started\nto stderr\n", 3]);
  assert.deepEqual(result.artefacts.map((a) => a.path), ["go", "out/data.bin", AWKWARD]);

  const listing = await client.files();
  assert.deepEqual(listing.map(({ path, size, sha256 }) => ({ path, size, sha256 })), result.artefacts);
  for (const artefact of result.artefacts) {
    const content = readFileSync(join(svc.workdir, artefact.path));
    // By the run's artefact, and by path (checked against a fresh listing).
    const byArtefact = await client.download(artefact, join(scratch, "a", artefact.path));
    const byPath = await client.download(artefact.path, join(scratch, "b", artefact.path));
    assert.deepEqual([readFileSync(byArtefact), readFileSync(byPath)], [content, content]);
  }

  const keyless = new Client(`${svc.base}/`);
  assert.deepEqual(await keyless.health(), { languages: ["bash", "javascript", "python", "sh"], status: "ok" });
  assert.equal((await keyless.version()).component, "exec");
});

test("run outcomes", { timeout: 60000 * SLOWDOWN }, async () => {
  const cases = [
    ["exit status", "sh", "echo out; echo err >&2; exit 7", undefined,
      { exitCode: 7, stdout: "out\n", stderr: "err\n", timedOut: false, truncated: false }],
    ["time-out", "sh", "echo begun; sleep 30", 1, { exitCode: -1, timedOut: true, stdout: "begun\n" }],
    ["truncation", "python", "import sys; sys.stdout.write('x' * 200000); sys.stderr.write('e')", undefined,
      { truncated: true, stdout: "x".repeat(65536), stderr: "" }],
    ["not UTF-8", "sh", "printf 'a\\377b\\n'; printf '\\303' >&2", undefined, { stdout: "a\ufffdb\n", stderr: "\ufffd" }],
  ];
  const c = new Client(budget.base, { key: KEY });
  for (const [name, language, code, timeoutSeconds, expected] of cases) {
    const result = await c.run(code, language, { timeoutSeconds });
    assert.deepEqual(Object.fromEntries(Object.keys(expected).map((k) => [k, result[k]])), expected, name);
  }
});

test("a failed run ends with its error", { timeout: 60000 * SLOWDOWN }, async () => {
  const events = [];
  for await (const event of client.exec("sleep 5 &", "sh")) events.push(event);
  assert.deepEqual(events, [{ type: "error", message: "exec: wait delay expired before output was complete" }]);
  await assert.rejects(client.run("echo partial; sleep 5 &", "sh"), (e) => {
    assert.ok(e instanceof RunError && e instanceof KivoshExecError);
    assert.deepEqual([e.message, e.output], ["exec: wait delay expired before output was complete", "partial\n"]);
    return true;
  });
});

test("refusals carry the service's status and message", { timeout: 60000 * SLOWDOWN }, async () => {
  const dest = join(scratch, "refused", "dest");
  const unauthorized = "missing or invalid X-Kivosh-Exec-Key";
  const cases = [
    ["run without the key", () => new Client(svc.base).run("echo hi", "sh"), APIError, 401, unauthorized],
    ["listing with a wrong key", () => new Client(svc.base, { key: "wrong" }).files(), APIError, 401, unauthorized],
    ["download without the key", () => new Client(svc.base).download("go", dest), APIError, 401, unauthorized],
    ["unsupported language", () => client.run("x", "cobol"), APIError, 400, 'unsupported language "cobol"'],
    ["blank code", async () => { for await (const _ of client.exec(" \n", "sh")); }, APIError, 400, "code is required"],
    ["download of a path not listed", () => client.download("missing.txt", dest), APIError, 404,
      "missing.txt: not in the workspace listing"],
    ["nothing listening", async () => {
      const idle = await startService();
      await idle.stop();
      return new Client(idle.base).health();
    }, TransportError],
  ];
  for (const [name, call, type, status, message] of cases) {
    await assert.rejects(call(), (e) => {
      assert.ok(e instanceof type && e instanceof KivoshExecError, `${name}: ${e}`);
      if (status !== undefined) assert.deepEqual([e.status, e.message], [status, message], name);
      return true;
    }, name);
  }
  assert.equal(existsSync(dest), false);
  const refused = await client.run("x", "cobol").catch((e) => e);
  assert.deepEqual(refused.details.languages, ["bash", "javascript", "python", "sh"]);
});

test("a second caller waits its turn", { timeout: 60000 * SLOWDOWN }, async () => {
  let firstRunning;
  const running = new Promise((resolve) => { firstRunning = resolve; });
  const first = client.run("echo started; while [ ! -e go2 ]; do sleep 0.01; done; touch first-done", "sh",
    { onEvent: () => firstRunning() });
  await running;
  let secondDone = false;
  const second = client.run("[ -e first-done ] && echo after || echo during", "sh").finally(() => { secondDone = true; });
  // Give the second request time to be sent; whatever it waits for, it cannot complete while
  // the first run is held.
  await sleep(300);
  assert.equal(secondDone, false);
  touch("go2");
  assert.equal((await first).exitCode, 0);
  assert.equal((await second).stdout, "after\n");
});

test("a caller that stops early ends the run", { timeout: 120000 * SLOWDOWN }, async () => {
  const code = "echo $$; exec sleep 300"; // the program's process keeps the pid it prints
  const ways = {
    async break() {
      for await (const event of client.exec(code, "sh")) return Number(event.text);
    },
    async abort() {
      const controller = new AbortController();
      let pid;
      await assert.rejects(async () => {
        for await (const event of client.exec(code, "sh", { signal: controller.signal })) {
          pid = Number(event.text);
          controller.abort(new Error("enough"));
        }
      }, (e) => e instanceof AbortError && e.cause.message === "enough");
      return pid;
    },
  };
  for (const [how, stop] of Object.entries(ways)) {
    const pid = await stop();
    await waitUntil(() => !existsSync(`/proc/${pid}`), `program ${pid} still running after ${how}`);
    assert.equal((await client.run("echo next", "sh")).stdout, "next\n", how);
  }
});

test("a download that does not match leaves nothing behind", { timeout: 60000 * SLOWDOWN }, async () => {
  const cases = [
    ["other bytes", "ORIGINAL CONTENT", "an earlier download", /^data\.txt: sha256 [0-9a-f]{64}, expected /],
    ["grown", "original content, and more", null, /^data\.txt: \d+ bytes or more, expected 16$/],
    ["shrunk", "original", "an earlier download", /^data\.txt: 8 bytes, expected 16$/],
  ];
  for (const [name, now, earlier, message] of cases) {
    const [artefact] = (await client.run("printf 'original content' > data.txt", "sh")).artefacts;
    writeFileSync(join(svc.workdir, "data.txt"), now);
    const dir = join(scratch, "mismatch", name);
    if (earlier !== null) {
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "data.txt"), earlier);
    }
    await assert.rejects(client.download(artefact, join(dir, "data.txt")), (e) => {
      assert.ok(e instanceof IntegrityError, `${name}: ${e}`);
      assert.match(e.message, message, name);
      assert.deepEqual([e.expectedSize, e.expectedSha256], [16, artefact.sha256], name);
      return true;
    });
    // No temporary file, and whatever was at the destination is as it was.
    assert.deepEqual(existsSync(dir) ? readdirSync(dir) : [], earlier === null ? [] : ["data.txt"], name);
    if (earlier !== null) assert.equal(readFileSync(join(dir, "data.txt"), "utf8"), earlier, name);
  }
});
