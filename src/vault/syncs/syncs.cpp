// Syncs to GitHub Actions secrets and to Fly apps.
//
// A run has three phases: under the vault lock it reads the folder, the
// sync's memory of what it pushed and, when anything is to be sent, the
// platform token; without the lock it talks to the platform; under the lock
// again it records exactly what the platform confirmed, with one audit
// entry. So a run that fails part-way repeats only the rest next time, and
// a slow platform never holds up the vault.
#include "vault/syncs/syncs.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/failure_text.h"
#include "common/text.h"
#include "common/time.h"
#include "db/database.h"
#include "net/outbound.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/core/keys.h"
#include "vault/core/store.h"
#include "vault/secrets/names.h"
#include "vault/secrets/versions.h"

namespace cv::vault {
namespace {

constexpr Duration kBackOff = minutes(10);  // after a failed run
constexpr std::size_t kMaxAnswer = 1 << 20;
constexpr std::string_view kGitHubVersion = "2026-03-10";
// storedOf reads these columns by position (config is 5, project_id 8, created_by 9), so a change
// of order here must be made there too. The prefixes need a query that joins syncs as s with
// projects as p.
constexpr std::string_view kSyncColumns =
    "s.id, p.name, s.env, s.path, s.kind, s.config, s.last_at, s.last_error, s.project_id, s.created_by";

// ---- small helpers --------------------------------------------------------

// Escapes one URL path segment (RFC 3986 unreserved characters stay); a
// loop is all it takes.
std::string segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127 in a signed char would be negative, which
  // std::isalnum does not accept and which would index outside hex. Escaping goes byte by byte, so
  // "a/b" becomes "a%2Fb" and a two-byte UTF-8 character becomes two escapes.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string base64(ByteView bytes) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
  // last byte is dropped afterwards: three input bytes reserve 5 and leave 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::optional<Bytes> unbase64(std::string_view text) {
  // A little more room than the decoded bytes can need: a 44-character key gets 36 bytes and
  // decodes to 32, the length that libsodium reports and the buffer is then cut to.
  Bytes out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot use and still reports
  // success, so comparing that pointer with the end of the text is what refuses trailing
  // characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The path, query and fragment are cut off before the last "@" is looked for, so an "@" further
// along the URL is not mistaken for the end of user information. A port stays in the result.
std::string hostOf(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

std::string joinNames(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ",")); }

// One outside client per CA file, kept for the life of the process so that
// connections are reused between runs.
std::shared_ptr<net::Outbound> defaultClient(const std::string& caFile) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<net::Outbound>> clients;  // under mu
  std::lock_guard lock(mu);
  // Indexing inserts an empty pointer for a file not seen before, and it is filled while the mutex
  // is still held, so two runs that start together share one client.
  auto& client = clients[caFile];
  if (!client) client = std::make_shared<net::Outbound>(net::OutboundOptions{.caFile = caFile});
  return client;
}

// A value that is wiped when it goes.
struct SyncChange {
  // Declaring the move operations leaves this type without copies, so growing or sorting the list
  // of changes moves a value instead of duplicating it.
  std::string name;
  std::string value;
  int64_t version = 0;
  SyncChange(std::string n, std::string v, int64_t ver) : name(std::move(n)), value(std::move(v)), version(ver) {}
  SyncChange(SyncChange&&) = default;
  SyncChange& operator=(SyncChange&&) = default;
  ~SyncChange() { wipe(value.data(), value.size()); }
};

struct StoredSync {
  Sync sync;
  std::string projectID;
};

Result<StoredSync> storedOf(const db::Row& row) {
  // Unknown keys are accepted, so a row with extra settings still loads. Any other decoding
  // failure is returned: ListSyncs and RunSyncs leave such a row out, while loadSync passes the
  // error on to the run.
  auto config = json::decode<SyncConfig>(row.text(5), {.allowUnknownKeys = true});
  if (!config) return fail(config.error());
  return StoredSync{Sync{.id = row.text(0),
                     .project = row.text(1),
                     .env = row.text(2),
                     .path = row.text(3),
                     .kind = row.text(4),
                     .config = std::move(*config),
                     .lastAt = row.integer(6),
                     .lastError = row.text(7),
                     .createdBy = row.text(9)},
                row.text(8)};
}

// Two syncs of the same folder compare equal here. Their creation order comes from the query's
// ORDER BY and survives only because the callers use a stable sort.
bool syncLess(const StoredSync& a, const StoredSync& b) {
  return std::tie(a.sync.env, a.sync.path) < std::tie(b.sync.env, b.sync.path);
}

// The path brings its own leading slash: project "app", environment "prod" and path "/db" give
// "app/prod/db".
std::string folderOf(const Sync& s) { return s.project + "/" + s.env + s.path; }

// The validation shared by AddSync and the push; the refusal's detail.
std::optional<std::string_view> configProblem(std::string_view kind, const SyncConfig& c) {
  if (kind == "fly") {
    // Settings that belong to the other platform are refused as well, so an accepted configuration
    // names exactly one target.
    if (!validFlyApp(c.app) || !c.repo.empty() || !c.environment.empty()) return "kind fly needs an app name";
    return std::nullopt;
  }
  if (kind == "github") {
    if (!validGitHubRepo(c.repo) || !c.app.empty()) return "kind github needs repo as owner/name";
    // Tested ahead of the full check, which refuses the same length, so that a long name gets a
    // message of its own.
    if (c.environment.size() > 255) return "environment name is too long";
    if (!validGitHubEnvironment(c.environment))
      return "environment name may not be . or .. or contain / or control characters";
    return std::nullopt;
  }
  return "kind must be github or fly";
}

}  // namespace

// ---- names ----------------------------------------------------------------

std::string Sync::target() const {
  // Any kind other than "fly" is labelled as GitHub; AddSync admits just these two.
  if (kind == "fly") return "fly:" + config.app;
  std::string t = "github:" + config.repo;
  if (!config.environment.empty()) t += "#" + config.environment;
  return t;
}

bool validGitHubRepo(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  // The split is at the first slash. A second one ends up in the name part, whose character set
  // has no slash, so "a/b/c" is refused.
  const std::string_view owner = repo.substr(0, slash), name = repo.substr(slash + 1);
  const auto alnum = [](char c) { return names::letter(c) || names::digit(c); };
  if (owner.empty() || owner.size() > 39 || !alnum(owner[0])) return false;
  if (!std::all_of(owner.begin(), owner.end(), [&](char c) { return alnum(c) || c == '-'; })) return false;
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool validGitHubEnvironment(std::string_view env) {
  if (env.size() > 255 || env == "." || env == "..") return false;
  while (!env.empty()) {
    const Rune r = decodeRune(env);
    // A genuine U+FFFD takes three bytes in UTF-8 and is let through; with a size of 1 the same
    // value stands for a byte that could not be decoded.
    if (r.value == 0xFFFD && r.size == 1) return false;  // invalid UTF-8
    if (r.value < 0x20 || (r.value >= 0x7F && r.value <= 0x9F) || r.value == '/' || r.value == '\\') return false;
    env.remove_prefix(r.size);
  }
  return true;
}

bool validFlyApp(std::string_view app) {
  if (app.empty() || app.size() > 63) return false;
  const auto ok = [](char c) { return (c >= 'a' && c <= 'z') || names::digit(c); };
  if (!ok(app[0])) return false;
  return std::all_of(app.begin(), app.end(), [&](char c) { return ok(c) || c == '-'; });
}

bool pushableName(std::string_view kind, std::string_view name) {
  if (name.empty() || !(names::letter(name[0]) || name[0] == '_')) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return names::letter(c) || names::digit(c) || c == '_'; }))
    return false;
  // Seven is the length of "GITHUB_". So "github_token" is refused for GitHub and allowed for Fly,
  // while "GITHUB" is too short to match and passes for both.
  if (kind == "github" && name.size() >= 7) {
    std::string upper(name.substr(0, 7));
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper == "GITHUB_") return false;
  }
  return true;
}

// ---- operations -------------------------------------------------------------

Result<Sync> Syncs::AddSync(const Actor& actor, std::string_view project, std::string_view env, std::string_view path,
                            std::string_view kind, SyncConfig config) {
  // What can be judged from the arguments alone is settled before the envelope is entered. The
  // token secret is checked only as a name: whether it exists comes out at the first run that has
  // something to send.
  auto cleaned = cleanPath(path);
  if (!cleaned) return fail(cleaned.error());
  if (auto problem = configProblem(kind, config)) return fail(ErrorKind::InvalidRequest, *problem);
  if (!validSecretName(config.tokenSecret))
    return fail(ErrorKind::InvalidRequest, "token_secret must name the stored secret holding the platform token");
  auto tokenPath = cleanPath(config.tokenPath.empty() ? *cleaned : config.tokenPath);
  if (!tokenPath) return fail(tokenPath.error());
  // The resolved path is stored, so a sync added without a token path keeps its own folder written
  // out, and the returned Sync shows it.
  config.tokenPath = *tokenPath;

  Sync sync{.id = newID("sync"),
            .project = std::string(project),
            .env = std::string(env),
            .path = *cleaned,
            .kind = std::string(kind),
            .config = std::move(config),
            .createdBy = actor.name};
  const std::string resource = folderOf(sync) + " sync " + sync.target();
  const Need need = actor.envNeed("project:admin", project, env);
  auto r = envelope_.run(actor, resource, need, [&](core::Tx& tx) -> Result<std::string> {
    // Administering the project is not enough to add a sync, because it carries values out of the
    // vault: the actor must also be able to read both the folder and the token's path.
    // creatorMayPush repeats this test for the stored creator at each run.
    if (!actor.can("secrets:read", project, env, sync.path, false) ||
        !actor.can("secrets:read", project, env, sync.config.tokenPath, false))
      return fail(ErrorKind::PermissionDenied);
    auto key = keys_.projectKey(tx, project);
    if (!key) return fail(key.error());
    if (auto c = checkEnv(tx, key->first, env); !c) return fail(c.error());
    // A new row starts with last_at 0 and an empty last_error. The empty error keeps it clear of
    // the back-off in RunSyncs, so the next sweep takes it up at once.
    if (auto ins = tx.exec(
            "INSERT INTO syncs (id, project_id, env, path, kind, config, last_at, last_error, created_by, created_at)"
            " VALUES (?,?,?,?,?,?,0,'',?,?)",
            {sync.id, key->first, sync.env, sync.path, sync.kind, json::encode(sync.config), actor.name,
             tx.tick()});
        !ins)
      return fail(ins.error());
    return "add " + sync.id;
  });
  if (!r) return fail(r.error());
  return sync;
}

Result<std::vector<Sync>> Syncs::ListSyncs(const Actor& actor, std::string_view project) {
  std::vector<Sync> syncs;
  const std::string resource = "project/" + std::string(project) + "/sync";
  const Need need{"project:read", std::string(project), "", "", false};
  auto r = envelope_.run(actor, resource, need, [&](core::Tx& tx) -> Result<std::string> {
    // The vector lives outside the body, so it is emptied first and holds just the rows of the
    // body's latest execution.
    syncs.clear();
    // The project's key is not used for opening anything here; the call turns the project's name
    // into the id that the query needs.
    auto key = keys_.projectKey(tx, project);
    if (!key) return fail(key.error());
    auto rows = tx.query(fmt::format("SELECT {} FROM syncs s JOIN projects p ON p.id=s.project_id"
                                     " WHERE s.project_id=? ORDER BY s.env, s.path, s.created_at",
                                     kSyncColumns),
                         {key->first});
    if (!rows) return fail(rows.error());
    std::vector<StoredSync> stored;
    for (const auto& row : *rows)
      if (auto s = storedOf(row)) stored.push_back(std::move(*s));
    // Byte order whatever the server's collation; creation order within.
    std::stable_sort(stored.begin(), stored.end(), syncLess);
    for (auto& s : stored) syncs.push_back(std::move(s.sync));
    return std::string("list");
  });
  if (!r) return fail(r.error());
  return syncs;
}

namespace {

// The project name and environment of a stored sync, both empty when
// unknown: the scope of the operations that name a sync by its id.
std::pair<std::string, std::string> syncScope(core::Store& store, std::string_view id) {
  // A read on the read pool, outside the vault lock: it only chooses the
  // scope, and the operation reads the row again in its own transaction.
  std::pair<std::string, std::string> scope;
  (void)store.read([&](db::Executor& q) -> Result<void> {
    // An unknown id, or a failed read, leaves both texts empty. The operation then runs under that
    // empty scope, and its own transaction is what reports a missing sync as NotFound.
    auto row = q.queryRow("SELECT p.name, s.env FROM syncs s JOIN projects p ON p.id=s.project_id WHERE s.id=?", {id});
    if (row && *row) scope = {(**row).text(0), (**row).text(1)};
    return {};
  });
  return scope;
}

}  // namespace

Result<void> Syncs::RemoveSync(const Actor& actor, std::string_view id) {
  const auto [project, env] = syncScope(store_, id);
  const Need need = actor.envNeed("project:admin", project, env);
  return envelope_.run(actor, "sync/" + std::string(id), need, [&](core::Tx& tx) -> Result<std::string> {
    // The number of deleted rows doubles as the existence check. The memory in sync_state goes in
    // the same transaction, so neither outlives the other. The platform is not contacted: names
    // pushed earlier stay at the target.
    auto gone = tx.exec("DELETE FROM syncs WHERE id=?", {id});
    if (!gone) return fail(gone.error());
    if (*gone == 0) return fail(ErrorKind::NotFound, "sync " + std::string(id));
    if (auto r = tx.exec("DELETE FROM sync_state WHERE sync_id=?", {id}); !r) return fail(r.error());
    return std::string("remove");
  });
}

Result<SyncResult> Syncs::SyncNow(const Actor& actor, std::stop_token stop, std::string_view id) {
  const auto [project, env] = syncScope(store_, id);
  const Need need = actor.envNeed("project:admin", project, env);
  // This transaction only checks the right and the existence of the sync and notes the request. It
  // has ended before the run starts, so the vault lock is not held by it while the platform is
  // being talked to.
  auto r = envelope_.run(actor, "sync/" + std::string(id), need, [&](core::Tx& tx) -> Result<std::string> {
    auto row = tx.queryRow("SELECT COUNT(*) FROM syncs WHERE id=?", {id});
    if (!row) return fail(row.error());
    if (!*row || (**row).integer(0) == 0) return fail(ErrorKind::NotFound, "sync " + std::string(id));
    return std::string("run requested");
  });
  if (!r) return fail(r.error());
  // The actor's name goes into the run's audit entry and nothing more: the push itself uses the
  // rights of the identity that added the sync. A recent failure does not delay a run started this
  // way, since the back-off is applied in RunSyncs.
  return runSync(std::move(stop), id, actor.name);
}

// Lists the syncs in one short transaction and then runs them one after another outside it. The
// list is only a snapshot: runSync loads each sync again by its id, so one removed in between ends
// as NotFound and counts as failed.
std::pair<int64_t, int64_t> Syncs::RunSyncs(std::stop_token stop) {
  std::vector<StoredSync> all;
  Instant now{};
  auto listed = envelope_.system([&](core::Tx& tx) -> Result<void> {
    auto rows = tx.query(fmt::format("SELECT {} FROM syncs s JOIN projects p ON p.id=s.project_id"
                                     " ORDER BY s.env, s.path, s.created_at",
                                     kSyncColumns));
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows)
      if (auto s = storedOf(row)) all.push_back(std::move(*s));
    std::stable_sort(all.begin(), all.end(), syncLess);
    now = tx.tick();
    return {};
  });
  // A failure to list is reported as no work, so it does not show in the sweep's summary.
  if (!listed) return {0, 0};
  int64_t changed = 0, failed = 0;
  for (const StoredSync& s : all) {
    if (stop.stop_requested()) break;
    // For a run that failed at 12:00, a sweep at 12:05 skips it, as 12:00 is later than 11:55; a
    // sweep at 12:10 tries again, as 12:00 is not later than 12:00. The instant was taken when the
    // list was read and stays the same for the whole loop.
    if (!s.sync.lastError.empty() && fromUnixNanos(s.sync.lastAt) > now - kBackOff) continue;
    auto result = runSync(stop, s.sync.id, "system:sync");
    if (!result) {
      ++failed;
      continue;
    }
    // The counts are of syncs, not of names. A run that found nothing to send adds to neither,
    // which keeps an idle sweep's summary empty.
    if (!result->set.empty() || !result->deleted.empty()) ++changed;
  }
  return {changed, failed};
}

// ---- one run ------------------------------------------------------------------

namespace {

// Filled by prepareRun and planChanges under the lock, then read by the push and by recordRun
// without being changed. Until loaded is set, stored holds nothing usable, and recordRun names the
// run by its id instead.
struct SyncPlan {
  StoredSync stored;
  bool loaded = false;
  std::vector<SyncChange> changes;         // sorted by name
  std::vector<std::string> deletions;  // sorted
  std::vector<std::string> skipped;
  std::string token;
  ~SyncPlan() { wipe(token.data(), token.size()); }
};

// Sends one request to GitHub or Fly.
Result<net::OutboundResponse> apiRequest(const net::Outbound& client, std::stop_token stop,
                                         std::chrono::milliseconds timeout, std::string method, std::string url,
                                         std::vector<std::string> headers, std::string body = {}) {
  // A GET or DELETE passes no body and so gets no content type. Any status the platform answers
  // with is handed back as a success of this function; judging it is left to the callers.
  if (!body.empty()) headers.emplace_back("Content-Type: application/json");
  net::OutboundRequest request{.method = std::move(method),
                               .url = std::move(url),
                               .headers = std::move(headers),
                               .body = std::move(body),
                               .timeout = timeout,
                               .maxBody = kMaxAnswer,
                               .stop = std::move(stop)};
  auto answer = client.send(request);
  // The body may hold secret values in the clear, as it does for Fly, so this copy is wiped
  // whether or not the request succeeded.
  wipe(request.body.data(), request.body.size());
  return answer;
}

struct GitHubKey {
  std::string keyID;
  std::string key;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("key_id", &GitHubKey::keyID), json::field("key", &GitHubKey::key));
};

struct SyncPush {
  // Holds references to the caller's plan and result, so it must not outlive them. Names are added
  // to result as the platform confirms them, and they stay there when a later request fails.
  const net::Outbound& client;
  std::stop_token stop;
  std::chrono::milliseconds timeout;
  const SyncPlan& plan;
  SyncResult& result;
};

Result<void> pushGitHub(const SyncPush& p, std::string_view base) {
  const Sync& sync = p.plan.stored.sync;
  // The stored configuration is checked again because its parts are about to be put into a URL;
  // the repository is inserted without escaping and relies on this test.
  if (configProblem("github", sync.config))
    return fail(Error::internal("the sync's repository or environment name is not usable"));
  std::string url = std::string(base) + "/repos/" + sync.config.repo;
  url += sync.config.environment.empty() ? "/actions/secrets"
                                         : "/environments/" + segment(sync.config.environment) + "/secrets";
  const std::vector<std::string> headers = {"Accept: application/vnd.github+json",
                                            "X-GitHub-Api-Version: " + std::string(kGitHubVersion),
                                            "Authorization: Bearer " + p.plan.token};
  auto send = [&](std::string method, std::string target, std::string body = {}) {
    return apiRequest(p.client, p.stop, p.timeout, std::move(method), std::move(target), headers, std::move(body));
  };

  // The public key serves only to seal values, so a run made up of deletions does not ask for it.
  if (!p.plan.changes.empty()) {
    auto answer = send("GET", url + "/public-key");
    if (!answer) return fail(answer.error());
    if (answer->status != 200)
      return fail(Error::internal(fmt::format(
          "GitHub answered {} to the public key request; check the token's access to {}", answer->status,
          sync.config.repo)));
    auto key = json::decode<GitHubKey>(answer->body, {.allowUnknownKeys = true, .allowTrailingData = false});
    if (!key) return fail(Error::internal("unexpected response from " + hostOf(url)));
    const std::optional<Bytes> pub = unbase64(key->key);
    // crypto_box_seal reads crypto_box_PUBLICKEYBYTES bytes from the pointer without knowing the
    // buffer's length, so a shorter key must be stopped here.
    if (!pub || pub->size() != crypto_box_PUBLICKEYBYTES)
      return fail(Error::internal("GitHub returned an unusable public key"));

    for (const SyncChange& c : p.plan.changes) {
      // A sealed box is longer than its content by crypto_box_SEALBYTES, which is 48: a value of
      // 10 bytes gives 58, sent as 80 base64 characters. The key id sent along tells GitHub which
      // key was used.
      Bytes sealed(crypto_box_SEALBYTES + c.value.size());
      crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(c.value.data()), c.value.size(),
                      pub->data());
      const std::string body = json::encode(std::map<std::string, std::string>{
          {"encrypted_value", base64(sealed)}, {"key_id", key->keyID}});
      auto put = send("PUT", url + "/" + segment(c.name), body);
      if (!put) return fail(put.error());
      if (put->status != 201 && put->status != 204)
        return fail(Error::internal(fmt::format("GitHub answered {} setting {}", put->status, c.name)));
      // Reached only after GitHub confirmed this name. If the third of five names fails, the first
      // two are in the result and get recorded, and the next run starts with the remaining three.
      p.result.set.push_back(c.name);
    }
  }
  for (const std::string& name : p.plan.deletions) {
    auto del = send("DELETE", url + "/" + segment(name));
    if (!del) return fail(del.error());
    // A name that is already gone counts as deleted, so its sync_state row is dropped too;
    // otherwise each later run would try the same deletion again.
    if (del->status != 204 && del->status != 404)
      return fail(Error::internal(fmt::format("GitHub answered {} deleting {}", del->status, name)));
    p.result.deleted.push_back(name);
  }
  return {};
}

struct FlyBody {
  // A name without a value stands for a deletion, which lets one request carry both kinds of
  // change.
  std::map<std::string, std::optional<std::string>> values;
  static constexpr auto jsonFields = std::make_tuple(json::field("values", &FlyBody::values));
  ~FlyBody() {
    for (auto& [name, value] : values)
      if (value) wipe(value->data(), value->size());
  }
};

Result<void> pushFly(const SyncPush& p, std::string_view base) {
  const Sync& sync = p.plan.stored.sync;
  if (configProblem("fly", sync.config)) return fail(Error::internal("the sync's app name is not usable"));
  FlyBody body;
  // The two loops cannot meet on a name: planChanges puts into the deletions only names it did not
  // find present, and a changed name is always among the present ones.
  for (const SyncChange& c : p.plan.changes) body.values[c.name] = c.value;
  for (const std::string& name : p.plan.deletions) body.values[name] = std::nullopt;
  std::string text = json::encode(body);
  const std::string url = std::string(base) + "/v1/apps/" + segment(sync.config.app) + "/secrets";
  auto answer = apiRequest(p.client, p.stop, p.timeout, "POST", url, {"Authorization: Bearer " + p.plan.token}, text);
  // apiRequest took its own copy of the text and wiped that one; this wipes the caller's. It comes
  // before the error check so that both outcomes pass through it.
  wipe(text.data(), text.size());
  if (!answer) return fail(answer.error());
  if (answer->status != 200)
    return fail(Error::internal(
        fmt::format("Fly answered {}; check the token's access to app {}", answer->status, sync.config.app)));
  // One request covers the whole plan, so confirmation is all or nothing: after any other status
  // the result stays empty and the next run repeats everything.
  for (const SyncChange& c : p.plan.changes) p.result.set.push_back(c.name);
  p.result.deleted = p.plan.deletions;
  return {};
}

}  // namespace

// ---- the phases of a run ------------------------------------------------------

namespace {

// A sync pushes with the rights of the identity that added it, checked at
// every run: that identity must still be enabled and may still read the
// folder and the token.
Result<void> creatorMayPush(core::Tx& tx, const Sync& sync, std::string_view tokenPath) {
  // The outer result tells a failed lookup from an answer; an empty answer means there is no
  // enabled identity of that name.
  auto creator = Access::enabledActor(tx, sync.createdBy, tx.tick());
  if (!creator) return fail(creator.error());
  if (!*creator)
    return fail(ErrorKind::PermissionDenied,
                fmt::format("{}, who added this sync, is disabled or no longer exists", sync.createdBy));
  for (const std::string_view path : {std::string_view(sync.path), tokenPath})
    if (!(*creator)->can("secrets:read", sync.project, sync.env, path, false))
      return fail(ErrorKind::PermissionDenied, fmt::format("{}, who added this sync, may no longer read {}/{}{}",
                                                           sync.createdBy, sync.project, sync.env, path));
  return {};
}

Result<StoredSync> loadSync(db::Executor& tx, std::string_view id) {
  auto row = tx.queryRow(
      fmt::format("SELECT {} FROM syncs s JOIN projects p ON p.id=s.project_id WHERE s.id=?", kSyncColumns), {id});
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "sync " + std::string(id));
  return storedOf(**row);
}

// The version of each name that the sync last pushed.
Result<std::map<std::string, int64_t, std::less<>>> pushedVersions(db::Executor& tx, std::string_view id) {
  std::map<std::string, int64_t, std::less<>> pushed;
  auto rows = tx.query("SELECT name, version FROM sync_state WHERE sync_id=?", {id});
  if (!rows) return fail(rows.error());
  // A sync that has never pushed gets an empty map, which makes every pushable name in its folder
  // a change.
  for (const auto& r : *rows) pushed[r.text(0)] = r.integer(1);
  return pushed;
}

// What the folder's present state asks of the target: the names whose
// newest version was not pushed yet (opened), the pushed names that are
// gone, and the names the target cannot hold.
Result<void> planChanges(core::Tx& tx, std::string_view projectID, ByteView key, std::string_view tokenPath,
                         SyncPlan& plan) {
  // With A at 3, B at 1 and C at 2 remembered, and the folder holding A at 3, B at 2, D at 1 and a
  // tombstone for C, the plan is to send B and D and to delete C. A is left alone without its
  // value being opened.
  const Sync& sync = plan.stored.sync;
  auto pushed = pushedVersions(tx, sync.id);
  if (!pushed) return fail(pushed.error());
  std::set<std::string, std::less<>> excluded(sync.config.exclude.begin(), sync.config.exclude.end());
  // The token is kept out only when it lives in the synced folder. With another token path, a
  // secret of the same name here is an ordinary one and is pushed.
  if (tokenPath == sync.path) excluded.insert(sync.config.tokenSecret);

  auto state = folderState(tx, projectID, sync.env, sync.path);
  if (!state) return fail(state.error());
  std::set<std::string, std::less<>> present;
  for (const SecretRow& row : *state) {
    // These names are passed over before they can count as present, so one that was pushed earlier
    // and is now a tombstone or excluded turns up among the deletions below.
    if (row.deleted || excluded.contains(row.name)) continue;
    if (!pushableName(sync.kind, row.name)) {
      plan.skipped.push_back(row.name);
      continue;
    }
    present.insert(row.name);
    // Versions are compared, not values: a new version is sent even if its value equals the one
    // before.
    if (auto it = pushed->find(row.name); it != pushed->end() && it->second == row.version) continue;
    auto value = openValue(key, projectID, sync.env, row);
    // One value that does not open fails the whole plan, and since this is still the read phase,
    // nothing has been sent by then.
    if (!value) return fail(value.error());
    plan.changes.emplace_back(row.name, std::string(value->begin(), value->end()), row.version);
  }
  // folderState returns its rows in no particular order, so the changes and the skipped names are
  // sorted here. The deletions come from an ordered map and need no sort.
  std::sort(plan.changes.begin(), plan.changes.end(),
            [](const SyncChange& a, const SyncChange& b) { return a.name < b.name; });
  std::sort(plan.skipped.begin(), plan.skipped.end());
  for (const auto& [name, version] : *pushed)
    if (!present.contains(name)) plan.deletions.push_back(name);
  return {};
}

// The read phase, in a transaction that only reads: the sync, the rights
// of its creator, what to send and, when there is anything, the token.
Result<void> prepareRun(core::Tx& tx, core::Keys& keys, std::string_view id, SyncPlan& plan) {
  auto stored = loadSync(tx, id);
  if (!stored) return fail(stored.error());
  // Stored before the checks that follow, so a run refused by one of them is still recorded under
  // its folder and target.
  plan.stored = std::move(*stored);
  plan.loaded = true;
  const Sync& sync = plan.stored.sync;
  auto key = keys.projectKey(tx, sync.project);
  if (!key) return fail(key.error());
  const auto& [projectID, projectKey] = *key;

  const std::string tokenPath = sync.config.tokenPath.empty() ? sync.path : sync.config.tokenPath;
  // The creator's rights are checked before planChanges opens any value.
  if (auto allowed = creatorMayPush(tx, sync, tokenPath); !allowed) return allowed;
  if (auto planned = planChanges(tx, projectID, projectKey, tokenPath, plan); !planned) return planned;
  if (plan.changes.empty() && plan.deletions.empty()) return {};

  // Read last, and only when there is something to send, so a missing token does not fail a run
  // that has nothing to do. The project is left empty in the Ref because its id is passed
  // separately.
  auto token = newestValue(tx, projectID, projectKey, Ref{{}, sync.env, tokenPath, sync.config.tokenSecret});
  if (!token) return fail(token.error());
  plan.token = std::move(*token);
  return {};
}

// The push phase, without the lock: the platform's confirmations go into
// `result`; a failure's text has the token and every value marked out.
Result<void> pushPlan(const net::Outbound& client, std::stop_token stop, const SyncOptions& options,
                      const SyncPlan& plan, SyncResult& result) {
  const SyncPush push{client, std::move(stop), options.requestTimeout, plan, result};
  const Sync& sync = plan.stored.sync;
  Result<void> pushed =
      sync.kind == "fly"
          ? pushFly(push, options.flyAPI.empty() ? kFlyAPI : std::string_view(options.flyAPI))
          : pushGitHub(push, options.githubAPI.empty() ? kGitHubAPI : std::string_view(options.githubAPI));
  if (pushed) return {};
  // The token and all planned values are hidden, including those not sent yet. Scrubbing works on
  // the message as the push produced it, before cleanText is applied, so a value is still there in
  // full to be matched.
  std::vector<std::string_view> hidden{plan.token};
  for (const SyncChange& c : plan.changes) hidden.push_back(c.value);
  return fail(externalFailure(cleanText(scrub(pushed.error().message, hidden), 300)));
}

// The record phase: exactly what the platform confirmed, the run's time and
// failure, and its one audit entry by `by`.
Result<void> recordRun(core::Envelope& envelope, std::string_view id, std::string_view by, const SyncPlan& plan,
                       const SyncResult& result, const Result<void>& outcome) {
  const Sync& sync = plan.stored.sync;
  std::string detail = "set=" + joinNames(result.set) + " deleted=" + joinNames(result.deleted);
  // Empty after a success, which clears an earlier failure and with it the back-off; otherwise its
  // text is stored with the time from which RunSyncs counts the ten minutes.
  const std::string lastError = outcome ? std::string() : safeDetail(outcome.error());
  if (!outcome) detail += " error=" + lastError;
  Entry entry{.actor = std::string(by),
              .action = "secrets:sync",
              .resource = plan.loaded ? folderOf(sync) + " -> " + sync.target() : "sync/" + std::string(id),
              .outcome = outcome ? "ok" : "error",
              .detail = cleanText(detail, 600)};
  // The version recorded is the one that was planned and sent, not the newest at this moment. If
  // version 5 is written while 4 is being pushed, 4 is stored, and the next run sees the
  // difference and sends 5. The keys are views into the plan's names, so the plan must outlive the
  // map.
  std::map<std::string_view, int64_t> versions;
  for (const SyncChange& c : plan.changes) versions[c.name] = c.version;

  return envelope.system([&](core::Tx& tx) -> Result<void> {
    const Instant now = tx.tick();
    // A sync removed meanwhile keeps no state.
    auto updated = tx.exec("UPDATE syncs SET last_at=?, last_error=? WHERE id=?", {now, lastError, id});
    if (!updated) return fail(updated.error());
    // When the update found no row, the loop goes over an empty list, so no sync_state rows appear
    // for a sync that no longer exists. The audit entry is still appended, as the platform was
    // changed all the same.
    for (const std::string& name : *updated == 0 ? std::vector<std::string>{} : result.set)
      if (auto r = tx.exec("INSERT INTO sync_state (sync_id, name, version) VALUES (?,?,?)"
                           " ON CONFLICT (sync_id, name) DO UPDATE SET version=excluded.version",
                           {id, name, versions[name]});
          !r)
        return fail(r.error());
    for (const std::string& name : result.deleted)
      if (auto r = tx.exec("DELETE FROM sync_state WHERE sync_id=? AND name=?", {id, name}); !r)
        return fail(r.error());
    return tx.append(entry);
  });
}

}  // namespace

Result<SyncResult> Syncs::runSync(std::stop_token stop, std::string_view id, std::string_view by) {
  SyncPlan plan;
  SyncResult result;
  // The preparation only reads; its failure is the run's outcome, recorded
  // below, and the store's own failure ends the run at once.
  Result<void> outcome;
  auto prepared = envelope_.system([&](core::Tx& tx) -> Result<void> {
    // Kept in the outer variable instead of being returned, so that a refusal such as a disabled
    // creator does not end the function at the check below and still reaches recordRun.
    outcome = prepareRun(tx, keys_, id, plan);
    return {};
  });
  if (!prepared) return fail(prepared.error());
  result.skipped = plan.skipped;

  if (outcome) {
    // A run with nothing to send ends here, without a request, an audit entry or a new last_at;
    // skipped names are still reported.
    if (plan.changes.empty() && plan.deletions.empty()) return result;
    const std::shared_ptr<net::Outbound> client = options_.client ? options_.client : defaultClient(options_.caFile);
    // No transaction is open here. What was confirmed before a failure stays in result, and
    // recordRun is called after either outcome to keep it.
    outcome = pushPlan(*client, stop, options_, plan, result);
  }
  std::sort(result.set.begin(), result.set.end());
  auto recorded = recordRun(envelope_, id, by, plan, result, outcome);
  // The push's own failure takes precedence over a failure to record it. If only the recording
  // failed, the caller gets that error although the platform has the changes, and the next run
  // sends them again.
  if (!outcome) return fail(outcome.error());
  if (!recorded) return fail(recorded.error());
  return result;
}

}  // namespace cv::vault
