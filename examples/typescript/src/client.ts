#!/usr/bin/env node
// Runs a program on a kivosh-exec service and fetches what it produced: posts the code to
// POST /exec, prints the program's output as the events arrive (its standard output to this
// standard output, its standard error to this standard error), then downloads every artefact
// listed in the result and checks its size and SHA-256 digest.
import { createHash } from "node:crypto";
import { createWriteStream } from "node:fs";
import { mkdir, readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { finished } from "node:stream/promises";
import { parseArgs } from "node:util";
import { createParser, type EventSourceMessage } from "eventsource-parser";

const EXIT_FAILED = 70; // the request or the run failed, or an artefact did not match

interface Artefact { path: string; size: number; sha256: string }
interface ExecResult { exitCode: number; durationMs: number; timedOut: boolean; truncated: boolean; artefacts: Artefact[] }

const note = (message: string) => process.stderr.write(`[kivosh-exec] ${message}\n`);

function headers(key: string | undefined, json = false): Record<string, string> {
  const h: Record<string, string> = json ? { "Content-Type": "application/json" } : {};
  if (key) h["X-Kivosh-Exec-Key"] = key;
  return h;
}

async function readCode(file: string | undefined, inline: string | undefined): Promise<string> {
  if (inline !== undefined) return inline;
  if (file && file !== "-") return readFile(file, "utf8");
  const chunks: Buffer[] = [];
  for await (const chunk of process.stdin) chunks.push(chunk as Buffer);
  return Buffer.concat(chunks).toString("utf8");
}

// Streams one artefact to disk while hashing it; gives undefined when it matches, else why not.
async function download(base: string, key: string | undefined, art: Artefact, outDir: string): Promise<string | undefined> {
  const parts = art.path.split("/");
  if (art.path.startsWith("/") || parts.some((p) => p === "" || p === "." || p === "..")) return "unsafe path";
  const url = `${base}/files/${parts.map(encodeURIComponent).join("/")}`;
  const res = await fetch(url, { headers: headers(key) });
  if (res.status !== 200 || !res.body) return `HTTP ${res.status}: ${(await res.text()).trim()}`;
  const target = join(outDir, ...parts);
  await mkdir(dirname(target), { recursive: true });
  const out = createWriteStream(target);
  const hash = createHash("sha256");
  let size = 0;
  for await (const chunk of res.body) {
    hash.update(chunk);
    size += chunk.length;
    if (!out.write(chunk)) await new Promise<void>((r) => out.once("drain", () => r()));
  }
  out.end();
  await finished(out);
  const digest = hash.digest("hex");
  if (size !== art.size) return `size ${size}, expected ${art.size}`;
  if (digest !== art.sha256) return `sha256 ${digest}, expected ${art.sha256}`;
  return undefined;
}

const OPTIONS = {
  code: { type: "string", short: "c" },
  language: { type: "string", short: "l", default: "python" },
  timeout: { type: "string", short: "t", default: "0" },
  url: { type: "string", default: process.env.KIVOSH_EXEC_URL ?? "http://localhost:8888" },
  key: { type: "string", default: process.env.KIVOSH_EXEC_KEY },
  out: { type: "string", short: "o", default: "artefacts" },
} as const;

async function main(): Promise<number> {
  let parsed;
  try {
    parsed = parseArgs({ allowPositionals: true, options: OPTIONS });
  } catch (e) {
    process.stderr.write(`${(e as Error).message}\nusage: client.js [-c CODE] [-l LANGUAGE] [-t SECONDS] [--url URL] [--key KEY] [-o DIR] [FILE]\n`);
    return 2;
  }
  const { values, positionals } = parsed;
  const base = values.url!.replace(/\/+$/, "");
  const code = await readCode(positionals[0], values.code);
  const body = JSON.stringify({ code, language: values.language, timeoutSeconds: Number(values.timeout) });

  let res: Response;
  try {
    res = await fetch(`${base}/exec`, { method: "POST", headers: headers(values.key, true), body });
  } catch (e) {
    note(`cannot reach ${base}: ${(e as Error).cause ?? e}`);
    return EXIT_FAILED;
  }
  if (res.status !== 200 || !res.body) {
    note(`HTTP ${res.status}: ${(await res.text()).trim()}`);
    return EXIT_FAILED;
  }

  let result: ExecResult | undefined;
  let failure: string | undefined;
  const parser = createParser({
    onEvent(ev: EventSourceMessage) {
      const payload = JSON.parse(ev.data);
      if (ev.event === "stdout") process.stdout.write(payload.text);
      else if (ev.event === "stderr") process.stderr.write(payload.text);
      else if (ev.event === "result") result = payload as ExecResult;
      else if (ev.event === "error") failure = payload.message;
    },
  });
  const decoder = new TextDecoder();
  for await (const chunk of res.body) parser.feed(decoder.decode(chunk, { stream: true }));
  parser.feed(decoder.decode());

  if (failure !== undefined) {
    note(`run failed: ${failure}`);
    return EXIT_FAILED;
  }
  if (!result) {
    note("the stream ended without a result");
    return EXIT_FAILED;
  }
  note(`exit code ${result.exitCode} after ${result.durationMs} ms`
    + (result.timedOut ? ", timed out" : "") + (result.truncated ? ", output truncated" : ""));
  let failed = false;
  for (const art of result.artefacts) {
    let problem: string | undefined;
    try {
      problem = await download(base, values.key, art, values.out!);
    } catch (e) {
      problem = String((e as Error).cause ?? e);
    }
    if (problem) {
      failed = true;
      note(`artefact ${art.path}: FAILED: ${problem}`);
    } else {
      note(`artefact ${art.path} (${art.size} bytes) sha256 ${art.sha256} ok`);
    }
  }
  if (failed) return EXIT_FAILED;
  if (result.exitCode >= 0) return result.exitCode;
  return result.timedOut ? 124 : 137;
}

process.exitCode = await main();
