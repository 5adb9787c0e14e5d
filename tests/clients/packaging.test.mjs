// The TypeScript client library as projects other than an ES module one meet it: require()d
// from the CommonJS project that `npm init -y` makes (tests/clients/setup installs the packed
// library there), in JavaScript against the real service and in TypeScript; and the README's
// TypeScript, type-checked as `tsc --init` sets a project up (strict, exactOptionalPropertyTypes).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";
import { startService } from "./lib/service.mjs";

const run = promisify(execFile);
const root = fileURLToPath(new URL("../../", import.meta.url));
const built = join(root, "build", "clients", "typescript");
const commonjs = join(built, "commonjs");
const installed = join(built, "installed");
const tsc = join(root, "clients", "typescript", "node_modules", "typescript", "bin", "tsc");
const nodeTypes = join(root, "clients", "typescript", "node_modules", "@types");
for (const folder of [commonjs, installed]) {
  if (!existsSync(join(folder, "node_modules", "kivosh-exec-client", "package.json"))) {
    throw new Error(`the packed client library is not installed in ${folder}: run tests/clients/setup first`);
  }
}
if (!existsSync(tsc)) throw new Error("clients/typescript has no TypeScript compiler: run tests/clients/setup first");

const KEY = "packaging key";
const SLOWDOWN = Number(process.env.KIVOSH_TEST_SLOWDOWN || 1);
let svc;
before(async () => { svc = await startService({ key: KEY }); });
after(async () => { await svc?.stop(); });

// A scratch folder inside `project`, so that its files resolve the package as the project does.
function scratch(project) {
  return mkdtempSync(join(project, "check-"));
}

const typecheckConfig = (module) => JSON.stringify({
  compilerOptions: {
    target: "ES2022", module, moduleResolution: module, strict: true, exactOptionalPropertyTypes: true,
    noEmit: true, skipLibCheck: false, types: ["node"], typeRoots: [nodeTypes],
  },
  include: ["*.ts"],
});

async function typecheck(dir) {
  try {
    await run(process.execPath, [tsc, "-p", dir], { cwd: dir });
  } catch (e) {
    assert.fail(`tsc found errors:\n${e.stdout}${e.stderr}`);
  }
}

test("a CommonJS project require()s the library and runs a program", { timeout: 60000 * SLOWDOWN }, async () => {
  const dir = scratch(commonjs);
  try {
    writeFileSync(join(dir, "main.js"), `
      const { Client, APIError, KivoshExecError } = require("kivosh-exec-client");
      (async () => {
        const client = new Client(process.env.URL, { key: process.env.KEY });
        const result = await client.run("print(6 * 7)", "python");
        const refused = await new Client(process.env.URL, { key: "wrong" }).files().catch((e) => e);
        console.log(JSON.stringify({ stdout: result.stdout, refused: refused instanceof APIError
          && refused instanceof KivoshExecError && refused.status }));
      })().catch((e) => { console.error(e); process.exit(1); });
    `);
    const { stdout } = await run(process.execPath, [join(dir, "main.js")], {
      cwd: dir, env: { PATH: "/usr/bin:/bin", URL: svc.base, KEY },
    });
    assert.deepEqual(JSON.parse(stdout), { stdout: "42\n", refused: 401 });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("TypeScript in a CommonJS project finds the require entry's types", { timeout: 120000 * SLOWDOWN }, async () => {
  const dir = scratch(commonjs);
  try {
    writeFileSync(join(dir, "tsconfig.json"), typecheckConfig("Node16"));
    writeFileSync(join(dir, "main.ts"), `
      import { Client, TimeoutError } from "kivosh-exec-client";
      const client = new Client(process.env.KIVOSH_EXEC_URL, { key: process.env.KIVOSH_EXEC_KEY, timeout: 5000 });
      client.run("echo hi", "sh", { waitTimeout: 1000 }).then((r) => r.stdout.trim(), (e: unknown) => {
        if (e instanceof TimeoutError) return "busy";
        throw e;
      });
    `);
    await typecheck(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the README's TypeScript type-checks under strict and exactOptionalPropertyTypes", { timeout: 120000 * SLOWDOWN }, async () => {
  const readme = readFileSync(join(root, "clients", "typescript", "README.md"), "utf8");
  const blocks = [...readme.matchAll(/^```ts\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  // The one that brings in another package (undici) is left out: it is not installed here.
  const own = blocks.filter((b) => !/from "undici"/.test(b));
  assert.ok(own.length >= 2, `expected the README's TypeScript blocks, found ${own.length}`);
  const dir = scratch(installed);
  try {
    writeFileSync(join(dir, "tsconfig.json"), typecheckConfig("NodeNext"));
    own.forEach((block, i) => writeFileSync(join(dir, `block${i}.ts`), `${block}\nexport {};\n`));
    await typecheck(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
