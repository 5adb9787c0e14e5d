// Bridge for the Python client tests: "json" prints the API document as JSON; "check" reads
// one JSON object per line ({op|response, method, status, headers, body_b64} or
// {schema, value}) and prints one JSON list of problems per line.
import { createInterface } from "node:readline";
import { Contract, loadDoc } from "./contract.mjs";

const mode = process.argv[2];
if (mode === "json") {
  process.stdout.write(JSON.stringify(loadDoc()));
} else if (mode === "check") {
  const contract = new Contract();
  for await (const line of createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    const req = JSON.parse(line);
    let errors;
    try {
      errors = req.schema
        ? contract.validate(req.schema, req.value)
        : contract.check({ ...req, body: Buffer.from(req.body_b64 || "", "base64") });
    } catch (e) {
      errors = [String(e.message)];
    }
    process.stdout.write(JSON.stringify(errors) + "\n");
  }
} else {
  process.stderr.write("usage: contract-cli.mjs json|check\n");
  process.exit(2);
}
