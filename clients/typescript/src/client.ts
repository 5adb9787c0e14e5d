import { createHash, randomBytes } from "node:crypto";
import { mkdir, open, rename, rm } from "node:fs/promises";
import { basename, dirname, join } from "node:path";
import { createParser } from "eventsource-parser";
import {
  AbortError, APIError, IntegrityError, KivoshExecError, ProtocolError, RunError, TimeoutError, TransportError,
} from "./errors.js";
import type { Artefact, BuildInfo, ExecEvent, FileInfo, Health, Language, RunResult } from "./types.js";

/** This library's version: released together with the service, the same as its API document's. */
export const VERSION = "0.1.0";

/** The header that carries the access key. */
export const KEY_HEADER = "X-Kivosh-Exec-Key";

/** The service when neither the constructor nor `KIVOSH_EXEC_URL` gives one. */
export const DEFAULT_URL = "http://localhost:8888";

/** The client time-out, in milliseconds, when the options give none. */
export const DEFAULT_TIMEOUT = 30_000;

/** How often a refused connection is tried again, when the options do not say. */
export const DEFAULT_MAX_RETRIES = 3;

/** Sent with every request. */
export const USER_AGENT = `kivosh-exec-client-typescript/${VERSION} (Node.js ${process.version}; ${process.platform})`;

const WAIT_NOTE = "the service still starts a run given up while it waits for its turn, and kills it at once; "
  + "never re-send a run without checking whether the first one took effect";

/** What the client sends through `fetch`. */
export interface FetchInit {
  method: string;
  headers: Record<string, string>;
  body?: string | undefined;
  signal?: AbortSignal | undefined;
}

/** What the client reads of a `fetch` response. */
export interface FetchResponse {
  readonly status: number;
  readonly statusText: string;
  readonly headers: { get(name: string): string | null };
  readonly body: {
    getReader(): { read(): Promise<{ done: boolean; value?: Uint8Array | undefined }>; releaseLock(): void };
  } | null;
  text(): Promise<string>;
}

/** The part of `fetch` the client uses: the global one, or another such as the `undici` package's. */
export type Fetch = (url: string, init: FetchInit) => Promise<FetchResponse>;

/** Where the client's log lines go: `console` fits. */
export interface Logger {
  debug(message: string): void;
  info(message: string): void;
}

export interface ClientOptions {
  /**
   * The service's access key, if it was started with one; default `KIVOSH_EXEC_KEY` from the
   * environment (`""` sends none).
   */
  key?: string | undefined;
  /**
   * The fetch to use; default the global one. Node's own fetch gives up on a reply whose
   * headers take more than 300 s and on a body silent for 300 s: a run queued behind a long
   * one, or a program that prints nothing for that long, needs the `undici` package's fetch
   * with an `Agent` whose `headersTimeout` and `bodyTimeout` are 0.
   */
  fetch?: Fetch | undefined;
  /**
   * The client time-out in milliseconds (default 30000; `null`: none) of `health`, `version`,
   * `files`, `download` and `downloadBytes`: for the reply to begin, and then for each piece
   * of its body. A run's stream is read without a time-out, as a program may print nothing
   * for as long as it runs; the wait for a run's turn is bounded by its own `waitTimeout`.
   */
  timeout?: number | null | undefined;
  /**
   * How often a refused connection (a service still starting) is tried again, with jittered
   * backoff, for every call (default 3): nothing was sent. Nothing else is retried, and a run
   * whose request may have reached the service is never re-sent.
   */
  maxRetries?: number | undefined;
  /** Sent with every request, for gateways that route or authenticate. */
  headers?: Readonly<Record<string, string>> | undefined;
  /**
   * Where to log requests sent, waits for a turn, first events, early closes and retries;
   * default none, or standard error when `KIVOSH_EXEC_LOG` is set in the environment.
   */
  logger?: Logger | undefined;
}

export interface RequestOptions {
  /** Aborting it ends the call, which rejects with `AbortError` (the reason as `cause`). */
  signal?: AbortSignal | undefined;
  /** This call's client time-out in milliseconds (`null`: none); default the client's. */
  timeout?: number | null | undefined;
  /** Sent with this request, after the client's own. */
  headers?: Readonly<Record<string, string>> | undefined;
}

export interface ExecOptions {
  /**
   * The run's time limit in whole seconds; absent or 0 means the service's maximum, larger
   * values are cut to it.
   */
  timeoutSeconds?: number | undefined;
  /**
   * Aborting it ends the run (the service kills the program) and rejects with `AbortError`
   * (`TimeoutError` for `AbortSignal.timeout()`'s signal).
   */
  signal?: AbortSignal | undefined;
  /**
   * Gives up with `TimeoutError` when the run's turn has not come within this many
   * milliseconds; default: wait as long as it takes. The run is not withdrawn: the service
   * starts it when its turn comes and kills it at once, so never re-send it blindly.
   */
  waitTimeout?: number | undefined;
  /** Sent with this request, after the client's own. */
  headers?: Readonly<Record<string, string>> | undefined;
}

export interface RunOptions extends ExecOptions {
  /** Sees every event as it arrives, for instance to show output live. */
  onEvent?: ((event: ExecEvent) => void) | undefined;
}

export interface WaitOptions {
  signal?: AbortSignal | undefined;
  headers?: Readonly<Record<string, string>> | undefined;
}

const silent: Logger = { debug() {}, info() {} };

function environmentLogger(): Logger {
  const level = (process.env.KIVOSH_EXEC_LOG ?? "").trim().toLowerCase();
  if (!level) return silent;
  const line = (what: string, message: string) => process.stderr.write(
    `${new Date().toISOString()} kivosh-exec-client ${what} ${message}\n`);
  return {
    debug: level === "debug" ? (m) => line("DEBUG", m) : () => {},
    info: (m) => line("INFO", m),
  };
}

/**
 * A kivosh-exec service. Every call makes its own request, so one client may serve many
 * callers; the service runs one program at a time, and a further run waits, with no reply at
 * all, until the running one has ended.
 *
 * Every call throws `TransportError` when the service cannot be reached or the connection
 * breaks off (`TimeoutError` when a time-out ran out), `AbortError` when the caller's signal
 * aborted it, `APIError` when the service refuses the request (its status and message), and
 * `ProtocolError` when the reply is not what the service sends.
 */
export class Client {
  /** The service's base URL, without a trailing slash. */
  readonly url: string;
  /** The client time-out in milliseconds, `null` for none. */
  readonly timeout: number | null;
  readonly #key: string | undefined;
  readonly #fetch: Fetch;
  readonly #maxRetries: number;
  readonly #headers: Readonly<Record<string, string>>;
  readonly #log: Logger;

  /**
   * `url` defaults to `KIVOSH_EXEC_URL` from the environment, else `http://localhost:8888`.
   */
  constructor(url?: string | undefined, options: ClientOptions = {}) {
    url = url || process.env.KIVOSH_EXEC_URL || DEFAULT_URL;
    const parsed = new URL(url);
    if (parsed.protocol !== "http:" && parsed.protocol !== "https:") {
      throw new TypeError(`not an http:// or https:// URL: ${url}`);
    }
    const timeout = options.timeout === undefined ? DEFAULT_TIMEOUT : options.timeout;
    if (timeout !== null && !(timeout > 0)) throw new TypeError(`timeout must be positive milliseconds or null, not ${timeout}`);
    const maxRetries = options.maxRetries ?? DEFAULT_MAX_RETRIES;
    if (!Number.isSafeInteger(maxRetries) || maxRetries < 0) throw new TypeError(`maxRetries must be 0 or more, not ${maxRetries}`);
    this.url = url.replace(/\/+$/, "");
    this.timeout = timeout;
    this.#key = (options.key === undefined ? process.env.KIVOSH_EXEC_KEY : options.key) || undefined;
    this.#fetch = options.fetch ?? ((url, init) => globalThis.fetch(url, init as RequestInit) as Promise<FetchResponse>);
    this.#maxRetries = maxRetries;
    this.#headers = { ...options.headers };
    this.#log = options.logger ?? environmentLogger();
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
    const call = new Call("POST /exec", options.signal);
    let streaming = false;
    let ended = false;
    try {
      call.arm(options.waitTimeout, `POST /exec: no turn within ${options.waitTimeout} ms (${WAIT_NOTE})`);
      let sent = false;
      const res = await this.#request("POST", "/exec", call, options.headers, JSON.stringify(body), () => {
        sent = true;
        this.#log.debug("POST /exec sent; waiting for the run's turn");
      }).catch((e: unknown) => {
        if (sent && (e instanceof TimeoutError || e instanceof AbortError)) {
          this.#log.info("POST /exec given up while it waited for its turn: the service still starts it, and kills it at once");
        }
        throw e;
      });
      call.disarm(); // a program may be silent for as long as it runs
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
      let first = true;
      streaming = true;
      for await (const chunk of readBody(res.body, call, `the event stream from ${this.url} broke off`)) {
        parser.feed(decoder.decode(chunk, { stream: true }));
        for (const event of ready.splice(0)) {
          if (first) {
            first = false;
            this.#log.debug(`POST /exec: first event (${event.type})`);
          }
          if (event.type === "result" || event.type === "error") ended = true;
          yield event;
          if (ended) return;
        }
      }
      throw new ProtocolError("the event stream ended without a result or error event");
    } finally {
      if (streaming && !ended) this.#log.info("POST /exec closed before its final event: the service ends the run");
      // After the final event this only lets the connection go; before it, it ends the run.
      call.done();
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
   * a program runs; every file is digested for the listing, so a large workspace takes a while
   * (give it a larger `timeout`).
   */
  async files(options: RequestOptions = {}): Promise<FileInfo[]> {
    const listing = await this.#getJson("/files", options);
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
    const expected = await this.#expected(file, options);
    await mkdir(dirname(dest), { recursive: true });
    const part = join(dirname(dest), `.${basename(dest)}.${randomBytes(4).toString("hex")}.part`);
    try {
      const out = await open(part, "wx");
      try {
        await this.#fetchFile(expected, options, async (chunk) => {
          for (let done = 0; done < chunk.length;) {
            done += (await out.write(chunk, done)).bytesWritten;
          }
        });
      } finally {
        await out.close();
      }
      await rename(part, dest);
      return dest;
    } catch (e) {
      await rm(part, { force: true });
      throw e;
    }
  }

  /** A workspace file's content, checked as `download` checks it. */
  async downloadBytes(file: string | Artefact, options: RequestOptions = {}): Promise<Uint8Array> {
    const expected = await this.#expected(file, options);
    const chunks: Uint8Array[] = [];
    await this.#fetchFile(expected, options, (chunk) => { chunks.push(chunk); });
    return new Uint8Array(Buffer.concat(chunks));
  }

  /** The health probe (needs no key): the languages whose interpreters were found. */
  async health(options: RequestOptions = {}): Promise<Health> {
    return (await this.#getJson("/healthz", options)) as Health;
  }

  /** The service's build information (needs no key). */
  async version(options: RequestOptions = {}): Promise<BuildInfo> {
    return (await this.#getJson("/version", options)) as BuildInfo;
  }

  /**
   * Polls `/healthz` until the service answers, for at most `timeout` milliseconds (default
   * 30000); resolves to its health. Rejects with `TimeoutError` when it has not answered by
   * then (the last failure as `cause`), at once on a refusal (`APIError`) or an abort.
   */
  async waitUntilReady(timeout = 30_000, options: WaitOptions = {}): Promise<Health> {
    const deadline = Date.now() + timeout;
    let pause = 50;
    for (;;) {
      const left = deadline - Date.now();
      try {
        return (await this.#getJson("/healthz", {
          signal: options.signal, headers: options.headers,
          timeout: Math.max(1, this.timeout === null ? left : Math.min(left, this.timeout)),
        }, 0)) as Health;
      } catch (e) {
        if (!(e instanceof TransportError || e instanceof ProtocolError) || options.signal?.aborted) throw e;
        const now = deadline - Date.now();
        if (now <= 0) throw new TimeoutError(`${this.url} not ready within ${timeout} ms: ${e.message}`, { cause: e });
        this.#log.debug(`GET /healthz: not ready yet (${e.message})`);
        await pauseFor(Math.min(pause, now), options.signal);
        pause = Math.min(pause * 2, 500);
      }
    }
  }

  async #expected(file: string | Artefact, options: RequestOptions): Promise<Artefact> {
    if (typeof file !== "string") return file;
    const expected = (await this.files(options)).find((f) => f.path === file);
    if (!expected) throw new APIError(404, `${file}: not in the workspace listing`);
    return expected;
  }

  async #fetchFile(expected: Artefact, options: RequestOptions,
    write: (chunk: Uint8Array) => void | Promise<void>): Promise<void> {
    const path = expected.path.split("/").map(encodeURIComponent).join("/");
    const call = new Call(`GET /files/${path}`, options.signal);
    const timeout = options.timeout === undefined ? this.timeout : options.timeout;
    const what = `GET /files/${path}: no reply from ${this.url} within ${timeout} ms`;
    try {
      call.arm(timeout, what);
      const res = await this.#request("GET", `/files/${path}`, call, options.headers);
      if (!res.body) throw new ProtocolError(`GET /files/${path}: no body`);
      const hash = createHash("sha256");
      let size = 0;
      for await (const chunk of readBody(res.body, call, `the download of ${expected.path} broke off`)) {
        size += chunk.length;
        if (size > expected.size) { // no use filling the disk with the wrong file
          throw new IntegrityError(expected.path, expected.size, size, expected.sha256, null);
        }
        hash.update(chunk);
        await write(chunk);
        call.arm(timeout, what); // each piece of a long download has the whole time-out
      }
      const digest = hash.digest("hex");
      if (size !== expected.size || digest !== expected.sha256) {
        throw new IntegrityError(expected.path, expected.size, size, expected.sha256, digest);
      }
    } finally {
      call.done();
    }
  }

  async #getJson(path: string, options: RequestOptions, retries?: number): Promise<any> {
    const call = new Call(`GET ${path}`, options.signal);
    const timeout = options.timeout === undefined ? this.timeout : options.timeout;
    try {
      call.arm(timeout, `GET ${path}: no reply from ${this.url} within ${timeout} ms`);
      const res = await this.#request("GET", path, call, options.headers, undefined, undefined, retries);
      let text: string;
      try {
        text = await res.text();
      } catch (e) {
        throw call.error(e, `the reply to GET ${path} broke off`);
      }
      try {
        return JSON.parse(text);
      } catch (e) {
        throw new ProtocolError(`GET ${path}: the reply is not JSON: ${text.slice(0, 200)}`, { cause: e });
      }
    } finally {
      call.done();
    }
  }

  /** Sends a request; resolves to its 200 reply, or throws. A refused connection is retried. */
  async #request(method: string, path: string, call: Call, extra: Readonly<Record<string, string>> | undefined,
    body?: string, onSent?: () => void, retries = this.#maxRetries): Promise<FetchResponse> {
    const headers: Record<string, string> = { "User-Agent": USER_AGENT, ...this.#headers, ...extra };
    if (this.#key) headers[KEY_HEADER] = this.#key;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    let res: FetchResponse;
    for (let attempt = 1; ; attempt++) {
      try {
        const pending = this.#fetch(this.url + path, { method, headers, body, signal: call.signal });
        onSent?.();
        res = await pending;
        break;
      } catch (e) {
        if (!refused(e) || attempt > retries || call.signal.aborted) throw call.error(e, `cannot reach ${this.url}`);
        const pause = backoff(attempt);
        this.#log.info(`${method} ${path}: connection refused, retry ${attempt} of ${retries} in ${pause} ms`);
        await pauseFor(pause, call.signal);
        if (call.signal.aborted) throw call.error(call.signal.reason, `cannot reach ${this.url}`);
      }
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

/**
 * One call's abort controller: it follows the caller's signal, and a time-out aborts it with a
 * TimeoutError of the library's; its errors say which of them ended the call.
 */
class Call {
  readonly #controller = new AbortController();
  readonly #label: string;
  readonly #callerSignal: AbortSignal | undefined;
  readonly #unfollow: () => void;
  #timer: ReturnType<typeof setTimeout> | undefined;

  /** `label`: the request, as errors name it. */
  constructor(label: string, callerSignal: AbortSignal | undefined) {
    this.#label = label;
    this.#callerSignal = callerSignal;
    this.#unfollow = follow(callerSignal, this.#controller);
  }

  get signal(): AbortSignal {
    return this.#controller.signal;
  }

  /** Aborts the call with a TimeoutError saying `what` after `ms` milliseconds (none: never). */
  arm(ms: number | null | undefined, what: string): void {
    this.disarm();
    if (ms === null || ms === undefined || this.#controller.signal.aborted) return;
    this.#timer = setTimeout(() => this.#controller.abort(new TimeoutError(what)), ms);
  }

  disarm(): void {
    if (this.#timer !== undefined) clearTimeout(this.#timer);
    this.#timer = undefined;
  }

  /** Lets the connection go: before the reply has been read to its end, this closes it. */
  done(): void {
    this.disarm();
    this.#unfollow();
    this.#controller.abort();
  }

  /** What to throw for `e`: the library's errors as they are; aborts and time-outs as its own. */
  error(e: unknown, what: string): unknown {
    if (e instanceof KivoshExecError) return e;
    const signal = this.#controller.signal;
    if (signal.aborted) {
      if (signal.reason instanceof TimeoutError) return signal.reason;
      const reason = this.#callerSignal?.reason;
      if (this.#callerSignal?.aborted) {
        if ((reason as { name?: unknown })?.name === "TimeoutError") {
          return new TimeoutError(`${this.#label}: the caller's signal timed out`, { cause: reason });
        }
        const why = reason instanceof Error ? `: ${reason.message}` : "";
        return new AbortError(`${this.#label}: aborted by the caller${why}`, { cause: reason });
      }
    }
    const cause = (e as { cause?: unknown })?.cause ?? e;
    return new TransportError(`${what}: ${(cause as Error)?.message ?? String(cause)}`, { cause: e });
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

/** The connection was refused: nothing was sent, so trying again is safe. */
function refused(e: unknown): boolean {
  for (let c: any = e, depth = 0; c && depth < 5; c = c.cause, depth++) {
    if (c.code === "ECONNREFUSED") return true;
    if (Array.isArray(c.errors) && c.errors.length > 0 && c.errors.every((x: any) => x?.code === "ECONNREFUSED")) {
      return true;
    }
  }
  return false;
}

/** Milliseconds before retry `attempt` (1, 2, ...): doubling from 200 up to 4000, jittered. */
function backoff(attempt: number): number {
  return Math.round(Math.min(4000, 200 * 2 ** (attempt - 1)) * (0.5 + Math.random() / 2));
}

/** Resolves after `ms`, or at once when `signal` aborts. */
function pauseFor(ms: number, signal: AbortSignal | undefined): Promise<void> {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal?.addEventListener("abort", done, { once: true });
  });
}

/** The body's chunks; a broken connection becomes the call's error. */
async function* readBody(body: NonNullable<FetchResponse["body"]>, call: Call,
  what: string): AsyncGenerator<Uint8Array, void, undefined> {
  const reader = body.getReader();
  try {
    for (;;) {
      let step: Awaited<ReturnType<typeof reader.read>>;
      try {
        step = await reader.read();
      } catch (e) {
        throw call.error(e, what);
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
