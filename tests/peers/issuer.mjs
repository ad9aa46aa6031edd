// A workload-token issuer for the tests: OpenID discovery and a JWK Set on
// loopback HTTPS, with ID tokens minted by jose (RS256, ES256, EdDSA), as a
// CI provider issues them. Its token endpoint answers any code with an ID
// token of the claims set last, for sign-in steps that need no browser.
// Test-only control routes under /control/ mint tokens, set those claims,
// rotate the keys, change how the issuer misbehaves and count the
// discovery and key-set requests.
//
//   ISSUER_CERT=leaf.pem ISSUER_KEY=leaf.key node issuer.mjs
// prints "issuer listening on PORT" on standard error; the test that
// started it ends it.
import fs from "node:fs";
import https from "node:https";
import { SignJWT, exportJWK, generateKeyPair } from "jose";

const algs = ["RS256", "ES256", "EdDSA"];
let generation = 0;
let signers = {}; // alg -> { privateKey, jwk }
let extraKeys = []; // published keys of kinds the vault skips
const stats = { discovery: 0, jwks: 0 };
let mode = "ok"; // ok | redirect | wrong-issuer | query-jwks | down
let delayMs = 0;
let discoveryDelayMs = 0; // on top of delayMs, for discovery alone
let origin = "";
let idTokenClaims = null; // what the token endpoint signs; null: it refuses every code

async function makeKeys() {
  generation += 1;
  const next = {};
  for (const alg of algs) {
    const { publicKey, privateKey } = await generateKeyPair(alg, { extractable: true, crv: "Ed25519" });
    const jwk = await exportJWK(publicKey);
    Object.assign(jwk, { kid: `${alg.toLowerCase()}-${generation}`, alg, use: "sig" });
    next[alg] = { privateKey, jwk };
  }
  const { publicKey: p384 } = await generateKeyPair("ES384", { extractable: true });
  extraKeys = [{ ...(await exportJWK(p384)), kid: `es384-${generation}`, use: "sig" }];
  signers = next;
}

function b64url(text) {
  return Buffer.from(text).toString("base64url");
}

async function mint({ alg = "RS256", claims = {}, kid, header = {} }) {
  if (alg === "none") {
    return `${b64url(JSON.stringify({ alg: "none", ...header }))}.${b64url(JSON.stringify(claims))}.`;
  }
  if (alg === "HS256") {
    const secret = new TextEncoder().encode("a shared secret that no issuer of this vault has");
    return new SignJWT(claims).setProtectedHeader({ alg, ...header }).sign(secret);
  }
  const signer = signers[alg];
  const protectedHeader = { alg, kid: signer.jwk.kid, ...header };
  if (kid === null) delete protectedHeader.kid;
  else if (kid !== undefined) protectedHeader.kid = kid;
  return new SignJWT(claims).setProtectedHeader(protectedHeader).sign(signer.privateKey);
}

function send(res, status, body, headers = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  res.writeHead(status, { "content-type": "application/json", ...headers });
  res.end(text);
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString();
  return text ? JSON.parse(text) : {};
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function handle(req, res) {
  const url = new URL(req.url, origin);
  if (url.pathname === "/.well-known/openid-configuration") {
    stats.discovery += 1;
    if (delayMs + discoveryDelayMs) await sleep(delayMs + discoveryDelayMs);
    if (mode === "down") return send(res, 503, { error: "unavailable" });
    if (mode === "redirect") return send(res, 302, "", { location: `${origin}/elsewhere` });
    const doc = {
      issuer: mode === "wrong-issuer" ? "https://issuer.invalid" : `${origin}/`,
      jwks_uri: mode === "query-jwks" ? `${origin}/jwks?v=1` : `${origin}/jwks`,
      authorization_endpoint: `${origin}/authorize`,
      token_endpoint: `${origin}/token`,
      response_types_supported: ["id_token"],
      id_token_signing_alg_values_supported: algs,
    };
    return send(res, 200, doc);
  }
  if (url.pathname === "/jwks") {
    stats.jwks += 1;
    if (delayMs) await sleep(delayMs);
    const keys = [...algs.map((alg) => signers[alg].jwk), ...extraKeys];
    return send(res, 200, { keys });
  }
  if (req.method === "POST" && url.pathname === "/token") {
    if (!idTokenClaims) return send(res, 400, { error: "invalid_grant" });
    return send(res, 200, { id_token: await mint({ claims: idTokenClaims }), token_type: "Bearer" });
  }
  if (req.method === "POST" && url.pathname === "/control/id-token") {
    idTokenClaims = (await readBody(req)).claims ?? null;
    return send(res, 200, {});
  }
  if (req.method === "POST" && url.pathname === "/control/mint") {
    return send(res, 200, { token: await mint(await readBody(req)) });
  }
  if (req.method === "POST" && url.pathname === "/control/rotate") {
    await makeKeys();
    return send(res, 200, { generation });
  }
  if (req.method === "POST" && url.pathname === "/control/mode") {
    const body = await readBody(req);
    mode = body.mode ?? "ok";
    delayMs = body.delay_ms ?? 0;
    discoveryDelayMs = body.discovery_delay_ms ?? 0;
    return send(res, 200, { mode });
  }
  if (url.pathname === "/control/stats") {
    const answer = { ...stats, generation };
    if (req.method === "POST") Object.assign(stats, { discovery: 0, jwks: 0 });
    return send(res, 200, answer);
  }
  return send(res, 404, { error: "not found" });
}

await makeKeys();
const server = https.createServer(
  { cert: fs.readFileSync(process.env.ISSUER_CERT), key: fs.readFileSync(process.env.ISSUER_KEY) },
  (req, res) => handle(req, res).catch((err) => send(res, 500, { error: String(err) })),
);
server.listen(0, "127.0.0.1", () => {
  origin = `https://127.0.0.1:${server.address().port}`;
  console.error(`issuer listening on ${server.address().port}`);
});
