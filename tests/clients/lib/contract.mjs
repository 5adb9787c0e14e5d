// Checks replies received by real clients against what docs/openapi.yaml promises:
// status, exact Content-Type, documented headers, JSON bodies against their schemas,
// the exact JSON encoding, and the frames of the event stream.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { YAML, Ajv2020, addFormats } from "./deps.mjs";

export const DOC_PATH = fileURLToPath(new URL("../../../docs/openapi.yaml", import.meta.url));
const BASE = "https://kivosh-exec.invalid/schemas/";

export function loadDoc(path = DOC_PATH) {
  return YAML.parse(readFileSync(path, "utf8"));
}

// Rewrites "#/components/schemas/X" references so that each component schema can be
// registered with ajv on its own, keeping ajv's strict mode on for every keyword.
function rebase(node) {
  if (Array.isArray(node)) return node.map(rebase);
  if (node && typeof node === "object") {
    const out = {};
    for (const [k, v] of Object.entries(node)) {
      out[k] = k === "$ref" && typeof v === "string" && v.startsWith("#/components/schemas/")
        ? BASE + v.slice("#/components/schemas/".length)
        : rebase(v);
    }
    return out;
  }
  return node;
}

export function makeAjv(doc) {
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: true });
  addFormats(ajv);
  for (const [name, schema] of Object.entries(doc.components.schemas)) {
    ajv.addSchema(rebase(schema), BASE + name);
  }
  return ajv;
}

function resolve(doc, node) {
  while (node && node.$ref) {
    let cur = doc;
    for (const part of node.$ref.replace(/^#\//, "").split("/")) {
      cur = cur[part.replace(/~1/g, "/").replace(/~0/g, "~")];
      if (cur === undefined) throw new Error(`unresolved reference ${node.$ref}`);
    }
    node = cur;
  }
  return node;
}

// The service's JSON encoding of a parsed value: compact, <, >, & and U+2028/U+2029 escaped.
export function goJSON(value) {
  return JSON.stringify(value).replace(/[<>&\u2028\u2029]/g,
    (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}

const IMF_DATE = /^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$/;
const FRAME = /^event: ([^\n]*)\ndata: ([^\n]*)$/;

// Splits an event-stream body into frames, checking the exact three-line shape.
export function parseFrames(text, errors = []) {
  const frames = [];
  if (!text.endsWith("\n\n")) errors.push(`stream does not end with a blank line: ${JSON.stringify(text.slice(-80))}`);
  for (const raw of text.split("\n\n").slice(0, -1)) {
    const m = FRAME.exec(raw);
    if (!m) { errors.push(`malformed frame ${JSON.stringify(raw)}`); continue; }
    let data;
    try { data = JSON.parse(m[2]); } catch (e) { errors.push(`frame data is not JSON: ${m[2]}`); continue; }
    frames.push({ event: m[1], data, json: m[2] });
  }
  return frames;
}

export class Contract {
  constructor(doc = loadDoc()) {
    this.doc = doc;
    this.ajv = makeAjv(doc);
    this.compiled = new Map();
  }

  compile(schema) {
    const key = JSON.stringify(schema);
    if (!this.compiled.has(key)) this.compiled.set(key, this.ajv.compile(rebase(resolve(this.doc, schema))));
    return this.compiled.get(key);
  }

  schemaErrors(schema, value) {
    if (!schema || Object.keys(schema).length === 0) return [];
    const validate = this.compile(schema);
    return validate(value) ? [] : validate.errors.map((e) => `${e.instancePath || "/"} ${e.message} ${JSON.stringify(e.params)}`);
  }

  validate(name, value) {
    return this.schemaErrors({ $ref: `#/components/schemas/${name}` }, value);
  }

  // The documented response for an operation ("GET /files/{path}") or a component name.
  response({ op, response, status }) {
    if (response) return resolve(this.doc, this.doc.components.responses[response]);
    const [method, path] = op.split(" ");
    const item = this.doc.paths[path];
    if (!item) throw new Error(`no path ${path} in the document`);
    const operation = item[method.toLowerCase()];
    if (!operation) throw new Error(`no ${method} operation on ${path}`);
    const r = operation.responses[String(status)];
    return r ? resolve(this.doc, r) : undefined;
  }

  // headers: object with lower-case names; body: Buffer. Returns a list of problems.
  check({ op, response, method, status, headers, body }) {
    const errors = [];
    const documented = this.response({ op, response, status });
    if (!documented) return [`status ${status} is not documented for ${op}`];
    method = method || (op ? op.split(" ")[0] : "GET");
    if (!headers.date || !IMF_DATE.test(headers.date)) errors.push(`bad or missing Date: ${headers.date}`);
    for (const [name, h] of Object.entries(documented.headers || {})) {
      const header = resolve(this.doc, h);
      const value = headers[name.toLowerCase()];
      if (value === undefined) {
        if (header.required) errors.push(`missing header ${name}`);
        continue;
      }
      for (const e of this.schemaErrors(header.schema, value)) errors.push(`header ${name}: ${e}`);
    }
    const type = headers["content-type"];
    const content = documented.content || {};
    if (type === undefined) {
      if (body.length) errors.push("a body without Content-Type");
      else if (Object.keys(content).length && method !== "POST") errors.push("missing Content-Type");
      return errors;
    }
    if (!(type in content)) {
      errors.push(`Content-Type ${JSON.stringify(type)} is not one of ${JSON.stringify(Object.keys(content))}`);
      return errors;
    }
    if (method === "HEAD") {
      if (body.length) errors.push("HEAD reply with a body");
      return errors;
    }
    const media = content[type];
    const text = body.toString("utf8");
    if (type === "application/json") {
      let value;
      try { value = JSON.parse(text); } catch { return [...errors, `body is not JSON: ${text.slice(0, 200)}`]; }
      if (goJSON(value) + "\n" !== text.replace(/\\ufffd/g, "\ufffd")) errors.push(`body is not compact JSON plus one line feed: ${JSON.stringify(text.slice(0, 200))}`);
      errors.push(...this.schemaErrors(media.schema, value));
    } else if (type === "text/event-stream") {
      const frames = parseFrames(text, errors);
      frames.forEach((f, i) => {
        const last = i === frames.length - 1;
        if (last !== (f.event === "result" || f.event === "error")) errors.push(`event ${i} "${f.event}" out of order`);
        if (goJSON(f.data) !== f.json.replace(/\\ufffd/g, "\ufffd")) errors.push(`event ${i} data is not compact: ${f.json}`);
        const schema = media["x-events"][f.event];
        if (!schema) errors.push(`undocumented event ${f.event}`);
        else errors.push(...this.schemaErrors(schema, f.data).map((e) => `event ${i} (${f.event}): ${e}`));
        errors.push(...this.validate("ExecEvent", { event: f.event, data: f.data }).map((e) => `event ${i}: ${e}`));
      });
      if (!frames.length) errors.push("empty event stream");
    } else if (media.schema && media.schema.contentMediaType === undefined) {
      errors.push(...this.schemaErrors(media.schema, text));
    }
    return errors;
  }
}
