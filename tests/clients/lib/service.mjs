// Starts the real kivosh-exec binary on a free loopback port with a temp workspace.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export const BIN = process.env.KIVOSH_EXEC_BIN
  || fileURLToPath(new URL("../../../build/release/kivosh-exec", import.meta.url));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = connect(port, "127.0.0.1");
    s.on("connect", () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  });
}

// key: the access key to require; env: more of the service's environment; port: the loopback
// port to listen on (default a free one).
export async function startService({ key, env: extra = {}, port: fixed } = {}) {
  const tmp = mkdtempSync(join(tmpdir(), "kivosh-clients-"));
  const workdir = join(tmp, "ws");
  mkdirSync(workdir);
  const port = fixed ?? await freePort();
  const env = { PATH: "/usr/bin:/bin", TZ: "UTC", KIVOSH_EXEC_LISTEN: `127.0.0.1:${port}`, KIVOSH_EXEC_WORKDIR: workdir,
    ...extra };
  if (key !== undefined) {
    writeFileSync(join(tmp, "key"), `${key}\n`);
    env.KIVOSH_EXEC_KEY_FILE = join(tmp, "key");
  }
  const proc = spawn(BIN, [], { env, cwd: tmp, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => { stderr += d; });
  let exited = false;
  proc.on("exit", () => { exited = true; });
  const deadline = Date.now() + 10000;
  while (!(await canConnect(port))) {
    if (exited || Date.now() > deadline) throw new Error(`service did not start: ${stderr}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    port, workdir, base: `http://127.0.0.1:${port}`,
    async stop() {
      if (!exited) {
        const gone = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGKILL");
        await gone;
      }
      rmSync(tmp, { recursive: true, force: true });
    },
  };
}
