// Signing a person in from the command line through the organisation's
// provider, signing out, and the single sign-on settings.
//
// login listens on a loopback port, sends the browser to the server's
// start route with that port's callback address and a PKCE challenge, and
// waits for the one-time code that the browser brings back after the
// person confirmed. The verifier never leaves this process: only the
// exchange of the code, by this program, yields the session.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "api/paths.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "common/text.h"
#include "crypto/crypto.h"
#include "http/server.h"
#include "jose/jose.h"
#include "vault/sso.h"

extern char** environ;

namespace cv::cli {
namespace {

namespace bh = boost::beast::http;
constexpr auto kWait = std::chrono::minutes(5);

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void writeErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// One code at most; a second one while the first waits is dropped.
class CodeSlot {
 public:
  void offer(std::string code) {
    {
      std::lock_guard lock(mu_);
      if (code_) return;
      code_ = std::move(code);
    }
    ready_.notify_one();
  }
  std::optional<std::string> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, limit, [&] { return code_.has_value(); });
    return code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<std::string> code_;
};

std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = api::unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    return api::unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string onPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Starts "open" or "xdg-open" with the URL, without waiting for it.
std::optional<pid_t> openBrowser(const std::string& url) {
  for (const char* opener : {"open", "xdg-open"}) {
    const std::string program = onPath(opener);
    if (program.empty()) continue;
    std::string arg0 = program, arg1 = url;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) return pid;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string localTime(int64_t unixNanos) {
  const std::time_t t = static_cast<std::time_t>(unixNanos / 1'000'000'000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return buf;
}

Result<std::string> readTrimmed(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(osError("open", path, errno));
  SecretText text;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return fail(osError("read", path, EIO));
  const std::string_view space = " \t\r\n\v\f";
  const std::size_t start = text.find_first_not_of(space);
  if (start == SecretText::npos) return std::string();
  return std::string(text.substr(start, text.find_last_not_of(space) - start + 1));
}

// Writes the saved sign-in through a temporary file renamed over it, so a
// failure leaves the previous one intact.
Result<void> saveSession(const SavedSession& session) {
  Result<std::string> path = sessionPath();
  if (!path) return fail(path.error());
  if (auto r = makeDirs(path->substr(0, path->rfind('/'))); !r) return r;
  const std::string tmp = *path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", tmp, errno));
  std::string text = json::encode(session) + "\n";
  Result<void> written = writeSecretFile(tmp, view(std::string_view(text)));
  wipe(text.data(), text.size());
  if (!written) return written;
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(osError("rename", tmp, err));
  }
  return {};
}

struct Exchange {
  std::string code;
  std::string verifier;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("code", &Exchange::code), json::field("verifier", &Exchange::verifier));
};

std::vector<std::string> domainList(const std::string& text) {
  return text.empty() ? std::vector<std::string>{} : splitComma(text);
}

}  // namespace

Result<void> cmdLogin(std::span<const std::string> args) {
  FlagSet flags("login");
  parseInterleavedOrExit(flags, args);
  Result<Connected> connected = connect();
  if (!connected) return fail(connected.error());
  Client& client = connected->client;

  const Bytes random = crypto::RandomBytes(32);
  std::string verifier = jose::base64urlEncode(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  const std::string challenge = vault::s256(verifier);

  CodeSlot slot;
  http::Limits limits;
  limits.headerRead = std::chrono::seconds(5);
  limits.wholeRequest = std::chrono::seconds(10);
  limits.workers = 2;
  limits.ioThreads = 1;  // one browser redirect to answer
  limits.maxConnections = 16;
  limits.shutdownGrace = std::chrono::milliseconds(0);
  http::Server server(
      [&slot](const http::Request& req, const http::Connection&) {
        http::Response res{bh::status::not_found, req.version()};
        res.set(bh::field::content_type, "text/plain; charset=utf-8");
        res.body() = "404 page not found\n";
        const std::string_view target = req.target();
        const std::size_t q = target.find('?');
        const std::string_view path = target.substr(0, q);
        const std::optional<std::string> code =
            q == std::string_view::npos ? std::nullopt : queryParam(target.substr(q + 1), "code");
        if (req.method() == bh::verb::get && path == "/callback" && code && !code->empty()) {
          res.result(bh::status::ok);
          res.body() = "You are signed in to cindervale. You can close this tab.\n";
          slot.offer(*code);
        }
        res.prepare_payload();
        return res;
      },
      nullptr, limits);
  if (auto r = server.listen("127.0.0.1", 0); !r) return fail(r.error());
  std::thread serving([&server] { (void)server.run(); });
  struct Stop {
    http::Server& server;
    std::thread& thread;
    ~Stop() {
      server.shutdown();
      if (thread.joinable()) thread.join();
    }
  } stop{server, serving};

  const std::string redirect = "http://127.0.0.1:" + std::to_string(server.port()) + "/callback";
  const std::string start =
      client.addr() + "/v1/sso/start?" + queryString({{"cli_challenge", challenge}, {"cli_redirect", redirect}});
  writeErr("Opening your browser to sign in. If it does not open, visit:\n\n  " + start + "\n\n");
  const std::optional<pid_t> opener = openBrowser(start);

  const std::optional<std::string> code = slot.wait(kWait);
  if (opener) (void)::waitpid(*opener, nullptr, WNOHANG);
  if (!code) return fail(Error::internal("timed out waiting for the sign-in to finish"));

  Result<SavedSession> session = client.json<SavedSession>("POST", "/v1/sso/exchange", Exchange{*code, verifier});
  wipe(verifier.data(), verifier.size());
  if (!session) return fail(session.error().wrap("sign-in was not completed"));
  session->addr = client.addr();
  Result<void> saved = saveSession(*session);
  wipe(session->token.data(), session->token.size());
  if (!saved) return saved;
  writeOut("signed in as " + printable(session->identity) + " until " + localTime(session->expiresAt) + "\n");
  return {};
}

Result<void> cmdLogout(std::span<const std::string> args) {
  FlagSet flags("logout");
  parseInterleavedOrExit(flags, args);
  Result<SavedSession> saved = readSession();
  if (!saved) {
    writeOut("not logged in\n");
    return {};
  }
  Result<Connected> connected = connect();
  if (connected && connected->client.addr() == saved->addr) {
    connected->client.setToken(saved->token);
    (void)connected->client.call("DELETE", "/v1/auth/session", nullptr, nullptr);
  }
  wipe(saved->token.data(), saved->token.size());
  Result<std::string> path = sessionPath();
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0) return fail(osError("remove", *path, errno));
  writeOut("logged out\n");
  return {};
}

namespace {

struct SSOOptions {
  std::string issuer, clientID, secretFile, publicURL, domains, defaultRole, sessionTTL;
  bool autoProvision = false;
};

void declare(FlagSet& flags, SSOOptions& o) {
  FlagSet& set = flags.only({"sso set"});
  set.text("issuer", &o.issuer, "", "the provider's issuer URL");
  set.text("client-id", &o.clientID, "", "client id registered with the provider");
  set.text("client-secret-file", &o.secretFile, "", "file holding the client secret; omit to keep the stored one");
  set.text("public-url", &o.publicURL, "", "the https address people reach this server at");
  set.text("domain", &o.domains, "", "comma-separated email domains allowed to sign in");
  set.boolean("auto-provision", &o.autoProvision, false, "create an identity for a new person with an allowed email");
  set.text("default-role", &o.defaultRole, "", "role given to auto-provisioned people");
  set.text("session-ttl", &o.sessionTTL, "", "session lifetime, default 8h");
}

}  // namespace

void ssoFlags(FlagSet& flags) { describeWith<SSOOptions>(flags, declare); }

Result<void> cmdSSO(std::string_view sub, std::span<const std::string> args) {
  const std::string cmd = "sso " + std::string(sub);
  if (sub != "set" && sub != "show" && sub != "disable")
    return fail(Error::internal("unknown command " + quoteGo(cmd) + "; see cindervale help"));
  FlagSet flags(cmd);
  SSOOptions o;
  declare(flags, o);
  parseInterleavedOrExit(flags, args);
  const std::string& publicURL = o.publicURL;

  vault::SSOConfig config{o.issuer,       o.clientID,      "", publicURL, domainList(o.domains), o.autoProvision,
                          o.defaultRole, o.sessionTTL};
  if (sub == "set" && !o.secretFile.empty()) {
    Result<std::string> secret = readTrimmed(o.secretFile);
    if (!secret) return fail(secret.error());
    config.clientSecret = std::move(*secret);
  }
  Result<Client> connected = newClient();
  if (!connected) return fail(connected.error());
  Client& client = *connected;

  if (sub == "show") {
    Result<vault::SSOConfig> shown = client.json<vault::SSOConfig>("GET", "/v1/sso", std::nullopt);
    if (!shown) return fail(shown.error());
    printJSON(*shown);
    return {};
  }
  if (sub == "disable") return client.call("DELETE", "/v1/sso", nullptr, nullptr);
  if (sub == "set") {
    std::string body = json::encode(config);
    wipe(config.clientSecret.data(), config.clientSecret.size());
    Result<void> r = client.call("PUT", "/v1/sso", &body, nullptr);
    wipe(body.data(), body.size());
    if (!r) return r;
    std::string base = publicURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    writeOut("single sign-on configured; register this redirect URI with the provider:\n  " + base +
             "/v1/sso/callback\n");
    return {};
  }
  return fail(Error::internal("unknown command " + quoteGo(cmd) + "; see cindervale help"));
}

}  // namespace cv::cli
