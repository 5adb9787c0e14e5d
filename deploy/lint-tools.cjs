#!/usr/bin/env node
// Checks of the deployment files that need the pinned npm packages; deploy/lint runs them.
//
//   node lint-tools.cjs dockerfile FILE       every diagnostic of the Dockerfile linter fails
//   node lint-tools.cjs run-scripts FILE      prints the shell of each RUN for shellcheck
//   node lint-tools.cjs kubernetes FILE...    every YAML document against the official schemas,
//                                             then its field names against the API's types;
//                                             read by YAML 1.1 rules, as Kubernetes reads it,
//                                             and refused where 1.2 would read it otherwise
//
// Everything here works offline once the packages are installed.
"use strict";

const fs = require("fs");
const pathModule = require("path");

function dockerfile(path) {
  const { validate } = require("dockerfile-utils");
  const text = fs.readFileSync(path, "utf8");
  const diagnostics = validate(text);
  for (const d of diagnostics) {
    // Severity 1 is "Error" in the language-server protocol; the rest are warnings and hints.
    const level = d.severity === 1 ? "error" : "warning";
    console.error(`${path}:${d.range.start.line + 1}: ${level}: ${d.message}`);
  }
  // Warnings fail as well: the file is ours, and a clean one has none.
  return diagnostics.length === 0;
}

// One script per RUN in shell form, with the build arguments declared first so that
// shellcheck knows them; exec-form RUNs have no shell to check.
function runScripts(path) {
  const { DockerfileParser } = require("dockerfile-ast");
  const text = fs.readFileSync(path, "utf8");
  const parsed = DockerfileParser.parse(text);
  const args = new Set();
  const scripts = [];
  for (const ins of parsed.getInstructions()) {
    const keyword = ins.getKeyword();
    if (keyword === "ARG") {
      for (const a of ins.getArguments()) args.add(a.getValue().split("=")[0]);
    } else if (keyword === "RUN") {
      const body = ins.getRawArgumentsContent() || "";
      if (body.trimStart().startsWith("[")) continue;
      scripts.push(`# ${path} line ${ins.getRange().start.line + 1}\n${body}\n`);
    }
  }
  const header = ["# shellcheck shell=sh"];
  for (const a of args) header.push(`${a}="\${${a}:-}"`);
  process.stdout.write(header.join("\n") + "\n" + scripts.join("\n"));
  return true;
}

// The models of the package, found by apiVersion ("v1", "apps/v1", "networking.k8s.io/v1")
// and kind.
function modelFor(apiVersion, kind) {
  if (typeof apiVersion !== "string" || !/^[a-z0-9.]*\/?v[0-9a-z]+$/.test(apiVersion)) return null;
  let group;
  try {
    group = require(`kubernetes-models/${apiVersion}`);
  } catch {
    return null;
  }
  return typeof group[kind] === "function" ? group[kind] : null;
}

// The schemas of the models allow fields they do not name, so a misspelt field (say
// "readOnlyRootFileSystem") would pass them. The models' type declarations do not: each
// document becomes an object literal of its kind's type, and the compiler's check for excess
// properties names every field that the API does not have, at any depth.
function unknownFields(docs) {
  const ts = require("typescript");
  const files = new Map();
  docs.forEach(({ where, obj }, i) => {
    const name = pathModule.join(__dirname, `kubernetes-document-${i}.ts`);
    const text =
      `import type { I${obj.kind} as T } from "kubernetes-models/${obj.apiVersion}/${obj.kind}";\n` +
      `export const doc: T = ${JSON.stringify(obj, null, 2)};\n`;
    files.set(name, { where, text });
  });
  const options = {
    noEmit: true,
    strict: true,
    target: ts.ScriptTarget.ES2020,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    skipLibCheck: true,
    types: [],
  };
  const host = ts.createCompilerHost(options);
  const readFile = host.readFile.bind(host);
  const fileExists = host.fileExists.bind(host);
  const getSourceFile = host.getSourceFile.bind(host);
  host.readFile = (f) => (files.has(f) ? files.get(f).text : readFile(f));
  host.fileExists = (f) => files.has(f) || fileExists(f);
  host.getSourceFile = (f, lang, ...more) =>
    files.has(f) ? ts.createSourceFile(f, files.get(f).text, lang) : getSourceFile(f, lang, ...more);
  const program = ts.createProgram([...files.keys()], options, host);
  let ok = true;
  for (const d of ts.getPreEmitDiagnostics(program)) {
    const file = d.file && files.get(d.file.fileName);
    const message = ts.flattenDiagnosticMessageText(d.messageText, "\n  ");
    if (file) {
      const line = d.file.getLineAndCharacterOfPosition(d.start).line;
      const at = d.file.text.split("\n")[line].trim();
      console.error(`${file.where}: ${message}\n  at: ${at}`);
    } else {
      console.error(message);
    }
    ok = false;
  }
  return ok;
}

// Kubernetes reads manifests by YAML 1.1 rules, where 0440 is octal (288) and an unquoted yes,
// no, on or off is a boolean; by 1.2 rules, which most tools follow, the first is the decimal
// 440 and the others are strings. The checks below use 1.1, what the cluster will get; and a
// scalar that the two versions read differently is refused, since the next reader of the file
// (a person, an editor, another tool) may take the other meaning. Returns one line per such
// scalar, with its path in the document.
function versionDifferences(a, b, path = "") {
  if (a !== null && b !== null && typeof a === "object" && typeof b === "object") {
    if (Array.isArray(a) !== Array.isArray(b)) return [`${path || "/"}: the document's structure differs`];
    const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
    const out = [];
    for (const k of keys) out.push(...versionDifferences(a[k], b[k], `${path}/${k}`));
    return out;
  }
  if (Object.is(a, b)) return [];
  return [
    `${path}: YAML 1.1 (Kubernetes) reads ${JSON.stringify(a)}, YAML 1.2 reads ${JSON.stringify(b)}; ` +
      "quote a string, write a number in decimal, a boolean as true or false",
  ];
}

function kubernetes(paths) {
  const YAML = require("yaml");
  let ok = true;
  let checked = 0;
  const valid = [];
  for (const path of paths) {
    const text = fs.readFileSync(path, "utf8");
    const docs = YAML.parseAllDocuments(text, { prettyErrors: true, version: "1.1" });
    const docs12 = YAML.parseAllDocuments(text, { prettyErrors: true, version: "1.2" });
    docs.forEach((doc, i) => {
      const where = `${path} (document ${i + 1})`;
      if (doc.errors.length) {
        for (const e of doc.errors) console.error(`${where}: ${e.message}`);
        ok = false;
        return;
      }
      const obj = doc.toJS();
      const differences = versionDifferences(obj, docs12[i].errors.length ? undefined : docs12[i].toJS());
      if (differences.length) {
        for (const d of differences) console.error(`${where}: ${d}`);
        ok = false;
      }
      if (obj === null || obj === undefined) return;
      const Model = modelFor(obj.apiVersion, obj.kind);
      if (!Model) {
        console.error(`${where}: unknown apiVersion/kind ${obj.apiVersion}/${obj.kind}`);
        ok = false;
        return;
      }
      try {
        new Model(obj).validate();
        valid.push({ where, obj });
        checked++;
        console.log(`${where}: ${obj.kind} ${obj.metadata && obj.metadata.name}: schema ok`);
      } catch (e) {
        console.error(`${where}: ${obj.kind}: ${e.message}`);
        ok = false;
      }
    });
  }
  if (checked === 0) {
    console.error("no Kubernetes object was checked");
    ok = false;
  }
  if (valid.length && !unknownFields(valid)) ok = false;
  return ok;
}

const [command, ...rest] = process.argv.slice(2);
let ok;
if (command === "dockerfile" && rest.length === 1) ok = dockerfile(rest[0]);
else if (command === "run-scripts" && rest.length === 1) ok = runScripts(rest[0]);
else if (command === "kubernetes" && rest.length > 0) ok = kubernetes(rest);
else {
  console.error("usage: lint-tools.cjs dockerfile FILE | run-scripts FILE | kubernetes FILE...");
  ok = false;
}
process.exitCode = ok ? 0 : 1;
