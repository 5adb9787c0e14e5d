import { createHash, randomBytes } from "node:crypto";
import { mkdir, open, rename, rm } from "node:fs/promises";
import { basename, dirname, join } from "node:path";
import { createParser } from "eventsource-parser";
import { APIError, IntegrityError, KivoshExecError, ProtocolError, RunError, TransportError } from "./errors.js";
import type { Artefact, BuildInfo, ExecEvent, FileInfo, Health, Language, RunResult } from "./types.js";

/** The header that carries the access key. */
export const KEY_HEADER = "X-Kivosh-Exec-Key";

/** What the client sends through `fetch`. */
export interface FetchInit {
  method: string;
  headers: Record<string, string>;
  body?: string;
  signal?: AbortSignal;
}

/** What the client reads of a `fetch` response. */
export interface FetchResponse {
  readonly status: number;
  readonly statusText: string;
  readonly headers: { get(name: string): string | null };
  readonly body: {
    getReader(): { read(): Promise<{ done: boolean; value?: Uint8Array }>; releaseLock(): void };
  } | null;
  text(): Promise<string>;
}

/** The part of `fetch` the client uses: the global one, or another such as the `undici` package's. */
export type Fetch = (url: string, init: FetchInit) => Promise<FetchResponse>;

export interface ClientOptions {
  /** The service's access key, if it was started with one. */
  key?: string;
  /**
   * The fetch to use; default the global one. Node's own fetch gives up on a reply whose
   * headers take more than 300 s and on a body silent for 300 s: a run queued behind a long
   * one, or a program that prints nothing for that long, needs the `undici` package's fetch
   * with an `Agent` whose `headersTimeout` and `bodyTimeout` are 0.
   */
  fetch?: Fetch;
}

export interface ExecOptions {
  /**
   * The run's time limit in whole seconds; absent or 0 means the service's maximum, larger
   * values are cut to it.
   */
  timeoutSeconds?: number;
  /** Aborting it ends the run (the service kills the program) and throws the abort reason. */
  signal?: AbortSignal;
}

export interface RunOptions extends ExecOptions {
  /** Sees every event as it arrives, for instance to show output live. */
  onEvent?: (event: ExecEvent) => void;
}

export interface RequestOptions {
  signal?: AbortSignal;
}

/**
 * A kivosh-exec service. Every call makes its own request, so one client may serve many
 * callers; the service runs one program at a time, and a further run waits, with no reply at
 * all, until the running one has ended.
 *
 * Every call throws `TransportError` when the service cannot be reached or the connection
 * breaks off, `APIError` when the service refuses the request (its status and message), and
 * `ProtocolError` when the reply is not what the service sends.
 */
export class Client {
  /** The service's base URL, without a trailing slash. */
  readonly url: string;
  readonly #key: string | undefined;
  readonly #fetch: Fetch;

  constructor(url = "http://localhost:8888", options: ClientOptions = {}) {
    const parsed = new URL(url);
    if (parsed.protocol !== "http:" && parsed.protocol !== "https:") {
      throw new TypeError(`not an http:// or https:// URL: ${url}`);
    }
    this.url = url.replace(/\/+$/, "");
    this.#key = options.key || undefined;
    this.#fetch = options.fetch ?? ((url, init) => globalThis.fetch(url, init));
  }

  /**
   * Runs `code` and yields its events as they arrive: `stdout` and `stderr` chunks, then one
   * `result` or `error`, after which the connection is closed.
   *
   * The request is sent when iteration starts. Leaving a `for await` loop early (`break`,
   * `return`, an exception) or aborting `signal` closes the connection, and the service then
   * kills the program's process group. A refused request throws `APIError` at the first
   * iteration.
   */
  async *exec(code: string, language: Language | (string & {}), options: ExecOptions = {}): AsyncGenerator<ExecEvent, void, undefined> {
    const body: Record<string, unknown> = { code, language };
    if (options.timeoutSeconds !== undefined) {
      if (!Number.isSafeInteger(options.timeoutSeconds)) {
        throw new TypeError(`timeoutSeconds must be whole seconds, not ${options.timeoutSeconds}`);
      }
      body.timeoutSeconds = options.timeoutSeconds;
    }
    const controller = new AbortController();
    const unfollow = follow(options.signal, controller);
    try {
      const res = await this.#request("POST", "/exec", controller.signal, options.signal, JSON.stringify(body));
      const contentType = res.headers.get("content-type") ?? "";
      if (!contentType.startsWith("text/event-stream") || !res.body) {
        throw new ProtocolError(`POST /exec answered ${JSON.stringify(contentType)}, not an event stream`);
      }
      const ready: ExecEvent[] = [];
      const parser = createParser({
        onEvent(message) {
          const event = decodeEvent(message.event ?? "message", message.data);
          if (event) ready.push(event);
        },
      });
      const decoder = new TextDecoder(); // UTF-8, invalid bytes replaced
      for await (const chunk of readBody(res.body, this.url, options.signal)) {
        parser.feed(decoder.decode(chunk, { stream: true }));
        for (const event of ready.splice(0)) {
          yield event;
          if (event.type === "result" || event.type === "error") return;
        }
      }
      throw new ProtocolError("the event stream ended without a result or error event");
    } finally {
      // After the final event this only lets the connection go; before it, it ends the run.
      controller.abort();
      unfollow();
    }
  }

  /**
   * Runs `code` to its end and resolves to its output and result together. A non-zero exit
   * or a time-out is a result, not an error (see `exitCode` and `timedOut`); a run that ends
   * with an `error` event rejects with `RunError`.
   */
  async run(code: string, language: Language | (string & {}), options: RunOptions = {}): Promise<RunResult> {
    let stdout = "";
    let stderr = "";
    let output = "";
    for await (const event of this.exec(code, language, options)) {
      options.onEvent?.(event);
      switch (event.type) {
        case "stdout":
          stdout += event.text;
          output += event.text;
          break;
        case "stderr":
          stderr += event.text;
          output += event.text;
          break;
        case "error":
          throw new RunError(event.message, output);
        case "result": {
          const { type: _, ...result } = event;
          return { ...result, stdout, stderr, output };
        }
      }
    }
    throw new ProtocolError("the event stream ended without a result"); // exec throws first
  }

  /**
   * Lists the workspace's regular files, sorted by path, with sizes and digests. Answered while
   * a program runs; every file is digested for the listing, so a large workspace takes a while.
   */
  async files(options: RequestOptions = {}): Promise<FileInfo[]> {
    const listing = await this.#getJson("/files", options.signal);
    if (!Array.isArray(listing?.files)) throw new ProtocolError("GET /files: unexpected listing");
    return listing.files as FileInfo[];
  }

  /**
   * Saves a workspace file to the path `dest` and checks its size and SHA-256 digest;
   * resolves to `dest`.
   *
   * `file` is an artefact of a run or an entry of the listing, whose size and digest the
   * download must match; or a workspace path, looked up in a fresh listing first (`APIError`
   * with status 404 when it is not listed). Missing parent folders of `dest` are created. The
   * content streams to a temporary file beside `dest` that replaces `dest` only once it
   * matches; otherwise it is removed (`dest` is left as it was) and `IntegrityError` says what
   * differed.
   */
  async download(file: string | Artefact, dest: string, options: RequestOptions = {}): Promise<string> {
    let expected: Artefact | undefined;
    if (typeof file === "string") {
      expected = (await this.files(options)).find((f) => f.path === file);
      if (!expected) throw new APIError(404, `${file}: not in the workspace listing`);
    } else {
      expected = file;
    }
    await mkdir(dirname(dest), { recursive: true });
    const controller = new AbortController();
    const unfollow = follow(options.signal, controller);
    const part = join(dirname(dest), `.${basename(dest)}.${randomBytes(4).toString("hex")}.part`);
    try {
      const path = expected.path.split("/").map(encodeURIComponent).join("/");
      const res = await this.#request("GET", `/files/${path}`, controller.signal, options.signal);
      if (!res.body) throw new ProtocolError(`GET /files/${path}: no body`);
      const out = await open(part, "wx");
      const hash = createHash("sha256");
      let size = 0;
      try {
        for await (const chunk of readBody(res.body, this.url, options.signal)) {
          size += chunk.length;
          if (size > expected.size) { // no use filling the disk with the wrong file
            throw new IntegrityError(expected.path, expected.size, size, expected.sha256, null);
          }
          hash.update(chunk);
          for (let done = 0; done < chunk.length;) {
            done += (await out.write(chunk, done)).bytesWritten;
          }
        }
      } finally {
        await out.close();
      }
      const digest = hash.digest("hex");
      if (size !== expected.size || digest !== expected.sha256) {
        throw new IntegrityError(expected.path, expected.size, size, expected.sha256, digest);
      }
      await rename(part, dest);
      return dest;
    } catch (e) {
      await rm(part, { force: true });
      throw e;
    } finally {
      controller.abort();
      unfollow();
    }
  }

  /** The health probe (needs no key): the languages whose interpreters were found. */
  async health(options: RequestOptions = {}): Promise<Health> {
    return (await this.#getJson("/healthz", options.signal)) as Health;
  }

  /** The service's build information (needs no key). */
  async version(options: RequestOptions = {}): Promise<BuildInfo> {
    return (await this.#getJson("/version", options.signal)) as BuildInfo;
  }

  async #getJson(path: string, signal: AbortSignal | undefined): Promise<any> {
    const res = await this.#request("GET", path, signal, signal);
    let text: string;
    try {
      text = await res.text();
    } catch (e) {
      throw transportError(e, `the reply to GET ${path} broke off`, signal);
    }
    try {
      return JSON.parse(text);
    } catch (e) {
      throw new ProtocolError(`GET ${path}: the reply is not JSON: ${text.slice(0, 200)}`, { cause: e });
    }
  }

  /** Sends a request; resolves to its 200 reply, or throws. */
  async #request(method: string, path: string, signal: AbortSignal | undefined,
    callerSignal: AbortSignal | undefined, body?: string): Promise<FetchResponse> {
    const headers: Record<string, string> = {};
    if (this.#key) headers[KEY_HEADER] = this.#key;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    let res: FetchResponse;
    try {
      res = await this.#fetch(this.url + path, { method, headers, body, signal });
    } catch (e) {
      throw transportError(e, `cannot reach ${this.url}`, callerSignal);
    }
    if (res.status === 200) return res;
    const text = (await res.text().catch(() => "")).trim();
    let details: unknown;
    try {
      details = JSON.parse(text);
    } catch {
      details = undefined;
    }
    if (isRecord(details) && typeof details.error === "string") {
      throw new APIError(res.status, details.error, text, details);
    }
    throw new APIError(res.status, text || res.statusText, text);
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Aborts `controller` when `signal` aborts; returns the function that stops following it. */
function follow(signal: AbortSignal | undefined, controller: AbortController): () => void {
  if (!signal) return () => {};
  if (signal.aborted) {
    controller.abort(signal.reason);
    return () => {};
  }
  const onAbort = () => controller.abort(signal.reason);
  signal.addEventListener("abort", onAbort, { once: true });
  return () => signal.removeEventListener("abort", onAbort);
}

/** The caller's abort reason as it is, anything else as a TransportError. */
function transportError(e: unknown, what: string, callerSignal: AbortSignal | undefined): unknown {
  if (e instanceof KivoshExecError) return e;
  if (callerSignal?.aborted) return callerSignal.reason;
  const cause = (e as { cause?: unknown })?.cause ?? e;
  return new TransportError(`${what}: ${(cause as Error)?.message ?? String(cause)}`, { cause: e });
}

/** The body's chunks; a broken connection becomes a TransportError. */
async function* readBody(body: NonNullable<FetchResponse["body"]>, url: string,
  callerSignal: AbortSignal | undefined): AsyncGenerator<Uint8Array, void, undefined> {
  const reader = body.getReader();
  try {
    for (;;) {
      let step: Awaited<ReturnType<typeof reader.read>>;
      try {
        step = await reader.read();
      } catch (e) {
        throw transportError(e, `the reply from ${url} broke off`, callerSignal);
      }
      if (step.done || !step.value) return;
      yield step.value;
    }
  } finally {
    reader.releaseLock();
  }
}

function decodeEvent(name: string, data: string): ExecEvent | undefined {
  if (name !== "stdout" && name !== "stderr" && name !== "result" && name !== "error") return undefined;
  let p: any;
  try {
    p = JSON.parse(data);
  } catch (e) {
    throw new ProtocolError(`a ${name} event that does not decode: ${data.slice(0, 200)}`, { cause: e });
  }
  if (name === "stdout" || name === "stderr") {
    if (typeof p?.text === "string") return { type: name, text: p.text };
  } else if (name === "error") {
    if (typeof p?.message === "string") return { type: "error", message: p.message };
  } else if (typeof p?.exitCode === "number" && typeof p.durationMs === "number" && typeof p.timedOut === "boolean"
    && typeof p.truncated === "boolean" && Array.isArray(p.artefacts)) {
    return {
      type: "result", exitCode: p.exitCode, durationMs: p.durationMs, timedOut: p.timedOut, truncated: p.truncated,
      artefacts: p.artefacts,
    };
  }
  throw new ProtocolError(`a ${name} event that does not decode: ${data.slice(0, 200)}`);
}
