// The contract check: every answer the API suites received (the JSON lines
// that tests/api/fixture.cpp writes into the folder named on the command
// line, beside the description it served) is checked against the OpenAPI
// description with ajv, so that an undocumented route, status, body or
// field fails.
//
//   node contract.mjs FOLDER
//
// Answers that the description does not cover by design are left out: the
// router's own plain-text answers (301 to a canonical path, 400 for a
// malformed one, 404, 405 with Allow) and the browser files at the root.
import { readFileSync, readdirSync, existsSync } from "node:fs";
import { join } from "node:path";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const folder = process.argv[2];
const descriptionFile = join(folder ?? "", "openapi.json");
if (!folder || !existsSync(descriptionFile)) {
  console.log(`contract: no answers recorded in ${folder} (no API suite ran)`);
  console.log("0 passed, 0 failed");
  process.exit(0);
}
const description = JSON.parse(readFileSync(descriptionFile, "utf8"));

const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: true });
addFormats(ajv);
for (const name of ["int32", "int64"]) ajv.addFormat(name, { type: "number", validate: Number.isInteger });
ajv.addSchema({ ...description, $id: "openapi" });

const pointer = (...parts) => "openapi#/" + parts.map((p) => String(p).replaceAll("~", "~0").replaceAll("/", "~1")).join("/");
const validators = new Map();
function validatorAt(ref) {
  if (!validators.has(ref)) validators.set(ref, ajv.compile({ $ref: ref }));
  return validators.get(ref);
}

// The documented paths as the router matches them: literal segments before
// {wildcards}, the most specific first.
const patterns = Object.keys(description.paths).map((p) => ({ pattern: p, segments: p.split("/").slice(1) }));
function match(path) {
  const segments = path.split("/").slice(1);
  let best = null;
  for (const p of patterns) {
    if (p.segments.length !== segments.length) continue;
    if (!p.segments.every((s, i) => s.startsWith("{") || s === segments[i])) continue;
    if (!best || moreSpecific(p, best)) best = p;
  }
  return best?.pattern;
}
function moreSpecific(a, b) {
  for (let i = 0; i < a.segments.length; i++) {
    const wa = a.segments[i].startsWith("{"), wb = b.segments[i].startsWith("{");
    if (wa !== wb) return !wa;
  }
  return false;
}

const mediaType = (header) => (header || "").split(";")[0].trim().toLowerCase();
const isJSON = (type) => type === "application/json" || type.endsWith("+json");

// What is wrong with one answer, or null; "skip" for answers outside the
// description.
function check(a) {
  const url = new URL(a.target, "http://server");
  const method = a.method.toUpperCase();
  const type = mediaType(a.contentType);
  const pattern = match(url.pathname);
  const operation = pattern && description.paths[pattern][(method === "HEAD" ? "get" : method).toLowerCase()];
  if (!operation) {
    if (type.startsWith("text/")) return "skip";  // the router's own answers and the browser files
    const api = url.pathname.startsWith("/v1/") || url.pathname.startsWith("/scim/");
    if (!api && (method === "GET" || method === "HEAD")) return "skip";  // the browser files, 304s included
    return `undocumented route ${method} ${url.pathname}`;
  }
  seen.add(`${method === "HEAD" ? "GET" : method} ${pattern}`);
  let response = operation.responses[String(a.status)];
  if (!response) return `undocumented status ${a.status} of ${method} ${pattern}`;
  let responsePointer = ["paths", pattern, method === "HEAD" ? "get" : method.toLowerCase(), "responses", String(a.status)];
  if (response.$ref) {
    responsePointer = response.$ref.slice(2).split("/");
    response = responsePointer.reduce((o, k) => o[k], description);
  }
  const sent = checkRequest(a, operation, pattern, method);
  if (sent) return sent;
  if (method === "HEAD" || a.body === "" || a.status === 304) return null;
  if (a.contentEncoding) return null;  // compressed, as the files are
  const content = response.content ?? {};
  if (!(type in content)) return `undocumented body of type "${type}" in ${a.status} of ${method} ${pattern}`;
  if (!isJSON(type)) return null;
  let body;
  try {
    body = JSON.parse(a.body);
  } catch {
    return `${a.status} of ${method} ${pattern} is not JSON`;
  }
  const validate = validatorAt(pointer(...responsePointer, "content", type, "schema"));
  if (validate(body)) return null;
  const why = validate.errors.map((e) => `${e.instancePath || "/"} ${e.message}${e.params?.additionalProperty ? ` (${e.params.additionalProperty})` : ""}`);
  return `${a.status} of ${method} ${pattern} does not match its schema: ${why.join("; ")}`;
}

const seen = new Set();
// The keys the description names, by their lower case: the server matches
// a request's keys without regard to case, so those are put in the case the
// description gives before a request body is checked.
const keyNames = new Map();
(function collect(node) {
  if (Array.isArray(node)) return node.forEach(collect);
  if (!node || typeof node !== "object") return;
  if (node.properties && typeof node.properties === "object")
    for (const key of Object.keys(node.properties)) keyNames.set(key.toLowerCase(), key);
  Object.values(node).forEach(collect);
})(description);
function describedCase(value) {
  if (Array.isArray(value)) return value.map(describedCase);
  if (!value || typeof value !== "object") return value;
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [keyNames.get(k.toLowerCase()) ?? k, describedCase(v)]));
}

// What is wrong with the body of a request the server took (a 2xx answer),
// or null: what a route accepts must be what its description says it takes.
function checkRequest(a, operation, pattern, method) {
  if (!a.requestBody || a.status < 200 || a.status > 299 || !operation.requestBody) return null;
  const [type] = Object.keys(operation.requestBody.content);
  if (!isJSON(type)) return null;
  let body;
  try {
    body = describedCase(JSON.parse(a.requestBody));
  } catch {
    return null;  // read with trailing data, which the description does not promise
  }
  const validate = validatorAt(pointer("paths", pattern, method.toLowerCase(), "requestBody", "content", type, "schema"));
  if (validate(body)) return null;
  const why = validate.errors.map((e) => `${e.instancePath || "/"} ${e.message}${e.params?.additionalProperty ? ` (${e.params.additionalProperty})` : ""}`);
  return `the request body that ${method} ${pattern} took does not match its schema: ${why.join("; ")}`;
}

let passed = 0, skipped = 0;
const failures = new Map();
for (const file of readdirSync(folder).filter((f) => f.endsWith(".jsonl")).sort()) {
  for (const line of readFileSync(join(folder, file), "utf8").split("\n")) {
    if (!line) continue;
    const answer = JSON.parse(line);
    const wrong = check(answer);
    if (wrong === "skip") skipped++;
    else if (wrong === null) passed++;
    else {
      if (!failures.has(wrong)) failures.set(wrong, []);
      failures.get(wrong).push(answer);
    }
  }
}
for (const [wrong, answers] of failures) {
  const tests = [...new Set(answers.map((a) => a.test))];
  console.log(`FAIL ${wrong}\n  in ${tests.slice(0, 5).join(", ")}${tests.length > 5 ? ` and ${tests.length - 5} more` : ""}` +
              `\n  body: ${answers[0].body.slice(0, 300).trim()}` +
              (answers[0].requestBody ? `\n  request body: ${answers[0].requestBody.slice(0, 300).trim()}` : ""));
}
const operations = Object.entries(description.paths).flatMap(([p, item]) => Object.keys(item).map((m) => `${m.toUpperCase()} ${p}`));
const unseen = operations.filter((o) => !seen.has(o));
console.log(`contract: ${operations.length - unseen.length} of ${operations.length} operations answered` +
            (unseen.length ? `; none for ${unseen.join(", ")}` : ""));
const failed = [...failures.values()].reduce((n, a) => n + a.length, 0);
console.log(`contract: ${passed} answers match the description, ${failed} do not, ${skipped} outside it`);
console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed ? 1 : 0);
