// A real OpenID provider for the single sign-on tests: oidc-provider on
// loopback HTTPS (a certificate from the test CA), with discovery, a JWK
// Set, the authorization-code flow with PKCE and accounts whose ID tokens
// carry e-mail claims. Its development interactions (a login form taking
// any password, then a consent page) stand in for the organisation's login.
//
//   PROVIDER_CERT=... PROVIDER_KEY=... CLIENT_SECRET=... REDIRECT_URI=... \
//   ACCOUNTS='{"jane":{"email":"jane@example.com","email_verified":true}}' node provider.mjs
// prints "provider listening on PORT" on standard error. An account not in
// ACCOUNTS signs in as <login>@example.com, verified.
import fs from "node:fs";
import https from "node:https";
import Provider from "oidc-provider";

const accounts = JSON.parse(process.env.ACCOUNTS || "{}");
let handler = (req, res) => {
  res.writeHead(503);
  res.end();
};
const server = https.createServer(
  { cert: fs.readFileSync(process.env.PROVIDER_CERT), key: fs.readFileSync(process.env.PROVIDER_KEY) },
  (req, res) => handler(req, res),
);

server.listen(0, "127.0.0.1", () => {
  const issuer = `https://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: "cindervale",
        client_secret: process.env.CLIENT_SECRET,
        redirect_uris: [process.env.REDIRECT_URI],
        token_endpoint_auth_method: "client_secret_post",
        grant_types: ["authorization_code"],
        response_types: ["code"],
      },
    ],
    conformIdTokenClaims: false,
    claims: { openid: ["sub"], email: ["email", "email_verified"] },
    cookies: { keys: ["a cookie key for the test provider only"] },
    pkce: { required: () => true },
    async findAccount(ctx, id) {
      const account = accounts[id] ?? { email: `${id}@example.com`, email_verified: true };
      return { accountId: id, async claims() { return { sub: account.sub ?? id, ...account }; } };
    },
  });
  handler = provider.callback();
  console.error(`provider listening on ${server.address().port}`);
});
