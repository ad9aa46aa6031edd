// A provisioning walk against the SCIM service, as an identity provider
// makes it, with every answer checked by scimmy against its RFC 7643
// definitions: the service provider configuration, the resource types, the
// schemas (rebuilt with scimmy's attribute rules and compared with its own
// rendering, and held against the RFC's User and Group), and every User,
// Group, list and error document. Resources are also read with the schemas
// the service describes: nothing undeclared, every attribute it says it
// always returns present. Reads SCIM_BASE (".../scim/v2") and SCIM_TOKEN;
// prints {"checked": {kind: n}, "failures": [text]}. Every answer is also
// kept for the contract check (../openapi/record.mjs).
import { isDeepStrictEqual } from "node:util";
import SCIMMY from "scimmy";
import { recordResponse } from "../openapi/record.mjs";

const base = process.env.SCIM_BASE;
const token = process.env.SCIM_TOKEN;
const failures = [];
const checked = {};

const Ids = {
  User: SCIMMY.Schemas.User.id,
  Group: SCIMMY.Schemas.Group.id,
  ServiceProviderConfig: SCIMMY.Schemas.ServiceProviderConfig.id,
  ResourceType: SCIMMY.Schemas.ResourceType.id,
  Schema: "urn:ietf:params:scim:schemas:core:2.0:Schema",
  ListResponse: SCIMMY.Messages.ListResponse.id,
  Error: SCIMMY.Messages.ErrorResponse.id,
};
const rfc = { [Ids.User]: SCIMMY.Schemas.User, [Ids.Group]: SCIMMY.Schemas.Group };
// The definitions the service describes at /Schemas, by schema id.
const served = {};

const problem = (what, text) => failures.push(`${what}: ${text}`);
const plain = (value) => JSON.parse(JSON.stringify(value));

function attempt(what, check) {
  try {
    check();
  } catch (e) {
    problem(what, e.message);
  }
}

// Every key of the answer comes back from scimmy's reading with the same
// value: scimmy drops what its definition does not declare.
function covers(what, sent, read, path = "") {
  if (Array.isArray(sent)) {
    if (!Array.isArray(read) || read.length !== sent.length) return problem(what, `${path} is not read as sent`);
    sent.forEach((v, i) => covers(what, v, read[i], `${path}[${i}]`));
  } else if (sent !== null && typeof sent === "object") {
    if (read === null || typeof read !== "object") return problem(what, `${path} is not read as an object`);
    for (const key of Object.keys(sent)) {
      if (!(key in read)) problem(what, `${path}.${key} is not declared`);
      else covers(what, sent[key], read[key], `${path}.${key}`);
    }
  } else if (sent !== read && !sameInstant(sent, read)) {
    problem(what, `${path} is ${JSON.stringify(sent)} but reads as ${JSON.stringify(read)}`);
  }
}

function sameInstant(a, b) {
  const rfc3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/;
  return typeof a === "string" && rfc3339.test(a) && typeof b === "string" && Date.parse(a) === Date.parse(b);
}

// Attributes described as returned "always" are in the document.
function alwaysPresent(what, attributes, doc, path = "") {
  for (const a of attributes) {
    if (a.returned !== "always") continue;
    if (!(a.name in doc)) {
      problem(what, `${path}${a.name} is described as always returned but is missing`);
      continue;
    }
    if (a.type !== "complex") continue;
    for (const value of a.multiValued ? doc[a.name] : [doc[a.name]])
      alwaysPresent(what, a.subAttributes ?? [], value, `${path}${a.name}.`);
  }
}

function resource(what, doc) {
  const id = doc.schemas?.[0];
  checked[rfc[id].name] = (checked[rfc[id].name] ?? 0) + 1;
  if (!isDeepStrictEqual(doc.schemas, [id])) problem(what, `schemas is ${JSON.stringify(doc.schemas)}`);
  const endpoint = id === Ids.User ? "/Users/" : "/Groups/";
  if (doc.meta?.location !== base + endpoint + doc.id) problem(what, `meta.location is ${doc.meta?.location}`);
  attempt(what + " (RFC 7643)", () => covers(what + " (RFC 7643)", doc, plain(new rfc[id](doc, "out"))));
  const own = served[id];
  if (!own) return problem(what, `no schema ${id} at /Schemas`);
  attempt(what + " (its schema)", () => covers(what + " (its schema)", doc, plain(own.definition.coerce(doc, "out"))));
  alwaysPresent(what, own.described.attributes, doc);
}

function listResponse(what, doc) {
  checked.ListResponse = (checked.ListResponse ?? 0) + 1;
  attempt(what, () => new SCIMMY.Messages.ListResponse(doc));
  for (const key of ["totalResults", "startIndex", "itemsPerPage"])
    if (!Number.isInteger(doc[key])) problem(what, `${key} is ${JSON.stringify(doc[key])}`);
  if (!Array.isArray(doc.Resources)) return problem(what, "Resources is not a list");
  if (doc.itemsPerPage !== doc.Resources.length) problem(what, "itemsPerPage is not the number of Resources");
  doc.Resources.forEach((r, i) => document(`${what} Resources[${i}]`, r));
}

function errorResponse(what, doc, status) {
  checked.Error = (checked.Error ?? 0) + 1;
  if (doc.status !== String(status)) problem(what, `status ${JSON.stringify(doc.status)} for an HTTP ${status}`);
  attempt(what, () => {
    const rebuilt = new SCIMMY.Messages.ErrorResponse({ status: Number(doc.status), scimType: doc.scimType, detail: doc.detail });
    if (!isDeepStrictEqual(plain(rebuilt), doc)) problem(what, `reads back as ${JSON.stringify(rebuilt)}`);
  });
}

function serviceProviderConfig(what, doc) {
  checked.ServiceProviderConfig = 1;
  attempt(what, () => covers(what, doc, plain(new SCIMMY.Schemas.ServiceProviderConfig(doc))));
}

function resourceType(what, doc) {
  checked.ResourceType = (checked.ResourceType ?? 0) + 1;
  attempt(what, () => covers(what, doc, plain(new SCIMMY.Schemas.ResourceType(doc))));
  for (const schema of [doc.schema, ...(doc.schemaExtensions ?? []).map((e) => e.schema)])
    if (!served[schema]) problem(what, `schema ${schema} is not at /Schemas`);
}

// A schema attribute as scimmy builds one; its rules refuse unknown types,
// characteristics and keywords.
const characteristics = new Set(["name", "type", "multiValued", "description", "required", "caseExact",
  "canonicalValues", "mutability", "returned", "uniqueness", "referenceTypes", "subAttributes"]);
function attribute(a) {
  for (const key of Object.keys(a)) if (!characteristics.has(key)) throw new Error(`unknown characteristic ${key}`);
  const config = { multiValued: a.multiValued, description: a.description, required: a.required,
    mutable: a.mutability, returned: a.returned };
  for (const key of ["caseExact", "canonicalValues", "uniqueness", "referenceTypes"]) if (key in a) config[key] = a[key];
  return new SCIMMY.Types.Attribute(a.type, a.name, config, (a.subAttributes ?? []).map(attribute));
}

// The served attributes are RFC 7643's: same names, types, plurality and
// (a subset of) reference types.
function likeRFC(what, attributes, definition, prefix = "") {
  for (const a of attributes) {
    let r;
    try {
      r = definition.attribute(prefix + a.name);
    } catch {
      problem(what, `${prefix}${a.name} is not an attribute of RFC 7643's ${definition.name}`);
      continue;
    }
    if (r.type !== a.type || r.config.multiValued !== a.multiValued)
      problem(what, `${prefix}${a.name} is ${a.type}${a.multiValued ? "[]" : ""} where RFC 7643 has ${r.type}`);
    for (const t of a.referenceTypes ?? [])
      if (!(r.config.referenceTypes || []).includes(t)) problem(what, `${prefix}${a.name} refers to ${t}`);
    likeRFC(what, a.subAttributes ?? [], definition, `${prefix}${a.name}.`);
  }
}

function schema(what, doc) {
  checked.Schema = (checked.Schema ?? 0) + 1;
  attempt(what, () => {
    const definition = new SCIMMY.Types.SchemaDefinition(doc.name, doc.id, doc.description, doc.attributes.map(attribute));
    const described = plain(definition.describe(base + "/Schemas"));
    if (!isDeepStrictEqual(described, doc)) problem(what, `scimmy describes it as ${JSON.stringify(described)}`);
    if (!rfc[doc.id]) return problem(what, `${doc.id} is not a schema of this walk`);
    likeRFC(what, doc.attributes, rfc[doc.id].definition);
    served[doc.id] = { definition, described: doc };
  });
}

const bySchema = {
  [Ids.User]: resource, [Ids.Group]: resource, [Ids.ListResponse]: listResponse,
  [Ids.ServiceProviderConfig]: serviceProviderConfig, [Ids.ResourceType]: resourceType, [Ids.Schema]: schema,
};
function document(what, doc, status) {
  const id = doc?.schemas?.[0];
  if (id === Ids.Error) return errorResponse(what, doc, status);
  if (!bySchema[id]) return problem(what, `no check for schemas ${JSON.stringify(doc?.schemas)}`);
  bySchema[id](what, doc);
}

// One request; the answer's status must be `status`, its document is checked.
async function call(method, path, status, body, authorization = `Bearer ${token}`) {
  const what = `${method} ${path}`;
  const headers = { Authorization: authorization };
  if (body !== undefined) headers["Content-Type"] = "application/scim+json";
  const sent = body === undefined ? undefined : JSON.stringify(body);
  const res = await fetch(base + path, { method, headers, body: sent });
  const url = new URL(base + path);
  await recordResponse(method, url.pathname + url.search, res, "scim-walk.mjs", sent ?? "");
  const text = await res.text();
  if (res.status !== status) problem(what, `status ${res.status} (wanted ${status}): ${text}`);
  if (res.headers.get("content-type") !== "application/scim+json")
    problem(what, `Content-Type ${res.headers.get("content-type")}`);
  if (res.status === 204) {
    if (text !== "") problem(what, "a 204 with a body");
    return undefined;
  }
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    problem(what, `not JSON: ${text}`);
    return undefined;
  }
  document(what, doc, res.status);
  if (res.status === 201 && res.headers.get("location") !== doc.meta?.location)
    problem(what, `Location ${res.headers.get("location")} is not meta.location`);
  return doc;
}

const eq = (attribute, value) => `?filter=${encodeURIComponent(`${attribute} eq "${value}"`)}`;
const patchOp = (...operations) => ({ schemas: ["urn:ietf:params:scim:api:messages:2.0:PatchOp"], Operations: operations });
function expect(what, got, want) {
  if (!isDeepStrictEqual(got, want)) problem(what, `${JSON.stringify(got)}, wanted ${JSON.stringify(want)}`);
}

// A value of the same type as `value` that differs from it.
function another(a, value) {
  if (a.type === "boolean") return !value;
  if (a.type === "complex") {
    const one = (v) => Object.fromEntries((a.subAttributes ?? []).map((s) => [s.name, another(s, v?.[s.name])]));
    return a.multiValued ? [one(value?.[0])] : one(value);
  }
  return `other-${value ?? ""}`.replace(/@/g, ".");
}

async function discovery() {
  await call("GET", "/ServiceProviderConfig", 200);
  const schemas = await call("GET", "/Schemas", 200);
  for (const s of schemas?.Resources ?? []) await call("GET", `/Schemas/${s.id}`, 200);
  await call("GET", "/ResourceTypes", 200);
  await call("GET", "/Schemas/urn:ietf:params:scim:schemas:extension:enterprise:2.0:User", 404);
  await call("GET", "/ServiceProviderConfig", 401, undefined, "Bearer cvp_not-the-token");
}

async function users() {
  expect("lookup before create", (await call("GET", `/Users${eq("userName", "ann@example.com")}`, 200))?.totalResults, 0);
  const ann = await call("POST", "/Users", 201, {
    schemas: [Ids.User, "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User"],
    userName: "Ann@Example.com", externalId: "ext-ann", active: true, name: { givenName: "Ann", familyName: "Lee" },
    emails: [{ primary: true, type: "work", value: "Ann@Example.com" }],
  });
  if (!ann) return {};
  expect("userName kept in lower case", ann.userName, "ann@example.com");
  const namesake = await call("POST", "/Users", 201, { userName: "ann@example.org" });
  expect("displayName is unique", namesake?.displayName !== ann.displayName, true);
  await call("POST", "/Users", 409, { userName: "ANN@example.com" });
  await call("POST", "/Users", 400, { externalId: "no-user-name" });
  await call("GET", `/Users/${ann.id}`, 200);
  expect("filter", (await call("GET", `/Users${eq("userName", "ANN@example.com")}`, 200))?.totalResults, 1);
  await call("GET", "/Users?startIndex=2&count=1", 200);
  await call("GET", `/Users${eq("title", "x")}`, 400);
  await call("GET", "/Users/id_000000000000000000000000", 404);

  // What the schema says is read-only stays as it was when a PUT sends
  // other values.
  const readOnly = served[Ids.User]?.described.attributes.filter((a) => a.mutability === "readOnly") ?? [];
  const put = { schemas: [Ids.User], userName: ann.userName };
  for (const a of readOnly) put[a.name] = another(a, ann[a.name]);
  const after = await call("PUT", `/Users/${ann.id}`, 200, put);
  for (const a of readOnly) expect(`read-only ${a.name}`, after?.[a.name], ann[a.name]);

  const off = await call("PATCH", `/Users/${ann.id}`, 200, patchOp({ op: "Replace", path: "active", value: "False" }));
  expect("deactivated", off?.active, false);
  const renamed = await call("PATCH", `/Users/${ann.id}`, 200,
    patchOp({ op: "replace", value: { active: true, userName: "ann.lee@example.com" } }));
  expect("renamed", [renamed?.userName, renamed?.active], ["ann.lee@example.com", true]);
  return { ann, namesake };
}

async function groups({ ann, namesake }) {
  if (!ann || !namesake) return;
  expect("group lookup", (await call("GET", `/Groups${eq("displayName", "developer")}`, 200))?.totalResults, 0);
  const group = await call("POST", "/Groups", 201, { schemas: [Ids.Group], displayName: "developer", members: [{ value: ann.id }] });
  if (!group) return;
  await call("POST", "/Groups", 409, { displayName: "developer" });
  await call("POST", "/Groups", 400, { members: [] });
  const both = await call("PATCH", `/Groups/${group.id}`, 200,
    patchOp({ op: "Add", path: "members", value: [{ value: namesake.id }] }));
  expect("members", both?.members?.length, 2);
  await call("PATCH", `/Groups/${group.id}`, 200, patchOp({ op: "Remove", path: `members[value eq "${ann.id}"]` }));
  await call("PATCH", `/Groups/${group.id}`, 200, patchOp({ op: "replace", path: "displayName", value: "cindervale-developer" }));
  await call("PATCH", `/Groups/${group.id}`, 400, patchOp({ op: "move", path: "members" }));
  await call("PUT", `/Groups/${group.id}`, 200, { schemas: [Ids.Group], displayName: "developer", members: [{ value: ann.id }] });
  await call("GET", "/Groups", 200);
  await call("GET", `/Groups/${group.id}`, 200);
  await call("DELETE", `/Groups/${group.id}`, 204);
  await call("GET", `/Groups/${group.id}`, 404);
  await call("DELETE", `/Users/${ann.id}`, 204);
  await call("GET", `/Users/${ann.id}`, 404);
}

try {
  await discovery();
  await groups(await users());
} catch (e) {
  problem("walk", e.stack);
}
process.stdout.write(JSON.stringify({ checked, failures }) + "\n");
