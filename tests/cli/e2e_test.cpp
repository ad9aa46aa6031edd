// The real executable: the command table, init, server over plain HTTP and
// TLS, signals, unseal-key.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "cli/cli.h"
#include "cli/help.h"
#include "cli/process.h"
#include "db/database.h"
#include "db/pg_scratch.h"
#include "tls/tls.h"
#include "vault/vault.h"

namespace cv::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

const std::string kExe = CINDERVALE_EXE;
// The hybrid group is registered before any SSL_CTX of this process exists
// (and after every static object is ready).
struct RegisterGroup : ::testing::Environment {
  void SetUp() override { tls::registerHybridGroup(); }
};
// Evaluated while static objects are set up, which registers the environment before the test run
// begins. GoogleTest owns the object and calls its SetUp ahead of the first test. The pointer is
// kept so that the TLS test can check that the registration took place.
const auto* const kRegisterGroup = ::testing::AddGlobalTestEnvironment(new RegisterGroup);

// ------------------------------------------------------------ helpers

class TempDir {
 public:
  // The random number keeps test processes that run side by side out of each other's folders.
  TempDir() : path_(fs::temp_directory_path() / ("cv-e2e-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Gives a path and creates nothing; callers use it for files that must not exist yet as well.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as "", so callers notice it only through the checks they make
// on the text. Reading to the end of the stream, not by file size, also works for files under
// /proc, which report a size of 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives 0 when the file is missing, which no caller expects, so a missing file fails the
// comparison. The mask keeps the setuid, setgid and sticky bits, so one of those would fail it
// too.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Settings that must not leak in from the environment of the test run.
EnvChanges cleanEnv(EnvChanges extra = {}) {
  // Four names are removed here; a test that depends on a client variable sets or removes it
  // itself. `extra` goes last and can bring any of the four back, as the Postgres test does with
  // CINDERVALE_DB.
  EnvChanges env = {{"CINDERVALE_DB", std::nullopt},
                    {"CINDERVALE_UNSEAL_KEY", std::nullopt},
                    {"CINDERVALE_UNSEAL_KEY_COMMAND", std::nullopt},
                    {"CINDERVALE_DEBUG_TLS", std::nullopt}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// For commands that end by themselves, including servers that refuse to start. A server that is
// meant to stay up is run as a Child, which can be signalled and waited for.
Outcome cindervale(const std::vector<std::string>& args, EnvChanges env = {}) {
  return runProgram(kExe, args, cleanEnv(std::move(env)));
}

// A throwaway self-signed ECDSA P-256 certificate for 127.0.0.1 and localhost.
void makeCertificate(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3, the first version that may
  // carry extensions such as the one added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer and subject are the same name and the key signs its own certificate, so one file serves
  // both as the server's certificate and as the authority that clientContext loads.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Adds a copy of the extension at the end of the list, which is why the original is freed right
  // after.
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes after all other fields are set, because the signature covers them; a change made
  // later would invalidate it.
  X509_sign(cert, key, EVP_sha256());
  FILE* c = fopen(certPath.c_str(), "w");
  PEM_write_X509(c, cert);
  fclose(c);
  FILE* k = fopen(keyPath.c_str(), "w");
  // No cipher and no passphrase: the key is written unencrypted, so the server can load it without
  // asking.
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// ------------------------------------------------------------ HTTP client

struct Answer {
  // Stays 0 unless a whole response was read, so 0 means that no HTTP answer came.
  unsigned status = 0;
  std::string body;
  std::string error;  // a transport or TLS failure
};

enum class ClientKind { hybrid, classicalOnly, tls12 };

// A client context trusting `caFile`, with the hybrid rules or one of the
// clients the server must refuse unless told otherwise.
std::unique_ptr<asio::ssl::context> clientContext(ClientKind kind, const std::string& caFile) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  switch (kind) {
    case ClientKind::hybrid: {
      // Made on the live context, so the hybrid group must already be registered; the global
      // environment above sees to that.
      auto ok = tls::configureClient(native, false);
      EXPECT_TRUE(ok) << ok.error().message;
      break;
    }
    case ClientKind::classicalOnly:
      // TLS 1.3 is forced so that a refusal comes from the group alone and not from the protocol
      // version.
      SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
      SSL_CTX_set1_groups_list(native, "X25519");
      break;
    // Capping the version at 1.2 leaves nothing in common with a server that speaks TLS 1.3 alone.
    case ClientKind::tls12: SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION); break;
  }
  // Throws when the file cannot be loaded, which ends the test at this point and not at a puzzling
  // handshake later.
  ctx->load_verify_file(caFile);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// The defaults mean plain HTTP to the IPv4 loopback address; the port must be set by the caller.
// The context is borrowed and must outlive the request.
struct Target {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  asio::ssl::context* tls = nullptr;
};

// Makes one connection for one request and then drops it. Failures to resolve, connect, shake
// hands, write or read are caught and returned in error with status 0, so callers can test for a
// refusal without handling exceptions. An HTTP error status is not a failure in this sense: it
// arrives in status with its body.
Answer request(const Target& t, bhttp::verb method, const std::string& path, const std::string& body = "",
               const std::string& bearer = "") {
  Answer answer;
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(t.host, std::to_string(t.port));
    // 11 stands for HTTP/1.1.
    bhttp::request<bhttp::string_body> req{method, path, 11};
    // An IPv6 address needs brackets in the Host header, or its colons would run into the port:
    // "::1" with port 8200 becomes "[::1]:8200".
    req.set(bhttp::field::host, (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" +
                                    std::to_string(t.port));
    if (!bearer.empty()) req.set(bhttp::field::authorization, "Bearer " + bearer);
    if (!body.empty()) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body;
    }
    // Sets the length header from the body, so it must come after the body is filled in.
    req.prepare_payload();
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    if (!t.tls) {
      asio::ip::tcp::socket socket(io);
      asio::connect(socket, endpoints);
      bhttp::write(socket, req);
      bhttp::read(socket, buffer, res);
    } else {
      asio::ssl::stream<asio::ip::tcp::socket> stream(io, *t.tls);
      asio::connect(stream.next_layer(), endpoints);
      // A server that refuses the client's version or groups makes this throw, and the reason ends
      // up in error.
      stream.handshake(asio::ssl::stream_base::client);
      bhttp::write(stream, req);
      bhttp::read(stream, buffer, res);
    }
    // Copied after the read has succeeded, so a connection that breaks halfway leaves status at 0.
    answer.status = res.result_int();
    answer.body = res.body();
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  return answer;
}

// Gives "" for text that is not JSON, for anything but an object, and for a key that is absent or
// not a string. The order of the conditions matters: each one makes the next access valid. Used on
// server answers and on the credential file alike.
std::string jsonText(const std::string& body, const char* key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains(key) || !v.as_object().at(key).is_string()) return "";
  return std::string(v.as_object().at(key).as_string());
}

// Health, login with the init credential and whoami with its token.
void expectServes(const Target& t, const std::string& credFile) {
  // A fatal failure in here returns from this function but not from the test that called it, so a
  // caller still goes on to stop its server.
  const Answer health = request(t, bhttp::verb::get, "/v1/health");
  // Checked first, so that a broken connection shows its reason and not merely status 0.
  ASSERT_EQ(health.error, "");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "{\"ok\":true}\n");

  const std::string cred = readFile(credFile);
  // The two values are pasted in without escaping. That works because their formats, checked in
  // expectKeyAndCredential, allow letters, digits, "_" and "-" and nothing that JSON would need
  // escaped.
  const std::string login = "{\"client_id\":\"" + jsonText(cred, "client_id") + "\",\"client_secret\":\"" +
                            jsonText(cred, "client_secret") + "\"}";
  const Answer session = request(t, bhttp::verb::post, "/v1/auth/login", login);
  ASSERT_EQ(session.status, 200u) << session.error << session.body;
  const std::string token = jsonText(session.body, "token");
  EXPECT_TRUE(token.starts_with("cvt_")) << session.body;

  // The token from the login goes back as the bearer, which ties the steps together: the answer
  // must name the identity that init created.
  const Answer who = request(t, bhttp::verb::get, "/v1/whoami", "", token);
  EXPECT_EQ(who.status, 200u);
  EXPECT_EQ(jsonText(who.body, "identity"), "admin");
  EXPECT_EQ(jsonText(who.body, "kind"), "user");
}

// ------------------------------------------------------------ the command table

TEST(Commands, TableHelpAndVersion) {
  // Taken from the linked library, so the test follows the help text when it changes and checks
  // where it is printed and with which status.
  const std::string help(cli::helpText());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Both streams are compared in full. Help that was asked for goes to standard output with status
  // 0, while a call without words gets the same text on standard error with status 2. Unknown
  // words are quoted with control characters escaped: a line feed and byte 1 come back as \n and
  // \x01, so a word cannot break up the message.
  const Case cases[] = {
      {{}, 2, "", help},
      {{"help"}, 0, help, ""},
      {{"--help", "extra"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"version"}, 0, "cindervale v0.1.0\n", ""},
      {{"--version"}, 0, "cindervale v0.1.0\n", ""},
      {{"-version"}, 1, "", "cindervale: unknown command \"-version\"; see cindervale help\n"},
      {{"-help"}, 1, "", "cindervale: unknown command \"-help\"; see cindervale help\n"},
      {{"Init"}, 1, "", "cindervale: unknown command \"Init\"; see cindervale help\n"},
      {{"frob\n\x01"}, 1, "", "cindervale: unknown command \"frob\\n\\x01\"; see cindervale help\n"},
      {{"project"}, 1, "", "cindervale: project needs a subcommand; see cindervale help\n"},
      {{"sync"}, 1, "", "cindervale: sync needs a subcommand; see cindervale help\n"},
      {{"sso"}, 1, "", "cindervale: sso needs a subcommand; see cindervale help\n"},
      {{"scim"}, 1, "", "cindervale: usage: cindervale scim token | cindervale scim disable\n"},
      {{"scim", "token", "extra"}, 1, "", "cindervale: usage: cindervale scim token | cindervale scim disable\n"},
      {{"scim", "rotate"}, 1, "", "cindervale: usage: cindervale scim token | cindervale scim disable\n"},
      {{"change", "bogus"}, 1, "", "cindervale: unknown command \"change bogus\"; see cindervale help\n"},
      // An unknown subcommand is refused before its flags are read.
      {{"identity", "bogus", "-h"}, 1, "", "cindervale: unknown command \"identity bogus\"; see cindervale help\n"},
      {{"rotation", "spin", "--x"}, 1, "", "cindervale: unknown command \"rotation spin\"; see cindervale help\n"},
      // The words of a command are arguments of their own.
      {{"project create", "p"}, 1, "", "cindervale: unknown command \"project create\"; see cindervale help\n"},
      // Words whose commands come later name the command they reached.
      // The lease words reach their own commands: taking a lease, list, revoke.
      {{"lease", "mydb", "--ttl", "30m"}, 1, "", "cindervale: lease needs -p PROJECT and -e ENV\n"},
      {{"lease", "list"}, 1, "", "cindervale: lease list needs -p PROJECT and -e ENV\n"},
      {{"lease", "revoke"}, 1, "", "cindervale: lease revoke needs exactly one argument: the lease id\n"},
      // sso reaches its command, which signs in first (none is configured here).
      {{"sso", "show"}, 1, "", "cindervale: not logged in: run \"cindervale login\", or set CINDERVALE_CRED_FILE, or "
                               "CINDERVALE_IDENTITY for OIDC login\n"},
  };
  for (const auto& c : cases) {
    // The brackets show where one argument ends: [project create][p] is a different call from
    // [project][create][p].
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const Outcome o = cindervale(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// The options a help lists, as they are written first on their lines.
std::vector<std::string> listedOptions(const std::string& help) {
  std::vector<std::string> out;
  std::istringstream in(help);
  // Takes the text from column 2 up to the first comma or blank: "  --dir string" gives "--dir",
  // and "  -p, --project" gives "-p". Further spellings on the line are left out.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("  -")) out.push_back(line.substr(2, line.find_first_of(", ", 2) - 2));
  // Sorted by byte value, where "-" comes before letters, so "--format" stands before "-e". The
  // lists expected in the tests must be written in that order.
  std::sort(out.begin(), out.end());
  return out;
}

// Every command and subcommand of the help, and every word that takes a
// subcommand, answers -h and --help with its own usage and does nothing
// else: no request (the server address is a listener that counts), no file
// written or removed (the saved sign-in stays, the working folder stays
// empty), even for login and logout.
TEST(Commands, EveryCommandAnswersHelpAndDoesNothingElse) {
  TempDir tmp;
  fs::create_directories(tmp.file("work"));
  fs::create_directories(tmp.file("config/cindervale"));
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is then read back for the address.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Without this the accept at the end would wait forever in the case that should pass, when
  // nobody has connected.
  listener.non_blocking(true);
  const std::string addr = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  // A complete sign-in that expires far in the future. A login, logout or request that really ran
  // would have something to use, replace or delete.
  const std::string session = "{\"addr\":\"" + addr + "\",\"token\":\"cvt_x\",\"identity\":\"me\","
                              "\"expires_at\":\"2999-01-01T00:00:00Z\"}\n";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // first command runs.
  std::ofstream(tmp.file("config/cindervale/session.json")) << session;
  // The other ways of signing in are removed, which leaves the saved session as the sign-in a
  // command would find.
  const EnvChanges env = {{"CINDERVALE_ADDR", addr},          {"XDG_CONFIG_HOME", tmp.file("config")},
                          {"CINDERVALE_CRED_FILE", std::nullopt}, {"CINDERVALE_CLIENT_ID", std::nullopt},
                          {"CINDERVALE_IDENTITY", std::nullopt},  {"PATH", "/usr/bin:/bin"}};

  // Starts from the listed commands and adds the first word of each two-word one: "project create"
  // adds "project". A word that is already in the list is not added twice.
  std::vector<std::string> commands = cli::helpCommands();
  for (const std::string& command : cli::helpCommands())
    if (const auto blank = command.find(' '); blank != std::string::npos) {
      const std::string word = command.substr(0, blank);
      if (std::find(commands.begin(), commands.end(), word) == commands.end()) commands.push_back(word);
    }
  for (const std::string& command : commands) {
    for (const char* ask : {"-h", "--help"}) {
      SCOPED_TRACE(command + " " + ask);
      // The shell receives the working folder as $0 and the executable with its words as $@. It
      // changes folder first, so a file written under a relative name would land in work, where
      // the emptiness check finds it.
      std::vector<std::string> args = {"-c", "cd \"$0\" && exec \"$@\"", tmp.file("work"), kExe};
      // Splits the command at its blanks, so "trust add" becomes two arguments. For the last word
      // blank is npos, and the oversized count simply takes the rest of the string.
      for (std::size_t start = 0;;) {
        const std::size_t blank = command.find(' ', start);
        args.push_back(command.substr(start, blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
      }
      args.push_back(ask);
      const Outcome o = runProgram("/bin/sh", args, cleanEnv(env), 10s);
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.err, "");
      // The blank or line feed after the name makes sure that the usage is this command's own and
      // not that of one whose name merely begins the same way.
      EXPECT_TRUE(o.out.starts_with("usage: cindervale " + command + " ") ||
                  o.out.starts_with("usage: cindervale " + command + "\n"))
          << o.out;
      EXPECT_TRUE(fs::is_empty(tmp.file("work")));
      // Compared byte for byte after each run, so a session file that was rewritten or removed is
      // noticed at the command that did it.
      EXPECT_EQ(readFile(tmp.file("config/cindervale/session.json")), session);
    }
  }
  boost::system::error_code ec;
  asio::ip::tcp::socket accepted(io);
  // A connection made by a command that has since ended would still wait in the listener's queue,
  // so one accept after all runs is enough. would_block means that the queue is empty.
  listener.accept(accepted, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a command sent a request";
}

// Every spelling of every option a help lists: "-p" and "--project".
std::vector<std::string> listedSpellings(const std::string& help) {
  std::vector<std::string> out;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    // Option lines are indented by exactly two blanks; their descriptions are indented further and
    // do not match.
    if (!line.starts_with("  -")) continue;
    std::istringstream words(line);
    // Reads words as long as they start with "-": "  -p, --project string" gives "-p" without its
    // comma, then "--project", and stops at "string".
    for (std::string w; words >> w && w.starts_with("-");) {
      if (w.ends_with(',')) w.pop_back();
      out.push_back(w);
    }
  }
  // Same order as the sort in the shell pipeline below, which runs in the C locale.
  std::sort(out.begin(), out.end());
  return out;
}

// The shell completion offers for each command exactly the options its
// help lists (the server's among them).
TEST(Commands, CompletionOffersEachCommandsOptions) {
  TempDir tmp;
  // The script is taken from the executable itself and saved to a file, so that bash can source
  // what a user would get.
  const Outcome script = cindervale({"help", "--bash-completion"});
  ASSERT_EQ(script.status, 0);
  std::ofstream(tmp.file("completion")) << script.out;
  for (const std::string& command : cli::helpCommands()) {
    SCOPED_TRACE(command);
    // "_" fills $0 and the script's path is $1, which shift removes. The rest becomes COMP_WORDS,
    // and COMP_CWORD points at its last word. For "project create" the words are cindervale,
    // project, create and "-": four arguments, so COMP_CWORD is 3.
    std::vector<std::string> args = {
        "-c", "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); _cindervale; "
              "printf '%s\\n' \"${COMPREPLY[@]}\" | sort", "_", tmp.file("completion"), "cindervale"};
    std::vector<std::string> helpArgs;
    for (std::size_t start = 0;;) {
      const std::size_t blank = command.find(' ', start);
      helpArgs.push_back(command.substr(start, blank - start));
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
    args.insert(args.end(), helpArgs.begin(), helpArgs.end());
    // The unfinished word under the cursor: a lone dash asks for all options.
    args.push_back("-");
    // The C locale makes sort compare bytes, as std::sort does; another locale might ignore the
    // dashes and order the names differently.
    const Outcome offered = runProgram("/bin/bash", args, {{"LC_ALL", "C"}});
    helpArgs.push_back("--help");
    std::vector<std::string> want = listedSpellings(cindervale(helpArgs).out);
    std::string wanted;
    for (const auto& w : want) wanted += w + "\n";
    // For a command without options COMPREPLY is empty, and printf with an empty argument still
    // prints one line feed. That is why "\n" is expected and not "".
    EXPECT_EQ(offered.out, want.empty() ? "\n" : wanted) << offered.err;
  }
}

// The help of a command lists its own options and none of its family's.
TEST(Commands, HelpListsOnlyTheCommandsOwnOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> options;
  };
  // Each option appears under its first spelling, because listedOptions stops at the comma: "-p"
  // covers "--project" as well. "sso show" lists none at all.
  const Case cases[] = {
      {{"identity", "create"}, {"--format", "--kind"}},
      {{"project", "create"}, {"--envs", "--format"}},
      {{"bind"}, {"--format", "--ttl"}},
      {{"trust", "add"}, {"--audience", "--claim", "--issuer", "--token-ttl"}},
      {{"credential", "create"}, {"--cidr", "--format", "--lifetime", "--out", "--token-ttl"}},
      {{"rotation", "list"}, {"--format", "-e", "-p"}},
      {{"sync", "run"}, {"--format"}},
      {{"set"}, {"--format", "--path", "-e", "-p"}},
      {{"sso", "show"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--help");
    const Outcome o = cindervale(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(listedOptions(o.out), c.options) << o.out;
  }
  // An option that means nothing to a command (another family member's, or
  // an environment where none applies) is refused, never ignored.
  const std::vector<std::string> refused[] = {
      {"whoami", "--claim", "x=y"}, {"rotation", "run", "rot_x", "-e", "prod"},
      {"project", "list", "-e", "dev"}, {"lease", "revoke", "lease_x", "--env=dev"},
      {"change", "show", "chg_x", "--status", "open"},
  };
  for (const auto& args : refused) {
    // The address is a port where no server is expected. Status 2 is the one for usage errors, so
    // it shows that the option was refused while reading the arguments and not by a request that
    // failed, which would end with 1.
    const Outcome o = cindervale(args, {{"CINDERVALE_ADDR", "http://127.0.0.1:1"}});
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(args);
    // The message writes the option with a single dash, whichever way it was typed; the init test
    // shows "--force" reported as "-force".
    EXPECT_TRUE(o.err.starts_with("flag provided but not defined: -")) << o.err;
  }
}

// ------------------------------------------------------------ init

std::string initReport(const std::string& dir, bool postgres) {
  // `dir` must be spelled as it was passed to --dir, since the report repeats it and is compared
  // as a whole. The two kinds of vault differ in a single line, the one about the data.
  return "Vault created in " + dir + "\n\n" +
         (postgres ? "  (database)   the encrypted data is in the Postgres database named by CINDERVALE_DB\n"
                   : "  vault.db     the encrypted database\n") +
         "  unseal.key   opens the database; the server needs it at start. Keep an offline copy:\n"
         "               without an unseal key the data cannot be recovered by anyone.\n"
         "  admin.cred   the first administrator's credential. Use it to create your own\n"
         "               identities, then revoke it.\n"
         "\n"
         "Neither secret was printed. Both files are readable only by you.\n";
}

// The two files init writes, in their exact formats.
void expectKeyAndCredential(const std::string& dir, const Outcome& init) {
  const std::string key = readFile(dir + "/unseal.key");
  // regex_match must cover the whole text, so a missing line feed or anything after it fails.
  EXPECT_TRUE(std::regex_match(key, std::regex("cindervale-unseal-v1:[A-Za-z0-9_-]+\n"))) << key;
  const std::string cred = readFile(dir + "/admin.cred");
  EXPECT_TRUE(std::regex_match(
      cred, std::regex("\\{\n  \"client_id\": \"cred_[0-9a-f]{24}\",\n  \"client_secret\": \"cvs_[A-Za-z0-9_-]{43}\"\n\\}\n")))
      << cred;
  // Exactly 0600: neither the group nor others may read the files, as the report promises.
  for (const char* name : {"unseal.key", "admin.cred"}) EXPECT_EQ(modeOf(dir + "/" + name), 0600u) << name;
  // Neither secret is printed.
  EXPECT_EQ(init.out.find(key.substr(21, 20)), std::string::npos);
  // If the secret could not be read from the file, jsonText would give "". Searching for that
  // finds position 0, so the check fails and does not pass by accident.
  EXPECT_EQ(init.out.find(jsonText(cred, "client_secret")), std::string::npos);
}

TEST(Init, WritesTheFilesAndTheReport) {
  TempDir tmp;
  // None of the three folders exists yet, so init has to create the whole chain, and the modes of
  // all three are checked below.
  const std::string dir = tmp.file("a/b/vault");
  const Outcome o = cindervale({"init", "--dir", dir});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, initReport(dir, false));
  EXPECT_EQ(o.err, "");
  expectKeyAndCredential(dir, o);
  EXPECT_EQ(modeOf(dir + "/vault.db"), 0600u);
  for (const char* d : {"a", "a/b", "a/b/vault"}) EXPECT_EQ(modeOf(tmp.file(d)), 0700u) << d;

  // The key opens the vault it was made for.
  auto v = vault::Vault::Open(dir + "/vault.db", readFile(dir + "/unseal.key"));
  // Opens the vault inside this process with the text of the key file as written, line feed
  // included.
  ASSERT_TRUE(v) << v.error().message;

  // The same flag in its other form, one dash and "=". The run must stop at the vault of the first
  // one, which is still there.
  const Outcome again = cindervale({"init", "-dir=" + dir});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "cindervale: vault.db already exists in " + dir + "\n");
}

TEST(Init, StopsAtAnyExistingEntryBeforeCreatingAVault) {
  for (const char* existing : {"vault.db", "unseal.key", "admin.cred"}) {
    SCOPED_TRACE(existing);
    TempDir tmp;
    const std::string dir = tmp.file("v");
    fs::create_directories(dir);
    // A folder in place of a file shows that the check looks at the name and not at the kind of
    // entry.
    fs::create_directory(dir + "/" + existing);  // any kind of entry counts
    const Outcome o = cindervale({"init", "--dir", dir});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "cindervale: " + std::string(existing) + " already exists in " + dir + "\n");
    // Counts what is left in the folder: the one entry made above. With admin.cred in the way this
    // shows that the names are checked before anything is written, since otherwise a vault and a
    // key would be left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

TEST(Init, FlagsAndTheMissingDirectory) {
  // The first word that is not a flag ends the reading of flags, so "--dir x" after it is not seen
  // and the command reports --dir as missing.
  const Outcome none = cindervale({"init", "ignored", "--dir", "x"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "cindervale: init needs --dir\n");

  const Outcome unknown = cindervale({"init", "--force"});
  EXPECT_EQ(unknown.status, 2);
  // A wrong flag puts its message and a short usage on standard error with status 2. Help that was
  // asked for, below, goes to standard output with status 0 and leaves standard error empty.
  EXPECT_EQ(unknown.err, "flag provided but not defined: -force\nusage: cindervale init --dir DIR\n"
                         "\"cindervale init -h\" lists its options\n");
  const Outcome help = cindervale({"init", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "usage: cindervale init --dir DIR\noptions:\n  --dir string\n        directory to create the vault in\n");
  EXPECT_EQ(help.err, "");
}

TEST(Init, IntoPostgresThenServe) {
  CV_REQUIRE_POSTGRES(server);
  ScratchSchema schema(server);
  ASSERT_FALSE(schema.dsn().empty());
  TempDir tmp;
  const std::string dir = tmp.file("pg");
  // The variable decides where the data goes, while --dir still says where the key and the
  // credential are written.
  const Outcome o = cindervale({"init", "--dir", dir}, {{"CINDERVALE_DB", schema.dsn()}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, initReport(dir, true));
  expectKeyAndCredential(dir, o);
  EXPECT_FALSE(fs::exists(dir + "/vault.db"));

  // "db" defaults to CINDERVALE_DB, whose value never reaches the listing.
  const Outcome help = cindervale({"server", "-h"}, {{"CINDERVALE_DB", schema.dsn()}});
  EXPECT_NE(help.out.find("(default $CINDERVALE_DB)"), std::string::npos) << help.out;
  // A connection string can hold a password, so the help names the variable and does not show its
  // value.
  EXPECT_EQ(help.out.find(schema.dsn()), std::string::npos);

  const uint16_t port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // No --db is given: the server must find the database through the variable, just as init did.
  Child srv(kExe, {"server", "--unseal-key-file", dir + "/unseal.key", "--listen", listen},
            cleanEnv({{"CINDERVALE_DB", schema.dsn()}}));
  ASSERT_TRUE(srv.waitForLine("cindervale: listening on http://" + listen));
  // The login uses the credential init wrote, so it succeeds only if the server reads the same
  // data that init stored.
  expectServes({.port = port}, dir + "/admin.cred");
  srv.signal(SIGTERM);
  EXPECT_EQ(srv.wait(), 0);
}

// ------------------------------------------------------------ server

class Server : public ::testing::Test {
 protected:
  // Each test gets a vault of its own, because GoogleTest builds a new fixture object per test. A
  // fatal failure in SetUp keeps the test body from running without a vault.
  void SetUp() override {
    const Outcome o = cindervale({"init", "--dir", dir()});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  std::string dir() const { return tmp.file("vault"); }
  std::string db() const { return dir() + "/vault.db"; }
  std::string key() const { return dir() + "/unseal.key"; }
  std::string cred() const { return dir() + "/admin.cred"; }

  TempDir tmp;
};

TEST_F(Server, ServesPlainHTTPOnLoopbackAndStopsOnSignals) {
  struct Case {
    std::string host;   // as written in --listen
    std::string dial;   // where the client connects
    int signal;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", SIGTERM},
      {"localhost", "127.0.0.1", SIGINT},
      {"[::1]", "::1", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const uint16_t port = freePort();
    const std::string listen = c.host + ":" + std::to_string(port);
    Child srv(kExe, {"server", "--db", db(), "--unseal-key-file", key(), "--listen", listen}, cleanEnv());
    // Connecting before this line appears could be refused, because the port is not open until
    // then.
    ASSERT_TRUE(srv.waitForLine("cindervale: listening on http://" + listen));
    expectServes({.host = c.dial, .port = port}, cred());
    srv.signal(c.signal);
    EXPECT_EQ(srv.wait(), 0);
    // The listening line must be the whole log: neither the requests nor the signal may add to it.
    EXPECT_EQ(srv.lines(), std::vector<std::string>{"cindervale: listening on http://" + listen});
  }
}

TEST_F(Server, RefusesPlainHTTPBeyondLoopback) {
  const std::string refusal =
      "cindervale: refusing to serve plain HTTP beyond loopback: pass --tls-cert and --tls-key, or --insecure-http "
      "if a proxy terminates TLS\n";
  const std::string port = std::to_string(freePort());
  for (const std::string& listen : std::vector<std::string>{"0.0.0.0:" + port, ":" + port, "127.0.0.1", "example.com:" + port,
                                   "[::ffff:10.0.0.1]:" + port}) {
    SCOPED_TRACE(listen);
    const Outcome o = cindervale({"server", "--db", db(), "--unseal-key-file", key(), "--listen", listen});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, refusal);
  }
  // Behind a proxy that terminates TLS, every interface.
  Child srv(kExe, {"server", "--db", db(), "--unseal-key-file", key(), "--listen", "0.0.0.0:" + port, "--insecure-http"},
            cleanEnv());
  ASSERT_TRUE(srv.waitForLine("cindervale: listening on http://0.0.0.0:" + port));
  EXPECT_EQ(request({.port = static_cast<uint16_t>(std::stoi(port))}, bhttp::verb::get, "/v1/health").status, 200u);
  srv.signal(SIGTERM);
  EXPECT_EQ(srv.wait(), 0);
}

TEST_F(Server, SettingErrors) {
  // A second vault supplies a key that is well formed but belongs elsewhere, which must give a
  // different message from a missing file.
  TempDir other;
  ASSERT_EQ(cindervale({"init", "--dir", other.file("v")}).status, 0);
  const std::string missing = tmp.file("absent.key");
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    std::string err;
  };
  // Some cases also fix the order of the checks. With one half of the TLS pair and no unseal key,
  // the complaint is about the pair, so that is checked before a key is looked for. An explicit
  // empty --db wins over CINDERVALE_DB and counts as not given.
  const Case cases[] = {
      {{"server"}, {}, "server needs --db"},
      {{"server", "--db", ""}, {{"CINDERVALE_DB", db()}}, "server needs --db"},
      {{"server", "--db", db(), "--tls-cert", "c.pem"}, {}, "--tls-cert and --tls-key must be given together"},
      {{"server", "--db", db(), "--tls-key", "k.pem"}, {}, "--tls-cert and --tls-key must be given together"},
      {{"server", "--db", db()}, {}, "need --unseal-key-file, CINDERVALE_UNSEAL_KEY or CINDERVALE_UNSEAL_KEY_COMMAND"},
      {{"server", "--db", db(), "--unseal-key-file", missing}, {}, "open " + missing + ": no such file or directory"},
      {{"server", "--db", db(), "--unseal-key-file", other.file("v/unseal.key")}, {},
       "unseal key does not open this vault"},
      {{"server", "--db", db()}, {{"CINDERVALE_UNSEAL_KEY_COMMAND", "exit 4"}},
       "the unseal key command failed: exit status 4"},
      {{"server", "--db", db(), "--unseal-key-file", key(), "--tls-cert", missing, "--tls-key", missing}, {}, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const Outcome o = cindervale(c.args, c.env);
    EXPECT_EQ(o.status, 1);
    if (c.err.empty()) {  // passed through from elsewhere: only its form is ours
      EXPECT_TRUE(o.err.starts_with("cindervale: ") && o.err.find(missing) != std::string::npos) << o.err;
    } else {
      EXPECT_EQ(o.err, "cindervale: " + c.err + "\n");
    }
  }
  // A flag without its value is a usage error with status 2, unlike the settings above, which are
  // read correctly and then refused with 1.
  const Outcome bad = cindervale({"server", "--listen"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("flag needs an argument: -listen\nusage: cindervale server --db FILE")) << bad.err;
  const Outcome help = cindervale({"server", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* flag : {"--client-ip-header string", "--db string", "--insecure-http\n", "--listen string",
                           "(default \"127.0.0.1:8200\")", "--tls-allow-classical\n", "--tls-cert string",
                           "--tls-key string", "--unseal-key-file string", "--max-conns-per-address int",
                           "(default 128)", "--store-timeout value"})
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  // The allowed range is 1s to 10m: 999ms lies just below it, 11m above it, 0s cannot be used to
  // switch the limit off, and "soon" is not a duration.
  for (const char* limit : {"0s", "999ms", "11m", "soon"}) {
    SCOPED_TRACE(limit);
    // Everything else in this call is valid, so the limit is the one thing that can be refused.
    const Outcome o = cindervale({"server", "--db", db(), "--unseal-key-file", key(), "--store-timeout", limit});
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.err.starts_with("invalid value \"" + std::string(limit) +
                                  "\" for flag -store-timeout: want a duration from 1s to 10m, like 10s\n"))
        << o.err;
  }
}

TEST_F(Server, AnswersStorageIsNotAnsweringWithinItsStoreTimeout) {
  const uint16_t port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // 1s is the smallest limit accepted, which keeps the wait in this test short.
  Child srv(kExe, {"server", "--db", db(), "--unseal-key-file", key(), "--listen", listen, "--store-timeout", "1s"},
            cleanEnv());
  ASSERT_TRUE(srv.waitForLine("cindervale: listening on http://" + listen));
  const Target local{.port = port};
  const std::string credText = readFile(cred());
  const std::string login = "{\"client_id\":\"" + jsonText(credText, "client_id") + "\",\"client_secret\":\"" +
                            jsonText(credText, "client_secret") + "\"}";

  // This process keeps the vault file's write lock.
  auto holder = db::openSqlite(db(), false);
  ASSERT_TRUE(holder) << holder.error().message;
  // The lock lasts as long as this transaction is open, so `held` must live until the commit
  // below. Nothing is written through it.
  auto held = (*holder)->begin();
  ASSERT_TRUE(held) << held.error().message;
  const auto start = std::chrono::steady_clock::now();
  const Answer refused = request(local, bhttp::verb::post, "/v1/auth/login", login);
  // The limit is 1s; the rest of the 4s is room for a slow machine. A server that waited for the
  // lock without a limit would not answer in time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(refused.status, 503u) << refused.error;
  EXPECT_EQ(refused.body, "{\"error\":\"storage is not answering\"}\n");
  // Health reports the blocked store as well, so whoever polls it sees the trouble and not just
  // users who log in.
  EXPECT_EQ(request(local, bhttp::verb::get, "/v1/health").status, 503u);

  ASSERT_TRUE(held->commit());
  const auto freed = std::chrono::steady_clock::now();
  // The server may need a moment to notice that the lock is gone, so this asks every 100 ms for up
  // to 10 seconds. If it never recovers, the loop still ends and expectServes reports the failure.
  while (request(local, bhttp::verb::get, "/v1/health").status != 200 && std::chrono::steady_clock::now() - freed < 10s)
    std::this_thread::sleep_for(100ms);
  expectServes(local, cred());
  srv.signal(SIGTERM);
  EXPECT_EQ(srv.wait(), 0);
}

TEST_F(Server, KeyFromTheEnvironmentIsWipedAndDbFromCINDERVALE_DB) {
  // The text keeps the line feed of the file, so this also shows that the server accepts the key
  // with it.
  const std::string keyText = readFile(key());
  const uint16_t port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Child srv(kExe, {"server", "--listen", listen},
            cleanEnv({{"CINDERVALE_DB", db()}, {"CINDERVALE_UNSEAL_KEY", keyText}}));
  ASSERT_TRUE(srv.waitForLine("cindervale: listening on http://" + listen));
  expectServes({.port = port}, cred());
  // Nothing of the key is left in the environment block of the process.
  const std::string environ = readFile("/proc/" + std::to_string(srv.pid()) + "/environ");
  // Proves that the block was really read: readFile gives "" on failure, and the search for the
  // key would then find nothing and pass. /proc shows the memory the process was started with, so
  // the key must be overwritten there; dropping the variable alone would leave it visible.
  EXPECT_NE(environ.find("CINDERVALE_DB="), std::string::npos);
  // The first 21 characters are the fixed prefix "cindervale-unseal-v1:"; the 24 after them are
  // the key's own.
  EXPECT_EQ(environ.find(keyText.substr(21, 24)), std::string::npos);
  srv.signal(SIGTERM);
  EXPECT_EQ(srv.wait(), 0);
}

TEST_F(Server, AddressInUseEndsTheCommand) {
  const uint16_t port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Child first(kExe, {"server", "--db", db(), "--unseal-key-file", key(), "--listen", listen}, cleanEnv());
  // The second server may start only once the first holds the port, or it could be the one that
  // wins.
  ASSERT_TRUE(first.waitForLine("listening"));
  const Outcome second = cindervale({"server", "--db", db(), "--unseal-key-file", key(), "--listen", listen});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.err.starts_with("cindervale: ")) << second.err;
  // The command must not announce an address it failed to get. The rest of the message is left
  // open; only its prefix is checked above.
  EXPECT_EQ(second.err.find("listening on"), std::string::npos) << second.err;
  first.signal(SIGTERM);
  // The first server has to survive the attempt and still stop normally.
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(Server, TLSWithTheHybridGroup) {
  ASSERT_NE(kRegisterGroup, nullptr);
  const std::string cert = tmp.file("cert.pem"), pkey = tmp.file("key.pem");
  makeCertificate(cert, pkey);
  // The three contexts are made once and used against both servers. They trust the certificate
  // made above, so a refusal is not caused by an unknown authority.
  auto hybrid = clientContext(ClientKind::hybrid, cert);
  auto classical = clientContext(ClientKind::classicalOnly, cert);
  auto tls12 = clientContext(ClientKind::tls12, cert);

  for (const bool allowClassical : {false, true}) {
    SCOPED_TRACE(allowClassical ? "--tls-allow-classical" : "hybrid only");
    const uint16_t port = freePort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {"server", "--db", db(), "--unseal-key-file", key(), "--listen", listen,
                                     "--tls-cert", cert, "--tls-key", pkey};
    if (allowClassical) args.push_back("--tls-allow-classical");
    // Makes the server log the group of each handshake, which the checks below wait for.
    Child srv(kExe, args, cleanEnv({{"CINDERVALE_DEBUG_TLS", "1"}}));
    ASSERT_TRUE(srv.waitForLine("cindervale: listening on https://" + listen + " (TLS 1.3, X25519MLKEM768)"));

    // Clients with the hybrid rules must be served whether or not classical ones are allowed.
    expectServes({.port = port, .tls = hybrid.get()}, cred());
    EXPECT_TRUE(srv.waitForLine("cindervale: tls handshake: group X25519MLKEM768"));

    // The same client and the same request in both rounds: the flag alone decides between an
    // answer and a failed handshake.
    const Answer x25519 = request({.port = port, .tls = classical.get()}, bhttp::verb::get, "/v1/health");
    if (allowClassical) {
      EXPECT_EQ(x25519.status, 200u) << x25519.error;
      EXPECT_TRUE(srv.waitForLine("cindervale: tls handshake: group X25519"));
    } else {
      EXPECT_NE(x25519.error, "");
    }
    // --tls-allow-classical widens the choice of groups and not that of versions, so TLS 1.2 fails
    // in both rounds.
    EXPECT_NE(request({.port = port, .tls = tls12.get()}, bhttp::verb::get, "/v1/health").error, "");
    // Plain HTTP on the TLS port gets no answer.
    EXPECT_EQ(request({.port = port}, bhttp::verb::get, "/v1/health").status, 0u);

    srv.signal(SIGTERM);
    EXPECT_EQ(srv.wait(), 0);
    // Read after the server has ended, so the log is complete. The refused clients and the plain
    // HTTP request must leave no lines of their own.
    for (const auto& line : srv.lines())
      EXPECT_TRUE(line.starts_with("cindervale: listening on") || line.starts_with("cindervale: tls handshake: group "))
          << line;
  }
}

// ------------------------------------------------------------ unseal-key

TEST_F(Server, UnsealKeyAddsARecipient) {
  const std::string out = tmp.file("backup.key");
  // The label contains quotes to show that the report escapes them, while the vault stores them as
  // given. The extra word after the flags is accepted without effect.
  const Outcome o = cindervale({"unseal-key", "--db", db(), "--unseal-key-file", key(), "--label",
                                "offline \"backup\"", "--out", out, "ignored"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Added unseal key \"offline \\\"backup\\\"\"; written to " + out + "\n");
  EXPECT_EQ(modeOf(out), 0600u);
  const std::string text = readFile(out);
  EXPECT_TRUE(std::regex_match(text, std::regex("cindervale-unseal-v1:[A-Za-z0-9_-]+\n")));
  // The new key must not be a copy of the one that authorised the command.
  EXPECT_NE(text, readFile(key()));

  // The existing output file stops a second run before anything is added.
  const Outcome again = cindervale({"unseal-key", "--db", db(), "--unseal-key-file", key(), "--label", "x",
                                    "--out", out});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "cindervale: open " + out + ": file exists\n");

  // The new key opens the vault, which holds one more recipient and its entry.
  auto v = vault::Vault::Open(db(), text);
  ASSERT_TRUE(v) << v.error().message;
  // Read directly from the database, because the labels and the audit entry are what the command
  // should have stored.
  auto direct = db::openDB(db(), false);
  ASSERT_TRUE(direct) << direct.error().message;
  auto labels = (*direct)->query("SELECT label FROM unseal_recipients ORDER BY created_at");
  ASSERT_TRUE(labels);
  std::vector<std::string> got;
  for (const auto& row : *labels) got.push_back(row.text(0));
  // The label "x" of the refused run is absent, which proves that it stopped before adding
  // anything. "initial" is the key made by init, still listed beside the new one.
  EXPECT_EQ(got, (std::vector<std::string>{"initial", "offline \"backup\""}));
  auto entries = (*direct)->query("SELECT actor FROM audit WHERE action = 'unseal:add-recipient'");
  ASSERT_TRUE(entries);
  // One entry for two runs: the refused one left no trace in the audit either.
  EXPECT_EQ(entries->size(), 1u);
}

TEST_F(Server, UnsealKeyNeedsItsThreeSettings) {
  const std::string need = "cindervale: unseal-key needs --db, --label and --out\n";
  // Each call leaves out one of the three and gets the same message, which names all of them. No
  // unseal key is given either, so the settings are checked before a key is looked for.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"unseal-key", "--label", "l", "--out", "o"},
           {"unseal-key", "--db", db(), "--out", "o"},
           {"unseal-key", "--db", db(), "--label", "l"},
       }) {
    const Outcome o = cindervale(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, need);
  }
  // CINDERVALE_DB stands in for --db; the key may come from the variable.
  const std::string out = tmp.file("second.key");
  const Outcome o = cindervale({"unseal-key", "--label", "second", "--out", out},
                               {{"CINDERVALE_DB", db()}, {"CINDERVALE_UNSEAL_KEY", readFile(key())}});
  EXPECT_EQ(o.status, 0) << o.err;
  // --out is written in this form of the call too, where both the database and the key come from
  // variables.
  EXPECT_TRUE(fs::exists(out));
}

}  // namespace
}  // namespace cv::test
