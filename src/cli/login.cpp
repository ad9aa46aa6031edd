// Signing a person in from the command line through the organisation's
// provider, signing out, and the single sign-on settings.
//
// login listens on a loopback port, sends the browser to the server's
// start route with that port's callback address and a PKCE challenge, and
// waits for the one-time code that the browser brings back after the
// person confirmed. The verifier never leaves this process: only the
// exchange of the code, by this program, yields the session. So a code is
// taken as the awaited one only when the server exchanges it for this
// verifier; any other request to the port (another local program's, say)
// is turned away and the wait goes on. The start address is handed to the
// browser opener in a file of this user's, never on a command line that
// every user of the machine can read.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "api/paths.h"
#include "api/wire/identity.h"
#include "cli/client.h"
#include "cli/family.h"
#include "cli/flags.h"
#include "common/text.h"
#include "crypto/crypto.h"
#include "http/server.h"
#include "jose/jose.h"
#include "vault/identity/sso.h"

// Runs the sign-in, sign-out and sso commands as a client of the server's HTTP API. For a sign-in,
// cmdLogin runs a small HTTP server on a second thread; its handler puts the code into a CodeSlot,
// where the command's own thread waits. The code and the verifier are then exchanged for a
// session, which saveSession writes to the file that cmdLogout later removes. cmdSSO takes no part
// in this: it turns flags into requests on /v1/sso.
extern char** environ;

namespace cv::cli {
namespace {

namespace bh = boost::beast::http;
// The time the person has to finish signing in before cmdLogin gives up.
constexpr auto kWait = std::chrono::minutes(5);

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void writeErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The session of the one sign-in this program waits for, once a code
// brought to the loopback port has been exchanged for it.
class Arrival {
 public:
  void finish(SavedSession session) {
    {
      std::lock_guard lock(mu_);
      if (session_) return;
      session_ = std::move(session);
    }
    ready_.notify_one();
  }
  bool finished() {
    std::lock_guard lock(mu_);
    return session_.has_value();
  }
  std::optional<SavedSession> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, limit, [&] { return session_.has_value(); });
    return session_;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<SavedSession> session_;
};

// Codes are 43 characters of base64url; anything far from that shape is
// turned away without asking the server.
bool looksLikeCode(std::string_view code) {
  return !code.empty() && code.size() <= 256 &&
         std::all_of(code.begin(), code.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// Returns the decoded value of the first pair whose decoded key matches. For "x=1&code=abc" and
// "code", the first round skips "x=1" and leaves "code=abc", which gives "abc". A key without "="
// has an empty value, and a pair whose key cannot be decoded is skipped.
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

// Searches PATH in order for an executable entry and returns an empty string if there is none or
// PATH is unset. An empty entry before a colon means the current directory, so ":/bin" tries
// "./open" and then "/bin/open".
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

// An HTML page that sends the browser on to the start address, in a new
// folder of this user's alone (0700, the page 0600) under the runtime
// folder or the temporary one, removed with the object. Handing the
// opener this page instead of the address keeps the address (its challenge
// and port) off every command line, which any local user can read.
class ForwardPage {
 public:
  static Result<std::unique_ptr<ForwardPage>> make(const std::string& url) {
    // The first of the candidates where a folder can be made (a runtime
    // folder inherited from another user, after su, cannot).
    std::string dir;
    int err = 0;
    const char* const candidates[] = {std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"), "/tmp"};
    for (const char* base : candidates) {
      if (base == nullptr || *base != '/') continue;
      dir = std::string(base) + "/cindervale-login-XXXXXX";
      if (::mkdtemp(dir.data()) != nullptr) break;
      err = errno;
      dir.clear();
    }
    if (dir.empty()) return fail(osError("create", "a folder for the sign-in page", err));
    std::unique_ptr<ForwardPage> page(new ForwardPage(dir));
    const std::string href = htmlAttribute(url);
    const std::string html = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                             "<meta name=\"referrer\" content=\"no-referrer\">\n"
                             "<meta http-equiv=\"refresh\" content=\"0; url=" + href + "\">\n"
                             "<title>cindervale: sign in</title></head>\n"
                             "<body><p>Continue to <a href=\"" + href + "\">sign in to cindervale</a>.</p></body></html>\n";
    if (auto r = writeSecretFile(page->path(), view(std::string_view(html))); !r) return fail(r.error());
    return page;
  }
  ~ForwardPage() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ForwardPage(const ForwardPage&) = delete;
  ForwardPage& operator=(const ForwardPage&) = delete;
  std::string path() const { return dir_ + "/sign-in.html"; }

 private:
  explicit ForwardPage(std::string dir) : dir_(std::move(dir)) {}
  static std::string htmlAttribute(std::string_view text) {
    std::string out;
    for (const char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
      }
    }
    return out;
  }
  std::string dir_;
};

// Starts "open" or "xdg-open" with the file, without waiting for it.
std::optional<pid_t> openBrowser(const std::string& file) {
  for (const char* opener : {"open", "xdg-open"}) {
    const std::string program = onPath(opener);
    if (program.empty()) continue;
    std::string arg0 = program, arg1 = file;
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

// Whole seconds are enough for display: 1'700'000'000'500'000'000 ns becomes 1'700'000'000 s, then
// local time.
std::string localTime(int64_t unixNanos) {
  const std::time_t t = static_cast<std::time_t>(unixNanos / 1'000'000'000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return buf;
}

// Reads a whole file and strips white space at both ends, such as the newline an editor adds. For
// " abc\n" the first kept index is 1 and the last is 3, so 3 - 1 + 1 = 3 characters remain. A file
// of only white space gives an empty string, not an error.
Result<std::string> readTrimmed(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(osError("open", path, errno));
  SecretText text;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  // The error flag has to be read before fclose, after which the stream may not be used.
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
  // Cutting the path at its last "/" leaves the parent directory, which may not exist before the
  // first sign-in.
  if (auto r = makeDirs(path->substr(0, path->rfind('/'))); !r) return r;
  const std::string tmp = *path + ".tmp";
  // A temporary file left by an interrupted run would make writeSecretFile fail, since it only
  // creates new files. ENOENT is the normal case here.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", tmp, errno));
  std::string text = json::encode(session) + "\n";
  Result<void> written = writeSecretFile(tmp, view(std::string_view(text)));
  wipe(text.data(), text.size());
  if (!written) return written;
  // Both names are in the same directory, so the rename replaces the old file in one step and
  // readers see either the old or the new session.
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(osError("rename", tmp, err));
  }
  return {};
}

// Empty text gives an empty list without going through splitComma.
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

  Arrival arrival;
  std::mutex exchanging;  // one exchange at a time on the client
  auto callback = [&](std::string_view query) -> std::pair<bh::status, std::string_view> {
    constexpr std::string_view turnedAway = "This is not the sign-in that cindervale login is waiting for.\n";
    const std::optional<std::string> code = queryParam(query, "code");
    if (!code || !looksLikeCode(*code)) return {bh::status::bad_request, turnedAway};
    std::lock_guard lock(exchanging);
    if (arrival.finished()) return {bh::status::bad_request, turnedAway};
    Result<vault::Session> session =
        client.json<vault::Session>("POST", "/v1/sso/exchange", wire::ExchangeBody{*code, verifier});
    if (!session) {
      // Not a code of this sign-in (the server refuses those alike), or the
      // server failed; either way the person's own code may still come.
      if (!session.error().is(ErrorKind::Unauthenticated))
        writeErr("cindervale: a sign-in code could not be exchanged: " + session.error().message +
                 "; still waiting\n");
      return {bh::status::bad_request, turnedAway};
    }
    arrival.finish(SavedSession{.addr = {},
                                .token = std::move(session->token),
                                .identity = session->identity,
                                .expiresAt = session->expiresAt});
    return {bh::status::ok, "You are signed in to cindervale. You can close this tab.\n"};
  };
  http::Limits limits;
  limits.headerRead = std::chrono::seconds(5);
  limits.wholeRequest = std::chrono::seconds(10);
  limits.workers = 2;
  limits.ioThreads = 1;  // one browser redirect to answer
  limits.maxConnections = 16;
  limits.shutdownGrace = std::chrono::seconds(2);  // for the answer to the awaited callback
  http::Server server(
      [&callback](const http::Request& req, const http::Connection&) {
        http::Response res{bh::status::not_found, req.version()};
        res.set(bh::field::content_type, "text/plain; charset=utf-8");
        res.body() = "404 page not found\n";
        const std::string_view target = req.target();
        const std::size_t q = target.find('?');
        if (target.substr(0, q) == "/callback") {
          const auto [status, text] = req.method() == bh::verb::get
                                          ? callback(q == std::string_view::npos ? "" : target.substr(q + 1))
                                          : std::pair{bh::status::bad_request, std::string_view("bad request\n")};
          res.result(status);
          res.body() = std::string(text);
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
  Result<std::unique_ptr<ForwardPage>> page = ForwardPage::make(start);
  std::optional<pid_t> opener;
  if (page) {
    opener = openBrowser((*page)->path());
  } else {
    writeErr("cindervale: the browser is not opened: " + page.error().message + "\n");
  }

  std::optional<SavedSession> session = arrival.wait(kWait);
  // The browser's answer goes out, and no exchange still uses the verifier.
  server.shutdown();
  serving.join();
  if (opener) (void)::waitpid(*opener, nullptr, WNOHANG);
  wipe(verifier.data(), verifier.size());
  if (!session) return fail(Error::internal("timed out waiting for the sign-in to finish"));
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

Result<void> ssoSet(const SSOOptions& o, const std::vector<std::string>&) {
  vault::SSOConfig config{o.issuer,      o.clientID,    "", o.publicURL, domainList(o.domains), o.autoProvision,
                          o.defaultRole, o.sessionTTL};
  if (!o.secretFile.empty()) {
    Result<std::string> secret = readTrimmed(o.secretFile);
    if (!secret) return fail(secret.error());
    config.clientSecret = std::move(*secret);
  }
  Result<Client> client = newClient();
  if (!client) {
    wipe(config.clientSecret.data(), config.clientSecret.size());
    return fail(client.error());
  }
  std::string body = json::encode(config);
  wipe(config.clientSecret.data(), config.clientSecret.size());
  Result<void> r = client->call("PUT", "/v1/sso", &body, nullptr);
  wipe(body.data(), body.size());
  if (!r) return r;
  std::string base = o.publicURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  writeOut("single sign-on configured; register this redirect URI with the provider:\n  " + base +
           "/v1/sso/callback\n");
  return {};
}

Result<void> ssoShow(const SSOOptions&, const std::vector<std::string>&) {
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  Result<vault::SSOConfig> shown = client->json<vault::SSOConfig>("GET", "/v1/sso", std::nullopt);
  if (!shown) return fail(shown.error());
  printJSON(*shown);
  return {};
}

Result<void> ssoDisable(const SSOOptions&, const std::vector<std::string>&) {
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return client->call("DELETE", "/v1/sso", nullptr, nullptr);
}

constexpr Subcommand<SSOOptions> kCommands[] = {
    {"sso set", ssoSet},
    {"sso show", ssoShow},
    {"sso disable", ssoDisable},
};

}  // namespace

const Family& ssoCommands() {
  static const Family family(declare, kCommands);
  return family;
}

}  // namespace cv::cli
