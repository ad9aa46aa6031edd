// The SQLite store: one connection to one file, with a cache of prepared
// statements keyed by their text.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/connection.h"

namespace cv::db {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Texts beyond this many distinct statements are prepared for each use
// instead of being kept.
constexpr std::size_t kStatementCacheLimit = 512;

// The longest wait for another connection's write lock in one call; the
// thread's deadline may end it sooner.
constexpr std::chrono::milliseconds kBusyLimit{5000};

// The pages the online backup copies at a time: 1 MiB at the default page
// size, often enough for its progress to move and few enough calls to cost
// nothing beside the copying.
constexpr int kBackupPagesPerStep = 256;

// Result codes that mean the storage itself failed, not the statement.
bool storageFault(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS: return true;
    default: return false;
  }
}

// Which file a path names now: its device and inode, or nothing.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};

std::optional<FileID> fileAt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

Error replaced(const std::string& path) {
  return Error::internal("the vault file " + path +
                         " was removed or replaced while it was open; nothing more is written to it. Put the"
                         " file back, or restart the server on the right one");
}

// What happens to names in folders, told by one inotify instance for the
// whole process (a user may have few): the storage watches of the files
// in a folder learn that one of their names appeared, went or moved, or
// that the folder itself did. Read by whichever check finds events waiting;
// looking costs one ioctl, and no path lookup.
class FolderEvents {
 public:
  struct Subscriber {
    std::string name, wal;                  // the file names in the folder
    std::atomic<bool>* changed;             // set when either name or the folder moved
    std::atomic<bool>* lost;                // set when the folder is watched no longer
  };

  // Never destroyed: watches may go after static destruction has begun.
  static FolderEvents& instance() {
    static FolderEvents* const events = new FolderEvents;
    return *events;
  }

  // Whether the folder's events now reach `s` (until unsubscribe).
  bool subscribe(const std::string& folder, const Subscriber& s) {
    if (fd_ < 0) return false;
    std::lock_guard lock(mu_);
    const int wd = ::inotify_add_watch(fd_, folder.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) return false;
    watches_[wd].push_back(s);
    return true;
  }

  void unsubscribe(const std::atomic<bool>* changed) {
    if (fd_ < 0) return;
    std::lock_guard lock(mu_);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      auto& subs = it->second;
      std::erase_if(subs, [&](const Subscriber& s) { return s.changed == changed; });
      if (subs.empty()) {
        ::inotify_rm_watch(fd_, it->first);
        watches_.erase(it);
        return;
      }
    }
  }

  // Delivers the events waiting, if any. A caller that finds none waiting
  // while another thread delivers what it took waits for that delivery:
  // the kernel's queue lock orders the taker's read before this ioctl,
  // and its count of deliveries under way before its read.
  void poll() {
    if (fd_ < 0) return;
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0 && delivering_.load() == 0) return;
    std::lock_guard lock(mu_);
    ++delivering_;
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        deliver(*e);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    --delivering_;
  }

 private:
  FolderEvents() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  // With mu_ held.
  void deliver(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      for (auto& [wd, subs] : watches_)
        for (const Subscriber& s : subs) s.changed->store(true);
      return;
    }
    const auto it = watches_.find(e.wd);
    if (it == watches_.end()) return;
    const std::string_view name = e.len > 0 ? std::string_view(e.name) : std::string_view();
    for (const Subscriber& s : it->second) {
      if (e.mask & (IN_IGNORED | IN_UNMOUNT)) s.lost->store(true);
      if (e.mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF) || name == s.name || name == s.wal)
        s.changed->store(true);
    }
    if (e.mask & IN_IGNORED) watches_.erase(it);
  }

  const int fd_;
  std::mutex mu_;
  std::unordered_map<int, std::vector<Subscriber>> watches_;  // mu_; by watch descriptor
  std::atomic<int> delivering_{0};
};

// What the database file and its write-ahead log were when first seen. The
// file must still be the one opened, and so must the log once it was first
// seen: SQLite keeps both open, so after an unlink or a rename over them it
// would go on writing to files that nothing can open again. Shared with
// whoever checks from another thread (the health probe).
//
// A commit looks at both names (checkNow). Any other check looks only when
// the folder's events say that a name changed, or when the last look is a
// second old (a change the folder's events cannot tell, such as a folder
// further up renamed); else it answers as the last look did.
class StorageWatch {
 public:
  explicit StorageWatch(std::string path)
      : path_(std::move(path)), walPath_(path_ + "-wal"), main_(fileAt(path_)) {
    const std::filesystem::path p(path_);
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
    watched_ = FolderEvents::instance().subscribe(
        folder, {p.filename().string(), p.filename().string() + "-wal", &changed_, &lost_});
  }
  ~StorageWatch() {
    if (watched_) FolderEvents::instance().unsubscribe(&changed_);
  }
  StorageWatch(const StorageWatch&) = delete;
  StorageWatch& operator=(const StorageWatch&) = delete;

  Result<> checkNow() {
    std::lock_guard lock(mu_);
    return look();
  }

  Result<> check() {
    if (watched_) FolderEvents::instance().poll();
    if (!watched_ || lost_.load() || changed_.exchange(false) || Clock::now() - lookedAt() > kLookEvery)
      return checkNow();
    switch (verdict_.load()) {
      case Verdict::Replaced: return fail(replaced(path_));
      case Verdict::LogReplaced: return fail(replaced(walPath_));
      case Verdict::Fine: break;
    }
    return {};
  }

 private:
  enum class Verdict { Fine, Replaced, LogReplaced };
  static constexpr auto kLookEvery = std::chrono::seconds(1);

  Clock::time_point lookedAt() const { return Clock::time_point(Clock::duration(lookedAt_.load())); }

  // With mu_ held.
  Result<> look() {
    lookedAt_.store(Clock::now().time_since_epoch().count());
    if (!main_ || fileAt(path_) != main_) {
      verdict_.store(Verdict::Replaced);
      return fail(replaced(path_));
    }
    const std::optional<FileID> now = fileAt(walPath_);
    if (!wal_) {
      wal_ = now;
    } else if (now != wal_) {
      verdict_.store(Verdict::LogReplaced);
      return fail(replaced(walPath_));
    }
    verdict_.store(Verdict::Fine);
    return {};
  }

  std::mutex mu_;
  const std::string path_, walPath_;
  const std::optional<FileID> main_;
  std::optional<FileID> wal_;  // mu_
  bool watched_ = false;       // the folder's events come
  std::atomic<bool> changed_{true};
  std::atomic<bool> lost_{false};
  std::atomic<Verdict> verdict_{Verdict::Fine};
  std::atomic<Clock::rep> lookedAt_{0};
};

class SqliteConnection final : public detail::Connection {
 public:
  SqliteConnection(sqlite3* db, std::string path, std::shared_ptr<StoreHealth> health)
      : Connection(std::move(health)), db_(db), path_(std::move(path)), watch_(std::make_shared<StorageWatch>(path_)) {
    sqlite3_busy_handler(db_, &SqliteConnection::busyWait, this);
  }
  ~SqliteConnection() override { (void)close(); }

  Store store() const override { return Store::Sqlite; }

  Result<int64_t> exec(std::string_view sql, std::span<const Value> args) override {
    Call call(*this);
    auto stmt = statement(sql, args);
    if (!stmt) return fail(std::move(stmt.error()));
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(error());
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }

  Result<Rows> query(std::string_view sql, std::span<const Value> args, std::size_t limit) override {
    Call call(*this);
    auto stmt = statement(sql, args);
    if (!stmt) return fail(std::move(stmt.error()));
    sqlite3_stmt* s = stmt->get();
    Rows rows;
    const int columns = sqlite3_column_count(s);
    int rc = SQLITE_DONE;
    while ((limit == 0 || rows.size() < limit) && (rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::vector<Value> values;
      values.reserve(columns);
      for (int i = 0; i < columns; ++i) values.push_back(column(s, i));
      rows.emplace_back(std::move(values));
    }
    if (limit == 0 || rows.size() < limit) {
      if (rc != SQLITE_DONE) return fail(error());
    }
    return rows;
  }

  Result<> script(std::string_view sql) override {
    Call call(*this);
    std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      return fail(error(why));
    }
    return {};
  }

  Result<> command(std::string_view sql) override {
    auto r = exec(sql, {});
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  // IMMEDIATE takes the write lock at once, so two processes never both
  // read under a shared lock and then race to write.
  Result<> begin() override {
    snapshot_ = false;
    return command("BEGIN IMMEDIATE");
  }

  // A deferred BEGIN takes no lock until the first read, which fixes the
  // snapshot: the read comes at once, so the snapshot is the store as of
  // this call. In write-ahead logging a reader never waits for the writer.
  Result<> beginSnapshot() override {
    snapshot_ = true;
    if (auto r = command("BEGIN"); !r) return r;
    if (auto r = query("SELECT 1 FROM sqlite_master LIMIT 1", {}, 1); !r) {
      (void)rollback();
      return fail(std::move(r.error()));
    }
    return {};
  }

  Result<> commit() override {
    // A write looks at the names; a snapshot, which writes nothing, checks.
    if (auto ok = snapshot_ ? watch_->check() : watch_->checkNow(); !ok) {
      (void)command("ROLLBACK");
      return ok;
    }
    auto r = command("COMMIT");
    if (!r && sqlite3_get_autocommit(db_) == 0) (void)command("ROLLBACK");
    return r;
  }

  Result<> rollback() override {
    if (sqlite3_get_autocommit(db_) != 0) return {};  // SQLite already rolled it back
    Call call(*this, true);
    return command("ROLLBACK");
  }

  Result<> checkStorage() override { return watch_->checkNow(); }

  // Interrupts a statement once it has run `steps` virtual machine steps
  // (rounded up to a multiple of kStepsPerCheck): the count starts again
  // each time a statement begins running.
  void limitSteps(uint64_t steps) {
    budget_ = std::make_unique<StepBudget>(StepBudget{(steps + kStepsPerCheck - 1) / kStepsPerCheck, 0});
    sqlite3_trace_v2(
        db_, SQLITE_TRACE_STMT,
        [](unsigned, void* budget, void*, void*) {
          static_cast<StepBudget*>(budget)->checks = 0;
          return 0;
        },
        budget_.get());
    sqlite3_progress_handler(
        db_, kStepsPerCheck,
        [](void* budget) {
          auto* b = static_cast<StepBudget*>(budget);
          return ++b->checks > b->limit ? 1 : 0;
        },
        budget_.get());
  }

  std::function<Result<>()> storageCheck() override {
    return [watch = watch_] { return watch->check(); };
  }

  Result<> close() override {
    if (db_ == nullptr) return {};
    for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    int rc = sqlite3_close(db_);
    std::string why = rc == SQLITE_OK ? "" : sqlite3_errmsg(db_);
    if (rc != SQLITE_OK) sqlite3_close_v2(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) return fail(Error::internal("closing the database: " + why));
    return {};
  }

 private:
  // A prepared statement with its arguments bound; resets itself (and drops
  // its bindings) when it goes out of scope, and finalizes itself when it
  // is not cached.
  class Bound {
   public:
    Bound(sqlite3_stmt* s, bool owned) : s_(s), owned_(owned) {}
    Bound(Bound&& o) noexcept : s_(std::exchange(o.s_, nullptr)), owned_(o.owned_) {}
    Bound& operator=(Bound&&) = delete;
    ~Bound() {
      if (s_ == nullptr) return;
      if (owned_) {
        sqlite3_finalize(s_);
      } else {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
      }
    }
    sqlite3_stmt* get() const { return s_; }

   private:
    sqlite3_stmt* s_;
    bool owned_;
  };

  // The outermost call of the connection: the deadline of its busy waits,
  // and one wait for the store health's count.
  class Call {
   public:
    explicit Call(SqliteConnection& c, bool cleanup = false) : c_(c) {
      if (c_.calls_++ > 0) return;
      c_.busyUntil_ = c_.deadlineFor(std::min<std::chrono::milliseconds>(kBusyLimit, c_.health_->limit()), cleanup);
      c_.busyFrom_ = Clock::now();
      waiting_.emplace(c_.waits_);
    }
    ~Call() { --c_.calls_; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    SqliteConnection& c_;
    std::optional<StoreHealth::Waiting> waiting_;
  };

  // Waits for another connection's write lock, more briefly at first, until
  // the call's deadline.
  static int busyWait(void* self, int attempt) {
    static constexpr std::array<int, 12> pauses = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    auto& c = *static_cast<SqliteConnection*>(self);
    const auto now = Clock::now();
    if (now >= c.busyUntil_) return 0;
    const std::chrono::milliseconds pause(pauses[std::min<std::size_t>(attempt, pauses.size() - 1)]);
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, c.busyUntil_ - now));
    return 1;
  }

  Error error() const { return error(sqlite3_errmsg(db_)); }
  // The failure with its text: a write lock that stayed taken is the store
  // not answering; a failure of the storage itself is reported to the
  // store's health.
  Error error(std::string why) const {
    const int code = sqlite3_extended_errcode(db_);
    if ((code & 0xff) == SQLITE_BUSY) {
      health_->noAnswer();
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - busyFrom_);
      return notAnswering("the database file stayed locked by another connection for " +
                          std::to_string(waited.count()) + " ms");
    }
    if (storageFault(code)) health_->fault(why);
    return Error::internal(std::move(why));
  }

  Result<Bound> statement(std::string_view sql, std::span<const Value> args) {
    if (db_ == nullptr) return fail(Error::internal("the database is closed"));
    sqlite3_stmt* s = nullptr;
    bool owned = false;
    if (auto it = cache_.find(sql); it != cache_.end()) {
      s = it->second;
    } else {
      const char* tail = nullptr;
      const bool keep = cache_.size() < kStatementCacheLimit;
      int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                                  &s, &tail);
      if (rc != SQLITE_OK) return fail(error());
      if (s == nullptr) return fail(Error::internal("empty statement"));
      std::string_view rest(tail, sql.data() + sql.size() - tail);
      if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        sqlite3_finalize(s);
        return fail(Error::internal("more than one statement in one call: run them as a script"));
      }
      if (keep) {
        cache_.emplace(std::string(sql), s);
      } else {
        owned = true;
      }
    }
    Bound bound(s, owned);
    const int expected = sqlite3_bind_parameter_count(s);
    if (expected != static_cast<int>(args.size()))
      return fail(Error::internal("the statement takes " + std::to_string(expected) + " arguments, " +
                                  std::to_string(args.size()) + " given"));
    for (int i = 0; i < expected; ++i) {
      if (int rc = bind(s, i + 1, args[i]); rc != SQLITE_OK) return fail(error());
    }
    return bound;
  }

  static int bind(sqlite3_stmt* s, int i, const Value& v) {
    switch (v.type()) {
      case Type::Null: return sqlite3_bind_null(s, i);
      case Type::Integer: return sqlite3_bind_int64(s, i, v.integer());
      case Type::Real: return sqlite3_bind_double(s, i, v.real());
      case Type::Text: {
        std::string_view t = v.bytes();
        return sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
      }
      case Type::Blob: {
        std::string_view b = v.bytes();
        // A null pointer would bind NULL, so an empty blob is bound as such.
        if (b.empty()) return sqlite3_bind_zeroblob(s, i, 0);
        return sqlite3_bind_blob64(s, i, b.data(), b.size(), SQLITE_STATIC);
      }
    }
    return SQLITE_MISUSE;
  }

  static Value column(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER: return sqlite3_column_int64(s, i);
      case SQLITE_FLOAT: return sqlite3_column_double(s, i);
      case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
      }
      case SQLITE_BLOB: {
        auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
        auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
        return p == nullptr ? Bytes() : Bytes(p, p + n);
      }
      default: return nullptr;
    }
  }

  static constexpr int kStepsPerCheck = 10000;
  struct StepBudget {
    uint64_t limit = 0;   // checks a statement may pass
    uint64_t checks = 0;  // checks passed by the running statement
  };

  sqlite3* db_;
  std::string path_;
  std::shared_ptr<StorageWatch> watch_;
  bool snapshot_ = false;         // the transaction open is a snapshot
  int calls_ = 0;                 // calls in progress, the outermost one included
  Clock::time_point busyUntil_;   // the outermost call's deadline
  Clock::time_point busyFrom_;    // and its start
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
  std::unique_ptr<StepBudget> budget_;  // outlives the handle: close() runs first
};

std::string systemError(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

Result<std::unique_ptr<Database>> openSqlite(const std::string& path, bool create, std::shared_ptr<StoreHealth> health) {
  struct stat st;
  const bool present = ::lstat(path.c_str(), &st) == 0;
  if (create) {
    if (present) return fail(ErrorKind::AlreadyExists, path);
    // Owner-only from the first moment: SQLite gives its -wal and -shm
    // files the same permission.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return fail(ErrorKind::AlreadyExists, path);
      return fail(Error::internal(systemError("cannot create", path)));
    }
    ::close(fd);
  } else if (!present) {
    return fail(ErrorKind::NotFound, path);
  }

  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return fail(Error::internal("cannot open " + path + ": " + why));
  }
  sqlite3_extended_result_codes(handle, 1);
  auto db = std::make_unique<Database>(std::make_unique<SqliteConnection>(handle, path, std::move(health)));

  auto mode = db->queryRow("PRAGMA journal_mode=WAL");
  if (!mode) return fail(mode.error().wrap("setting up " + path));
  if (!*mode || (*mode)->text(0) != "wal")
    return fail(Error::internal("setting up " + path + ": write-ahead logging is not available"));
  for (const char* pragma : {"PRAGMA foreign_keys=1", "PRAGMA synchronous=FULL"}) {
    if (auto r = db->query(pragma); !r) return fail(r.error().wrap("setting up " + path));
  }
  if (auto ping = db->queryRow("SELECT 1"); !ping) return fail(ping.error().wrap("cannot open " + path));
  return db;
}

}  // namespace cv::db

namespace cv::db {

namespace {

// An existing file opened read-only, but able to read a live write-ahead log
// beside it, with extended result codes.
Result<sqlite3*> openReadOnlyHandle(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(ErrorKind::NotFound, path);
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return fail(Error::internal("cannot open " + path + ": " + why));
  }
  sqlite3_extended_result_codes(handle, 1);
  return handle;
}

}  // namespace

Result<std::unique_ptr<Database>> openSqliteReadOnly(const std::string& path, std::shared_ptr<StoreHealth> health) {
  auto opened = openReadOnlyHandle(path);
  if (!opened) return fail(opened.error());
  sqlite3* handle = *opened;
  auto db = std::make_unique<Database>(std::make_unique<SqliteConnection>(handle, path, std::move(health)));
  if (auto ping = db->queryRow("SELECT 1"); !ping) return fail(ping.error().wrap("cannot open " + path));
  return db;
}

Result<std::unique_ptr<Database>> openSqliteUntrusted(const std::string& path, uint64_t stepsPerStatement) {
  auto opened = openReadOnlyHandle(path);
  if (!opened) return fail(opened.error());
  sqlite3* handle = *opened;
  // Set before the schema is first read, so that nothing the file defines
  // runs with more than these rights.
  for (const auto& [option, value] : {std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}, {SQLITE_DBCONFIG_DEFENSIVE, 1},
                                      {SQLITE_DBCONFIG_ENABLE_VIEW, 0}, {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}}) {
    if (sqlite3_db_config(handle, option, value, nullptr) != SQLITE_OK) {
      sqlite3_close(handle);
      return fail(Error::internal("cannot open " + path + ": the SQLite library refuses its safety settings"));
    }
  }
  auto connection = std::make_unique<SqliteConnection>(handle, path, nullptr);
  connection->limitSteps(stepsPerStatement);
  auto db = std::make_unique<Database>(std::move(connection));
  for (const char* pragma : {"PRAGMA cell_size_check=ON", "PRAGMA busy_timeout=5000"})
    if (auto r = db->query(pragma); !r) return fail(r.error().wrap("setting up " + path));
  if (auto ping = db->queryRow("SELECT 1"); !ping) return fail(ping.error().wrap("cannot open " + path));
  return db;
}

Result<void> backupSqlite(const std::string& from, const std::string& to, const BackupProgress& progress) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return fail(ErrorKind::NotFound, from);
  // The copy holds every secret the vault holds: owner-only from the start.
  int fd = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail(ErrorKind::AlreadyExists, to);
    return fail(Error::internal(systemError("cannot create", to)));
  }
  ::close(fd);
  auto removeCopy = [&] {
    ::unlink(to.c_str());
    ::unlink((to + "-journal").c_str());
  };

  sqlite3* source = nullptr;
  sqlite3* target = nullptr;
  auto closeBoth = [&] {
    sqlite3_close(source);
    sqlite3_close(target);
  };
  int rc = sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_open_v2(to.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = sqlite3_errstr(rc);
    closeBoth();
    removeCopy();
    return fail(Error::internal("cannot open the backup: " + why));
  }
  sqlite3_busy_timeout(source, 5000);
  sqlite3_busy_timeout(target, 5000);
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
  if (backup == nullptr) {
    std::string why = sqlite3_errmsg(target);
    closeBoth();
    removeCopy();
    return fail(Error::internal("cannot start the backup: " + why));
  }
  // Every batch of pages is copied inside one read transaction of the
  // source, held from the first to the last: a consistent snapshot, which a
  // write to the live vault does not restart (as it would between
  // transactions of their own), and writers go on meanwhile (write-ahead
  // logging lets a reader and a writer run together).
  rc = sqlite3_exec(source, "BEGIN; SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
    if (rc == SQLITE_OK && progress) {
      const int pages = sqlite3_backup_pagecount(backup);
      progress(pages - sqlite3_backup_remaining(backup), pages);
    }
  }
  if (rc == SQLITE_DONE && progress) progress(sqlite3_backup_pagecount(backup), sqlite3_backup_pagecount(backup));
  sqlite3_backup_finish(backup);
  sqlite3_exec(source, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_DONE) {
    std::string why = sqlite3_errstr(rc);
    closeBoth();
    removeCopy();
    return fail(Error::internal("backup failed: " + why));
  }
  // The copy is a single self-contained file: leave it in rollback-journal
  // mode so that no -wal file is needed beside it.
  char* err = nullptr;
  rc = sqlite3_exec(target, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &err);
  sqlite3_free(err);
  const int closed = sqlite3_close(target);
  target = nullptr;
  sqlite3_close(source);
  source = nullptr;
  if (rc != SQLITE_OK || closed != SQLITE_OK) {
    removeCopy();
    return fail(Error::internal("backup failed: cannot finish " + to));
  }
  // Make the copy durable before reporting success.
  fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    return fail(Error::internal(systemError("cannot sync", to)));
  }
  ::close(fd);
  return {};
}

}  // namespace cv::db
