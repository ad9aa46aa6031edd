// Drives Debian's chromium (through playwright-core, no browser download)
// through a single sign-on at the test provider, trusting the test
// certificate by its public key. Prints one JSON line with what it saw.
//
//   node browser.mjs browser START_URL LOGIN      browser sign-in, then GET /v1/whoami
//   node browser.mjs cli START_URL LOGIN          command-line sign-in: confirm, follow to the loopback
//   node browser.mjs capture START_URL LOGIN      as cli, but only record the loopback URL it is sent to
//   node browser.mjs callback-twice START_URL LOGIN  open the provider's callback URL a second time
// Settings: CHROMIUM (default /usr/bin/chromium), SPKI (base64 SHA-256 of the
// certificate's public key), CONFIRM_WITH_FRESH_BROWSER=1 to post the
// confirmation from a browser without the sign-in cookie.
import { chromium } from "playwright-core";

const [mode, startURL, login] = process.argv.slice(2);
const args = [
  "--headless",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  `--ignore-certificate-errors-spki-list=${process.env.SPKI}`,
];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args });
const out = {};
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  // The confirmation's redirect to the program's loopback address; in
  // capture mode nothing listens there, so only the address is kept.
  let loopback = null;
  const keepRedirect = (r) => {
    if (r.url().endsWith("/v1/sso/cli/confirm") && r.status() === 303) loopback = r.headers()["location"];
  };
  let callbackURL = null;
  page.on("request", (req) => {
    if (req.url().includes("/v1/sso/callback")) callbackURL = req.url();
  });

  await page.goto(startURL);
  await page.fill('input[name="login"]', login);
  await page.fill('input[name="password"]', "any password");
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  // Consent: the provider asks once per account and client.
  if (await page.locator('button[type="submit"]:has-text("Continue")').count()) {
    const [response] = await Promise.all([
      page.waitForNavigation({ waitUntil: "load" }),
      page.click('button[type="submit"]:has-text("Continue")'),
    ]);
    out.afterConsentStatus = response ? response.status() : null;
  }
  out.url = page.url();
  out.title = await page.title();
  out.text = (await page.locator("body").innerText()).slice(0, 2000);
  out.callbackURL = callbackURL;

  if (mode === "browser") {
    out.whoami = await page.evaluate(async () => {
      const r = await fetch("/v1/whoami", { headers: { "X-Cindervale-Request": "1" } });
      return { status: r.status, body: await r.text() };
    });
  }
  if (mode === "callback-twice" && callbackURL) {
    const again = await page.goto(callbackURL);
    out.second = { status: again.status(), text: await page.locator("body").innerText() };
  }
  if (mode === "cli" || mode === "capture") {
    out.confirmPage = out.text;
    let confirmPage = page;
    if (process.env.CONFIRM_WITH_FRESH_BROWSER === "1") {
      // The same form, posted from a browser that did not start the sign-in.
      const html = await page.content();
      const other = await browser.newContext();
      confirmPage = await other.newPage();
      await confirmPage.route(/\/v1\/sso\/callback-copy$/, (route) =>
        route.fulfill({ status: 200, contentType: "text/html", body: html }),
      );
      await confirmPage.goto(new URL("/v1/sso/callback-copy", page.url()).toString());
    }
    confirmPage.on("response", (r) => {
      keepRedirect(r);
      if (r.url().endsWith("/v1/sso/cli/confirm")) out.confirmStatus = r.status();
    });
    try {
      await Promise.all([
        confirmPage.waitForNavigation({ waitUntil: "load" }),
        confirmPage.click('button[type="submit"]:has-text("Continue")'),
      ]);
      out.finalURL = confirmPage.url();
      out.finalText = (await confirmPage.locator("body").innerText()).slice(0, 2000);
    } catch (err) {
      if (mode !== "capture") throw err;
    }
    out.loopback = loopback;
  }
} catch (err) {
  out.error = String(err && err.stack ? err.stack : err);
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
