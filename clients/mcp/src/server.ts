// The MCP server: three tools (run, list_files, read_file) and the workspace's files as
// resources, each a thin layer over the client library. The service stays the judge of what it
// accepts: a refusal reaches the model as a tool error carrying the service's own message.
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import {
  CallToolRequestSchema, ErrorCode, ListResourcesRequestSchema, ListToolsRequestSchema, McpError,
  ReadResourceRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";
import type { CallToolResult, ReadResourceResult, Resource, Tool } from "@modelcontextprotocol/sdk/types.js";
import { APIError, IntegrityError, KivoshExecError, RunError, TransportError } from "kivosh-exec-client";
import type { Artefact, Client, FileInfo, RunResult } from "kivosh-exec-client";
import { guessMimeType } from "./mime.js";

export const NAME = "kivosh-exec-mcp";
export const VERSION = "0.1.0";

/** The URI scheme of workspace files as resources: `kivosh-exec:///dir/file.txt`. */
export const URI_PREFIX = "kivosh-exec:///";

export interface ServerOptions {
  /** Most files in one list_files reply and one resources/list page; default 500. */
  maxListEntries?: number;
  /** Largest UTF-8 file that read_file answers as plain text; default 256 KiB. */
  maxTextBytes?: number;
  /** Largest file that read_file and resources/read return at all; default 8 MiB. */
  maxFileBytes?: number;
  /** Most characters of a run's output in its result (the middle is left out); default 100000. */
  maxOutputChars?: number;
  /** Where diagnostics go; default standard error (standard output carries the protocol). */
  log?: (message: string) => void;
}

/** A request this server refuses itself (nothing reached the service, or nothing came back). */
class Refusal extends Error {}

/** The file asked for is not in the workspace listing. */
class NotFound extends Refusal {}

/**
 * An MCP server over `client`; connect it to a transport. Every tool call and resource read
 * makes its own requests, so one server may serve concurrent calls.
 */
export function createServer(client: Client, options: ServerOptions = {}): Server {
  const maxList = options.maxListEntries ?? 500;
  const maxText = options.maxTextBytes ?? 256 * 1024;
  const maxFile = options.maxFileBytes ?? 8 * 1024 * 1024;
  const maxOutput = options.maxOutputChars ?? 100_000;
  const log = options.log ?? ((m: string) => process.stderr.write(`${NAME}: ${m}\n`));

  const server = new Server({ name: NAME, version: VERSION }, {
    capabilities: { tools: {}, resources: { listChanged: true } },
    instructions: "Runs programs in a sandbox's workspace folder and reads the files there. "
      + "Files persist between runs; one program runs at a time.",
  });

  // The languages the service found interpreters for, asked once it answers: the run tool's
  // enum. Until then the schema names none and the service judges the language.
  let languages: readonly string[] | undefined;
  async function knownLanguages(): Promise<readonly string[] | undefined> {
    if (!languages) {
      try {
        languages = (await client.health({ signal: AbortSignal.timeout(5000) })).languages;
      } catch (e) {
        log(`cannot ask ${client.url} for its languages: ${(e as Error).message}`);
      }
    }
    return languages;
  }

  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: tools(await knownLanguages()) }));

  // The tail of this server's runs: a run posted while another of ours is still going waits at
  // the service for its turn, and says so. (Runs of other callers of the service are not seen.)
  let lastRun: Promise<void> = Promise.resolve();
  let runsInFlight = 0;

  server.setRequestHandler(CallToolRequestSchema, async (request, extra): Promise<CallToolResult> => {
    const args = request.params.arguments ?? {};
    const token = request.params._meta?.progressToken;
    let progress = 0;
    const notify = async (message: string) => {
      if (token === undefined) return;
      progress += 1;
      await extra.sendNotification({
        method: "notifications/progress", params: { progressToken: token, progress, message },
      });
    };
    try {
      switch (request.params.name) {
        case "run": {
          const code = args.code;
          const language = args.language;
          const timeoutSeconds = args.timeoutSeconds;
          if (typeof code !== "string") throw new Refusal("code: a string is required");
          if (typeof language !== "string") throw new Refusal("language: a string is required");
          if (timeoutSeconds !== undefined && !Number.isSafeInteger(timeoutSeconds)) {
            throw new Refusal("timeoutSeconds: whole seconds are required");
          }
          const before = lastRun;
          let finished = () => {};
          lastRun = new Promise((resolve) => { finished = resolve; });
          const queued = runsInFlight > 0;
          runsInFlight += 1;
          try {
            const result = await run(code, language, timeoutSeconds as number | undefined, extra.signal, notify,
              queued ? before : undefined);
            if (result.artefacts.length > 0) server.sendResourceListChanged().catch(() => {});
            return { content: describeRun(result, maxOutput) };
          } finally {
            runsInFlight -= 1;
            finished();
          }
        }
        case "list_files":
          return { content: [{ type: "text", text: describeListing(await client.files({ signal: extra.signal }), maxList) }] };
        case "read_file": {
          const path = args.path;
          const sha256 = args.sha256;
          if (typeof path !== "string") throw new Refusal("path: a string is required");
          if (sha256 !== undefined && typeof sha256 !== "string") throw new Refusal("sha256: a string is required");
          const file = await fetchFile(path, sha256, extra.signal);
          if (file.text !== undefined && file.bytes.length <= maxText) return { content: [{ type: "text", text: file.text }] };
          return {
            content: [
              {
                type: "text",
                text: `${path}: ${file.bytes.length} bytes, ${file.mimeType}, sha256 ${file.sha256}, `
                  + "as the embedded resource that follows (base64)",
              },
              { type: "resource", resource: { uri: toUri(path), mimeType: file.mimeType, blob: file.bytes.toString("base64") } },
            ],
          };
        }
        default:
          throw new McpError(ErrorCode.InvalidParams, `unknown tool: ${request.params.name}`);
      }
    } catch (e) {
      // A cancelled call gets no reply at all; the SDK drops whatever comes back.
      if (extra.signal.aborted || e instanceof McpError) throw e;
      return { content: [{ type: "text", text: describeError(e) }], isError: true };
    }
  });

  server.setRequestHandler(ListResourcesRequestSchema, async (request, extra) => {
    const start = request.params?.cursor === undefined ? 0 : Number(request.params.cursor);
    if (!Number.isSafeInteger(start) || start < 0) throw new McpError(ErrorCode.InvalidParams, "invalid cursor");
    const files = await asProtocolError(client.files({ signal: extra.signal }));
    const resources: Resource[] = files.slice(start, start + maxList).map((f) => ({
      uri: toUri(f.path), name: f.path, mimeType: guessMimeType(f.path), size: f.size,
      description: `${f.size} bytes, modified ${f.modTime}, sha256 ${f.sha256}`,
    }));
    return start + maxList < files.length ? { resources, nextCursor: String(start + maxList) } : { resources };
  });

  server.setRequestHandler(ReadResourceRequestSchema, async (request, extra): Promise<ReadResourceResult> => {
    const { uri } = request.params;
    const path = fromUri(uri);
    if (path === undefined) throw new McpError(ErrorCode.InvalidParams, `not a workspace file URI: ${uri}`);
    const file = await asProtocolError(fetchFile(path, undefined, extra.signal));
    return {
      contents: [file.text !== undefined
        ? { uri, mimeType: file.mimeType, text: file.text }
        : { uri, mimeType: file.mimeType, blob: file.bytes.toString("base64") }],
    };
  });

  /**
   * Runs the program, sending its output as progress while it arrives. `before` is set when
   * another run of this server was in flight: the service holds this one until that ends.
   */
  async function run(code: string, language: string, timeoutSeconds: number | undefined, signal: AbortSignal,
    notify: (message: string) => Promise<void>, before: Promise<void> | undefined): Promise<RunResult> {
    const events = client.exec(code, language, { timeoutSeconds, signal });
    let step = events.next();
    if (before) {
      await notify("Waiting for its turn: another run is in progress and the service runs one program at a time.");
      const first = await Promise.race([step.then(() => "event", () => "event"), before.then(() => "turn")]);
      if (first === "turn") await notify("Its turn has come: the program starts.");
    }
    let output = "";
    let stdout = "";
    let stderr = "";
    for (let event = await step; !event.done; event = await (step = events.next())) {
      const e = event.value;
      switch (e.type) {
        case "stdout":
        case "stderr":
          output += e.text;
          if (e.type === "stdout") stdout += e.text;
          else stderr += e.text;
          await notify(e.text);
          break;
        case "error":
          throw new RunError(e.message, output);
        case "result": {
          const { type: _, ...result } = e;
          return { ...result, stdout, stderr, output };
        }
      }
    }
    throw new RunError("the event stream ended without a result", output);
  }

  /**
   * A workspace file's bytes, checked against `sha256` if given, else against a fresh listing
   * (the library's download does the checking, on a temporary copy).
   */
  async function fetchFile(path: string, sha256: string | undefined, signal: AbortSignal) {
    const entry = (await client.files({ signal })).find((f) => f.path === path);
    if (!entry) throw new NotFound(`${path}: no such file in the workspace (list_files shows what there is)`);
    if (entry.size > maxFile) {
      throw new Refusal(`${path}: ${entry.size} bytes, more than the ${maxFile} bytes this server returns; `
        + "run a program to read the part you need");
    }
    const expected: Artefact = { path, size: entry.size, sha256: sha256 ?? entry.sha256 };
    const dir = await mkdtemp(join(tmpdir(), `${NAME}-`));
    try {
      const dest = await client.download(expected, join(dir, "file"), { signal });
      const bytes = await readFile(dest);
      return { bytes, sha256: expected.sha256, mimeType: guessMimeType(path, bytes), text: utf8(bytes) };
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  }

  /** Resource requests have no tool-error channel: a failure is a protocol error with its message. */
  async function asProtocolError<T>(p: Promise<T>): Promise<T> {
    try {
      return await p;
    } catch (e) {
      if (e instanceof McpError) throw e;
      if (e instanceof NotFound) throw new McpError(-32002, e.message); // the protocol's "resource not found"
      if (e instanceof Refusal || e instanceof KivoshExecError) throw new McpError(ErrorCode.InvalidRequest, describeError(e));
      throw e;
    }
  }

  return server;
}

function tools(languages: readonly string[] | undefined): Tool[] {
  return [
    {
      name: "run",
      title: "Run a program",
      description: "Runs a program in the sandbox and returns its exit code, duration, output (standard output "
        + "and standard error as they interleaved) and the workspace files it created or changed, with "
        + "their sizes and SHA-256 digests. The program runs as a script in the workspace folder, its "
        + "current directory, with empty standard input; files it writes there stay for later runs and "
        + "can be read with read_file. A non-zero exit code or a time-out is a normal result, not an "
        + "error. One program runs at a time: a run posted while another is running waits for its turn. "
        + "While it runs, its output is sent as progress notifications if the call has a progress token.",
      inputSchema: {
        type: "object",
        properties: {
          code: { type: "string", description: "The program's source code." },
          language: {
            type: "string",
            ...(languages ? { enum: [...languages] } : {}),
            description: "The interpreter: python (and its alias python3), bash, sh, or javascript (Node.js, "
              + "alias node); only those whose interpreter the sandbox has are accepted.",
          },
          timeoutSeconds: {
            type: "integer",
            minimum: 0,
            description: "Time limit in whole seconds, after which the program is killed. Absent or 0: the "
              + "sandbox's maximum (300 seconds unless configured otherwise), which also caps larger values.",
          },
        },
        required: ["code", "language"],
        additionalProperties: false,
      },
      annotations: { title: "Run a program", readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    },
    {
      name: "list_files",
      title: "List workspace files",
      description: "Lists the regular files of the sandbox's workspace, sorted by path: path (relative to the "
        + "workspace, elements joined by /), size in bytes, last modification (UTC) and SHA-256 digest.",
      inputSchema: { type: "object", properties: {}, additionalProperties: false },
      annotations: { title: "List workspace files", readOnlyHint: true, openWorldHint: false },
    },
    {
      name: "read_file",
      title: "Read a workspace file",
      description: "Returns one file of the sandbox's workspace: as plain text when it is small and valid "
        + "UTF-8, otherwise as an embedded resource (base64, with a MIME type guessed from its name). "
        + "The content is checked against the given SHA-256 digest, or else against the current "
        + "listing; a file that changed meanwhile is an error, never the wrong bytes.",
      inputSchema: {
        type: "object",
        properties: {
          path: { type: "string", description: "The file's path as list_files or a run's artefacts give it." },
          sha256: {
            type: "string",
            description: "Optional: the digest list_files or a run gave for the file; the read fails if the "
              + "content is no longer that.",
          },
        },
        required: ["path"],
        additionalProperties: false,
      },
      annotations: { title: "Read a workspace file", readOnlyHint: true, openWorldHint: false },
    },
  ];
}

function describeRun(r: RunResult, maxOutput: number): CallToolResult["content"] {
  const lines = [`Exit code: ${r.exitCode}${r.exitCode === -1 ? " (ended by a signal)" : ""}`, `Duration: ${r.durationMs} ms`];
  if (r.timedOut) lines.push("Timed out: the program passed its time limit and was killed.");
  if (r.truncated) lines.push("Output truncated: the program printed more than the sandbox's output budget; the rest was dropped.");
  let output = r.output;
  if (output.length > maxOutput) {
    const head = output.slice(0, maxOutput / 2);
    const tail = output.slice(output.length - maxOutput / 2);
    lines.push(`Output shortened here: ${output.length - head.length - tail.length} characters in the middle left out.`);
    output = `${head}\n[... output left out ...]\n${tail}`;
  }
  if (r.artefacts.length === 0) {
    lines.push("Artefacts: none");
  } else {
    lines.push("Artefacts (workspace files the run created or changed):");
    for (const a of r.artefacts) lines.push(`- ${quotePath(a.path)}: ${a.size} bytes, sha256 ${a.sha256}`);
  }
  lines.push(output === "" ? "Output: none" : "Output (standard output and standard error as they interleaved) follows.");
  const content: CallToolResult["content"] = [{ type: "text", text: lines.join("\n") }];
  if (output !== "") content.push({ type: "text", text: output });
  return content;
}

function describeListing(files: readonly FileInfo[], max: number): string {
  if (files.length === 0) return "The workspace has no files.";
  const lines = ["path\tsize\tmodTime\tsha256"];
  for (const f of files.slice(0, max)) lines.push(`${quotePath(f.path)}\t${f.size}\t${f.modTime}\t${f.sha256}`);
  lines.push(files.length > max
    ? `Only the first ${max} of ${files.length} files are listed; run a program (for instance ls or find) to see the rest.`
    : `${files.length} file${files.length === 1 ? "" : "s"}.`);
  return lines.join("\n");
}

function describeError(e: unknown): string {
  if (e instanceof Refusal) return e.message;
  if (e instanceof IntegrityError) {
    return `${e.path} changed after it was listed (now ${e.sha256 === null ? `over ${e.expectedSize} bytes` : `${e.size} `
      + `bytes, sha256 ${e.sha256}`}; expected ${e.expectedSize} bytes, sha256 ${e.expectedSha256}): no content `
      + "returned. List the files again to read the current version.";
  }
  if (e instanceof APIError) {
    const available = e.details.languages;
    return `The sandbox refused the request (HTTP ${e.status}): ${e.message}`
      + (Array.isArray(available) ? ` (available: ${available.join(", ")})` : "");
  }
  if (e instanceof RunError) {
    return `The run failed: ${e.message}${e.output ? `\nOutput before the failure:\n${e.output}` : ""}`;
  }
  if (e instanceof TransportError) return `The sandbox could not be reached: ${e.message}`;
  if (e instanceof KivoshExecError) return `The sandbox's reply was not understood: ${e.message}`;
  return `Internal error: ${e instanceof Error ? e.message : String(e)}`;
}

/** A path as it is, or JSON-quoted when it holds a tab, a line break or another control character. */
function quotePath(path: string): string {
  return /[\u0000-\u001f\u007f]/.test(path) ? JSON.stringify(path) : path;
}

/** The text of `bytes` if they are valid UTF-8 without NUL bytes. */
function utf8(bytes: Buffer): string | undefined {
  if (bytes.includes(0)) return undefined;
  try {
    return new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return undefined;
  }
}

export function toUri(path: string): string {
  return URI_PREFIX + path.split("/").map(encodeURIComponent).join("/");
}

/** The workspace path of a resource URI, or undefined when it names none. */
export function fromUri(uri: string): string | undefined {
  if (!uri.startsWith(URI_PREFIX)) return undefined;
  try {
    const path = uri.slice(URI_PREFIX.length).split("/").map(decodeURIComponent);
    return path.every((p) => p !== "") ? path.join("/") : undefined;
  } catch {
    return undefined;
  }
}
