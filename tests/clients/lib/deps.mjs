// The npm packages the client tests need, loaded only after checking that they were
// installed, so that a missing install fails with instructions instead of a module trace.
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL("..", import.meta.url));
if (!existsSync(`${here}node_modules/.package-lock.json`)) {
  throw new Error(`npm packages missing in ${here}node_modules: run tests/clients/setup first`);
}

export const { default: YAML } = await import("yaml");
export const { default: Ajv2020 } = await import("ajv/dist/2020.js");
export const { default: addFormats } = await import("ajv-formats");
export const { Validator } = await import("@seriousme/openapi-schema-validator");
