#!/usr/bin/env node
// kivosh-exec-mcp: serves the MCP server over stdio (as agent hosts start it), or over
// Streamable HTTP with --http. Standard output carries the protocol alone: every diagnostic
// goes to standard error.
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import type { AddressInfo } from "node:net";
import { parseArgs } from "node:util";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { Client } from "kivosh-exec-client";
import { createServer, NAME, VERSION } from "./server.js";
import type { ServerOptions } from "./server.js";

// A stray console.log anywhere (this program or a dependency) would corrupt the protocol.
console.log = console.info = console.debug = console.error;

const USAGE = `usage: ${NAME} [options]

Serves the kivosh-exec service to an MCP host: over stdio by default, over Streamable HTTP
(path /mcp) with --http.

  --url URL             the service; default $KIVOSH_EXEC_URL, else http://localhost:8888
  --key KEY             its access key; default $KIVOSH_EXEC_KEY
  --key-file FILE       read the access key from FILE (surrounding white space trimmed)
  --http [HOST:]PORT    serve Streamable HTTP instead of stdio; HOST defaults to 127.0.0.1,
                        PORT 0 takes a free port (the start-up line names it)
  --max-file-bytes N    largest file read_file returns (default 8388608)
  --max-list N          most files in one list_files reply or resources page (default 500)
  --max-output-chars N  most characters of a run's output in its result (default 100000)
  --help, --version
`;

function log(message: string): void {
  process.stderr.write(`${NAME}: ${message}\n`);
}

function fail(message: string): never {
  log(message);
  process.exit(2);
}

function positive(name: string, value: string | undefined): number | undefined {
  if (value === undefined) return undefined;
  const n = Number(value);
  if (!Number.isSafeInteger(n) || n <= 0) fail(`--${name} must be a positive integer, not ${JSON.stringify(value)}`);
  return n;
}

function listenAddress(value: string): { host: string; port: number } {
  const m = /^(?:(\[[^\]]+\]|[^:]*):)?(\d+)$/.exec(value);
  const port = Number(m?.[2]);
  if (!m || port > 65535) fail(`--http takes [HOST:]PORT, not ${JSON.stringify(value)}`);
  return { host: (m[1] || "127.0.0.1").replace(/^\[|\]$/g, ""), port };
}

async function main(): Promise<void> {
  let parsed;
  try {
    parsed = parseArgs({
      options: {
        url: { type: "string" }, key: { type: "string" }, "key-file": { type: "string" }, http: { type: "string" },
        "max-file-bytes": { type: "string" }, "max-list": { type: "string" }, "max-output-chars": { type: "string" },
        help: { type: "boolean" }, version: { type: "boolean" },
      },
    }).values;
  } catch (e) {
    fail(`${(e as Error).message}\n${USAGE}`);
  }
  if (parsed.help) {
    process.stderr.write(USAGE);
    return;
  }
  if (parsed.version) {
    process.stderr.write(`${NAME} ${VERSION}\n`);
    return;
  }
  const url = parsed.url || process.env.KIVOSH_EXEC_URL || "http://localhost:8888";
  let key = parsed.key || process.env.KIVOSH_EXEC_KEY || undefined;
  if (parsed["key-file"]) {
    try {
      key = readFileSync(parsed["key-file"], "utf8").trim();
    } catch (e) {
      fail(`--key-file: ${(e as Error).message}`);
    }
  }
  let client: Client;
  try {
    client = new Client(url, { key });
  } catch (e) {
    fail(`--url: ${(e as Error).message}`);
  }
  const options: ServerOptions = {
    maxFileBytes: positive("max-file-bytes", parsed["max-file-bytes"]),
    maxListEntries: positive("max-list", parsed["max-list"]),
    maxOutputChars: positive("max-output-chars", parsed["max-output-chars"]),
    log,
  };

  if (parsed.http === undefined) {
    const server = createServer(client, options);
    server.onerror = (e) => log(`protocol: ${e.message}`);
    await server.connect(new StdioServerTransport());
    // The host closing standard input ends the session: exit at once, so that the requests of
    // runs still in flight close and the service kills their programs, instead of letting
    // them run on to their time limits for nobody.
    process.stdin.once("end", () => {
      log("standard input closed: exiting");
      process.exit(0);
    });
    log(`serving ${url} over stdio`);
    return;
  }

  const { host, port } = listenAddress(parsed.http);
  // One MCP session per client, each with a server of its own, keyed by the session id the
  // transport hands out at initialisation.
  const sessions = new Map<string, StreamableHTTPServerTransport>();
  const loopback = ["127.0.0.1", "localhost", "::1"].includes(host);
  let listening = port; // the port taken, when PORT is 0
  const http = createHttpServer((req, res) => {
    void (async () => {
      if (new URL(req.url ?? "/", "http://host").pathname !== "/mcp") {
        res.writeHead(404, { "Content-Type": "text/plain" }).end("not found: the MCP endpoint is /mcp\n");
        return;
      }
      const id = req.headers["mcp-session-id"];
      let transport = typeof id === "string" ? sessions.get(id) : undefined;
      if (!transport) {
        if (id !== undefined) {
          res.writeHead(404, { "Content-Type": "application/json" })
            .end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "unknown session" }, id: null }));
          return;
        }
        // The transport itself refuses anything but an initialize request here.
        const fresh: StreamableHTTPServerTransport = new StreamableHTTPServerTransport({
          sessionIdGenerator: randomUUID,
          onsessioninitialized: (sid) => { sessions.set(sid, fresh); },
          onsessionclosed: (sid) => { sessions.delete(sid); },
          // A page in a browser must not reach a loopback server through a name of its own.
          ...(loopback ? {
            enableDnsRebindingProtection: true,
            allowedHosts: [`127.0.0.1:${listening}`, `localhost:${listening}`, `[::1]:${listening}`],
          } : {}),
        });
        fresh.onclose = () => { if (fresh.sessionId) sessions.delete(fresh.sessionId); };
        const server = createServer(client, options);
        server.onerror = (e) => log(`protocol: ${e.message}`);
        await server.connect(fresh);
        transport = fresh;
      }
      await transport.handleRequest(req, res);
    })().catch((e: Error) => {
      log(`HTTP request failed: ${e.message}`);
      if (!res.headersSent) res.writeHead(500).end();
      else res.destroy();
    });
  });
  http.on("error", (e) => fail(`--http ${parsed.http}: ${e.message}`));
  http.listen(port, host, () => {
    listening = (http.address() as AddressInfo).port;
    log(`serving ${url} over Streamable HTTP on http://${host.includes(":") ? `[${host}]` : host}:${listening}/mcp`);
  });
}

main().catch((e: Error) => {
  log(e.stack ?? e.message);
  process.exit(1);
});
