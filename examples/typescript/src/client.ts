#!/usr/bin/env node
// Runs a program on a kivosh-exec service and fetches what it produced, with the client
// library (clients/typescript): prints the program's output as the events arrive (its standard
// output to this standard output, its standard error to this standard error), then downloads
// every artefact listed in the result, checking its size and SHA-256 digest.
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { APIError, Client, RunError, type RunResult } from "kivosh-exec-client";

const EXIT_FAILED = 70; // the request or the run failed, or an artefact did not match

const note = (message: string) => process.stderr.write(`[kivosh-exec] ${message}\n`);

async function readCode(file: string | undefined, inline: string | undefined): Promise<string> {
  if (inline !== undefined) return inline;
  if (file && file !== "-") return readFile(file, "utf8");
  const chunks: Buffer[] = [];
  for await (const chunk of process.stdin) chunks.push(chunk as Buffer);
  return Buffer.concat(chunks).toString("utf8");
}

const OPTIONS = {
  code: { type: "string", short: "c" },
  language: { type: "string", short: "l", default: "python" },
  timeout: { type: "string", short: "t", default: "0" },
  url: { type: "string", default: process.env.KIVOSH_EXEC_URL || "http://localhost:8888" },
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
  const client = new Client(values.url, { key: values.key });
  const code = await readCode(positionals[0], values.code);

  let result: RunResult;
  try {
    result = await client.run(code, values.language, {
      timeoutSeconds: Number(values.timeout),
      onEvent(event) {
        if (event.type === "stdout") process.stdout.write(event.text);
        else if (event.type === "stderr") process.stderr.write(event.text);
      },
    });
  } catch (e) {
    if (e instanceof RunError) note(`run failed: ${e.message}`);
    else if (e instanceof APIError) note(`HTTP ${e.status}: ${e.body}`);
    else note((e as Error).message);
    return EXIT_FAILED;
  }
  note(`exit code ${result.exitCode} after ${result.durationMs} ms`
    + (result.timedOut ? ", timed out" : "") + (result.truncated ? ", output truncated" : ""));

  let failed = false;
  for (const art of result.artefacts) {
    const parts = art.path.split("/");
    try {
      if (parts.some((p) => p === "" || p === "." || p === "..")) throw new Error("unsafe path");
      await client.download(art, join(values.out, ...parts));
      note(`artefact ${art.path} (${art.size} bytes) sha256 ${art.sha256} ok`);
    } catch (e) {
      failed = true;
      note(`artefact ${art.path}: FAILED: ${(e as Error).message}`);
    }
  }
  if (failed) return EXIT_FAILED;
  if (result.exitCode >= 0) return result.exitCode;
  return result.timedOut ? 124 : 137;
}

process.exitCode = await main();
