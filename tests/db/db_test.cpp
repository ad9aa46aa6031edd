// The database layer on both stores: one suite, run on a temporary SQLite
// file and on a schema of its own in the test PostgreSQL server.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/pg_scratch.h"

namespace cv::db {

// Checks the database layer through its public calls, mostly once per store. StoreTest opens db_
// on a new location and creates the tables of kSchema, then each test works through db_, a
// transaction begun on it, or a further connection to the same location. Where the stores differ,
// a test asks GetParam() and expects the behaviour of that store. SqliteTest and PostgresTest
// cover what only one store has, such as file modes or lock and round trip counts, and leave the
// opening to the test. Connections have to end before the folder or schema under them goes. The
// PrintTo overloads give GoogleTest readable values in its messages.
void PrintTo(const Value& v, std::ostream* os) {
  // The table is indexed by the numeric value of Type, so its order has to follow the enum. A blob
  // prints as its size alone; the 256 KiB value of ValuesRoundTrip would otherwise fill the trace.
  static const char* names[] = {"null", "integer", "real", "text", "blob"};
  *os << names[static_cast<int>(v.type())] << "(" << (v.type() == Type::Blob ? std::to_string(v.bytes().size()) + " bytes" : v.text()) << ")";
}

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace, so both overloads stand outside the one below.
void PrintTo(Store s, std::ostream* os) { *os << (s == Store::Sqlite ? "SQLite" : "PostgreSQL"); }

namespace {

namespace fs = std::filesystem;

// One text for both stores: SchemaTextsGetPostgresTypes checks that PostgreSQL turns INTEGER into
// bigint and BLOB into bytea. The columns of vals other than id may be null, so a test can fill
// just the one it is about. The table parents has to come before children, which refers to it.
const char* kSchema =
    "CREATE TABLE vals (id INTEGER PRIMARY KEY, i INTEGER, r DOUBLE PRECISION, t TEXT, b BLOB);\n"
    "CREATE TABLE names (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);\n"
    "CREATE TABLE parents (id TEXT PRIMARY KEY);\n"
    "CREATE TABLE children (id TEXT PRIMARY KEY, parent TEXT NOT NULL REFERENCES parents(id))";

fs::path makeTempDir() {
  // mkdtemp writes the final name over the six X characters, so the template has to be a writable
  // string and afterwards holds the real path.
  std::string templ = (fs::temp_directory_path() / "cv-db-test.XXXXXX").string();
  // An empty path stands for failure; the fixtures assert on it before they build a file name from
  // it.
  if (::mkdtemp(templ.data()) == nullptr) return {};
  return templ;
}

// Takes an Executor, so the same helper reads through a connection, a transaction or a snapshot,
// and shows what that one can see. The table name is pasted into the statement, since a
// placeholder can only stand for a value.
std::vector<int64_t> ids(Executor& db, const char* table) {
  std::vector<int64_t> out;
  auto rows = db.query(std::string("SELECT id FROM ") + table + " ORDER BY id");
  // The message after << is evaluated only when the check fails, so error() is not asked of a
  // successful result. The failure is not fatal: the helper then returns an empty list, and the
  // test is marked failed even if its caller expected none.
  EXPECT_TRUE(rows) << rows.error().message;
  if (rows)
    for (const Row& r : *rows) out.push_back(r.integer(0));
  return out;
}

// Whether it worked, without the value.
template <class T>
Result<> outcome(Result<T> r) {
  // The error is moved on as it is, so its kind and message reach the caller; only the value of a
  // success is dropped. This gives exec, query and commit one common return type.
  if (!r) return fail(std::move(r.error()));
  return {};
}

class StoreTest : public testing::TestWithParam<Store> {
 protected:
  // Runs before each test, so every test starts with empty tables. A fatal failure here skips the
  // test body, but TearDown still runs.
  void SetUp() override {
    if (GetParam() == Store::Sqlite) {
      dir_ = makeTempDir();
      ASSERT_FALSE(dir_.empty());
      location_ = (dir_ / "vault.db").string();
    } else {
      // The macro declares the variable server, which the next line uses to make the schema.
      CV_REQUIRE_POSTGRES(server);
      scratch_.emplace(server);
      ASSERT_FALSE(scratch_->dsn().empty());
      location_ = scratch_->dsn();
    }
    // With true, openDB expects that nothing is there yet, which a new folder or a new schema
    // fulfils.
    auto db = openDB(location_, true);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    // The location string alone selects the store, so this makes sure that the suite really runs
    // on the store it was asked for.
    ASSERT_EQ(db_->store(), GetParam());
    auto made = db_->execScript(kSchema);
    ASSERT_TRUE(made) << made.error().message;
  }

  // The order matters: the connection closes first, then the schema goes, then the folder with the
  // file. After a SetUp that stopped half way some of these are still empty, which reset accepts;
  // dir_ is always empty on PostgreSQL, hence the test before removing.
  void TearDown() override {
    db_.reset();
    scratch_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A second connection to the same database.
  std::unique_ptr<Database> other() {
    // On PostgreSQL openDB with false answers NotFound when the database holds no vault, and
    // kSchema does not make one, so the connection is opened with openPostgres directly.
    auto db = GetParam() == Store::Sqlite ? openDB(location_, false) : openPostgres(location_);
    EXPECT_TRUE(db) << db.error().message;
    return db ? std::move(*db) : nullptr;
  }

  fs::path dir_;
  std::optional<test::ScratchSchema> scratch_;
  // A file path or a DSN, kept so that other() and openReader reach the same database as db_.
  std::string location_;
  std::unique_ptr<Database> db_;
};

// The lambda's result becomes the end of the test name, as in
// Stores/StoreTest.ValuesRoundTrip/Sqlite. GoogleTest wants these names unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, testing::Values(Store::Sqlite, Store::Postgres),
                         [](const auto& info) { return info.param == Store::Sqlite ? "Sqlite" : "Postgres"; });

TEST_P(StoreTest, ValuesRoundTrip) {
  Bytes big(256 * 1024);
  // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, and byte 256 is
  // 1792 + 1 = 1793, which is 1 after the cast. A chunk that was dropped or swapped therefore
  // shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  struct Case {
    const char* column;
    // The two differ only for the bool cases, which come back as the integers 1 and 0.
    Value in, want;
  };
  // The limits of each type: both ends of int64, the smallest positive double, infinity, and empty
  // text and blob, which must not turn into null. A zero inside a blob would cut it short if it
  // were handled as a C string. The UTF-8 literal is split before "de" because d and e are hex
  // digits and would be read as part of the escape.
  const Case cases[] = {
      {"i", 0, 0},
      {"i", INT64_MIN, INT64_MIN},
      {"i", INT64_MAX, INT64_MAX},
      {"i", -1, -1},
      {"i", true, 1},
      {"i", false, 0},
      {"i", nullptr, nullptr},
      {"r", 0.1, 0.1},
      {"r", -1e300, -1e300},
      {"r", 5e-324, 5e-324},
      {"r", HUGE_VAL, HUGE_VAL},
      {"r", nullptr, nullptr},
      {"t", "", ""},
      {"t", "it's a \"quote\", a ?, a $1 and a \\ backslash", "it's a \"quote\", a ?, a $1 and a \\ backslash"},
      {"t", "\xc3\xbcnic\xc3\xb6" "de \xe2\x9c\x93", "\xc3\xbcnic\xc3\xb6" "de \xe2\x9c\x93"},
      {"t", nullptr, nullptr},
      {"b", Bytes{}, Bytes{}},
      {"b", Bytes{0}, Bytes{0}},
      {"b", Bytes{0, 1, 0, 255, 0, '\\', 'x'}, Bytes{0, 1, 0, 255, 0, '\\', 'x'}},
      {"b", big, big},
      {"b", nullptr, nullptr},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + " in column " + c.column);
    ++id;
    // Each case gets a row of its own, found again by id, and leaves the other columns null.
    auto put = db_->exec(std::string("INSERT INTO vals (id, ") + c.column + ") VALUES (?, ?)", {id, c.in});
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ(*put, 1);
    auto row = db_->queryRow(std::string("SELECT ") + c.column + " FROM vals WHERE id = ?", {id});
    ASSERT_TRUE(row) << row.error().message;
    // There are two layers: the Result tells whether the query ran, the optional in it whether
    // there was a row. Hence the double dereference to reach the Row.
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((**row)[0], c.want);
  }
}

TEST_P(StoreTest, TextInABlobColumnReadsAsItsBytes) {
  // The schema keeps some texts in BLOB columns (meta.v); both stores give
  // back the same bytes, backslashes included.
  const std::string text = "10 \\x41 'q'";
  // The text contains a backslash followed by x41. A store that took the argument for an escaped
  // literal would change or refuse it, so it has to travel as plain bytes.
  ASSERT_TRUE(db_->exec("INSERT INTO vals (id, b) VALUES (1, ?)", {text}));
  auto row = db_->queryRow("SELECT b FROM vals WHERE id = 1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), text);
  EXPECT_EQ((*row)->blob(0), Bytes(text.begin(), text.end()));
}

TEST_P(StoreTest, PlaceholdersSkipQuotedText) {
  for (auto [id, t] : {std::pair{1, "x?y"}, {2, "x?y"}, {3, "z"}})
    ASSERT_TRUE(db_->exec("INSERT INTO vals (id, t) VALUES (?, ?)", {id, t}));

  // Only the ? after id > is a placeholder; the one within the quotes is text. If both counted,
  // the single argument would be one too few. Rows 1 and 2 match the text, and id > 1 leaves row
  // 2.
  auto rows = db_->query("SELECT id FROM vals WHERE t = 'x?y' AND id > ? ORDER BY id", {1});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].integer(0), 2);

  // Two quoted question marks and a quoted column name stand around the two real placeholders, so
  // "z" must reach t and 3 must reach id. The selected '?' comes back as a plain question mark.
  auto quoted = db_->query("SELECT id, '?' FROM vals WHERE \"t\" = ? AND t <> '?' AND id >= ?", {"z", 3});
  ASSERT_TRUE(quoted) << quoted.error().message;
  ASSERT_EQ(quoted->size(), 1u);
  EXPECT_EQ((*quoted)[0].integer(0), 3);
  EXPECT_EQ((*quoted)[0].text(1), "?");

  // Too few and too many arguments are both refused with the expected count, instead of being
  // filled up with null or cut off.
  for (std::vector<Value> args : {std::vector<Value>{}, std::vector<Value>{1, 2, 3}}) {
    auto wrong = db_->query("SELECT id FROM vals WHERE id = ? OR id = ?", args);
    ASSERT_FALSE(wrong) << args.size() << " arguments for two placeholders";
    EXPECT_NE(wrong.error().message.find("takes 2 arguments"), std::string::npos) << wrong.error().message;
  }
}

TEST_P(StoreTest, ExecCountsChangedRowsAndQueryRowTakesTheFirst) {
  for (int id = 1; id <= 5; ++id) ASSERT_TRUE(db_->exec("INSERT INTO vals (id, i) VALUES (?, ?)", {id, id * 10}));
  // The rows hold 10, 20, 30, 40 and 50, so three of them match and become 31, 41 and 51. The next
  // statement deletes ids 4 and 5, which leaves 10, 20 and 31 for the checks below.
  auto updated = db_->exec("UPDATE vals SET i = i + 1 WHERE i >= ?", {30});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(*updated, 3);
  auto deleted = db_->exec("DELETE FROM vals WHERE id > ?", {3});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 2);
  // Matching nothing is a success with a count of 0, not an error.
  auto none = db_->exec("DELETE FROM vals WHERE id > 100");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // Three rows answer this query; queryRow hands out the first in the requested order and does not
  // mind the others.
  auto first = db_->queryRow("SELECT id, i FROM vals ORDER BY id DESC");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->integer(0), 3);
  EXPECT_EQ((*first)->integer(1), 31);
  auto missing = db_->queryRow("SELECT id FROM vals WHERE id = ?", {99});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // 10 + 20 + 31 = 61. PostgreSQL gives the sum of a bigint column as numeric, and integer() has
  // to read that as well.
  auto agg = db_->queryRow("SELECT COUNT(*), MAX(i), SUM(i) FROM vals");
  ASSERT_TRUE(agg && *agg);
  EXPECT_EQ((*agg)->integer(0), 3);
  EXPECT_EQ((*agg)->integer(1), 31);
  EXPECT_EQ((*agg)->integer(2), 61);
  // An aggregate over no rows still returns one row, with null in it, so the optional is filled
  // here, unlike for the missing id above.
  auto empty = db_->queryRow("SELECT MAX(i) FROM vals WHERE id > 100");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->isNull(0));
}

TEST_P(StoreTest, TransactionsCommitOrLeaveNoTrace) {
  // Destroy means that the transaction just goes out of scope, neither committed nor rolled back.
  enum class End { Commit, Rollback, Destroy };
  auto reader = other();
  ASSERT_TRUE(reader);
  int64_t id = 0;
  std::vector<int64_t> kept;
  // A commit comes last, so the connection also has to work after a transaction that was dropped.
  // The ids run from 1 to 4 and kept ends as 1 and 4.
  for (End end : {End::Commit, End::Rollback, End::Destroy, End::Commit}) {
    ++id;
    SCOPED_TRACE(id);
    {
      // The inner block ends the transaction's life before the checks that follow it; for Destroy,
      // that is the moment the insert is undone.
      auto tx = db_->begin();
      ASSERT_TRUE(tx) << tx.error().message;
      ASSERT_TRUE(tx->exec("INSERT INTO vals (id) VALUES (?)", {id}));
      EXPECT_EQ(ids(*tx, "vals").back(), id) << "the transaction sees its own write";
      EXPECT_EQ(ids(*reader, "vals"), kept) << "no other connection sees it before the commit";
      if (end == End::Commit) {
        ASSERT_TRUE(tx->commit());
        kept.push_back(id);
      } else if (end == End::Rollback) {
        ASSERT_TRUE(tx->rollback());
      }
      if (end != End::Destroy) {
        EXPECT_FALSE(tx->active());
      }
    }
    EXPECT_EQ(ids(*reader, "vals"), kept);
    // The connection itself can be asked only now: while a transaction is open, it refuses
    // statements made beside it.
    EXPECT_EQ(ids(*db_, "vals"), kept);
  }
}

// A read connection's snapshot shows every commit made before it began and
// nothing later; it neither waits for an open write transaction nor takes
// the advisory lock, and it cannot write.
TEST_P(StoreTest, ReadSnapshotsBesideTheWriter) {
  auto reader = openReader(location_);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_TRUE(db_->exec("INSERT INTO vals (id) VALUES (1)"));

  auto writing = db_->begin();
  ASSERT_TRUE(writing) << writing.error().message;
  // Row 2 stays uncommitted while the snapshot begins, so the snapshot can be neither blocked by
  // it nor see it.
  ASSERT_TRUE(writing->exec("INSERT INTO vals (id) VALUES (2)"));
  {
    auto snap = (*reader)->snapshot();
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(ids(*snap, "vals"), (std::vector<int64_t>{1})) << "only what was committed";
    if (GetParam() == Store::Postgres) {
      // The filter on the backend's own pid leaves out the advisory lock which the open write
      // transaction holds on its own connection.
      auto locks = snap->queryRow("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()");
      // The check also fails when the query worked but gave no row, and then there is no error to
      // print, so the message asks first.
      ASSERT_TRUE(locks && *locks) << (locks ? "" : locks.error().message);
      EXPECT_EQ((*locks)->integer(0), 0);
    }
    ASSERT_TRUE(writing->commit());
    EXPECT_EQ(ids(*snap, "vals"), (std::vector<int64_t>{1})) << "a snapshot keeps the moment it began";
    auto write = snap->exec("INSERT INTO vals (id) VALUES (3)");
    EXPECT_FALSE(write) << "a read connection wrote";
    // The refused write does not keep the snapshot from being ended in the normal way, and the
    // same reader can then begin the next one.
    ASSERT_TRUE(snap->rollback());
  }
  auto next = (*reader)->snapshot();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(ids(*next, "vals"), (std::vector<int64_t>{1, 2})) << "the next snapshot sees the commit";
}

// The storage check can be taken along and used from another thread while
// the connection is in use, and it stays callable after the close.
TEST_P(StoreTest, StorageCheckFromAnotherThread) {
  // Taken before the transaction begins, so that the other thread needs only this callable and
  // does not touch db_.
  auto check = db_->storageCheck();
  auto tx = db_->begin();
  ASSERT_TRUE(tx);
  std::thread other([&] { EXPECT_TRUE(check()); });
  other.join();
  ASSERT_TRUE(tx->commit());
  if (GetParam() == Store::Sqlite) {
    fs::remove(location_);
    auto gone = check();
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().message.find("was removed or replaced while it was open"), std::string::npos);
  }
  ASSERT_TRUE(db_->close());
  // The same callable is used after the close. By then the SQLite file has been removed, so only
  // PostgreSQL is expected to report success.
  EXPECT_EQ(static_cast<bool>(check()), GetParam() == Store::Postgres);
}

TEST_P(StoreTest, OneTransactionAtATime) {
  auto tx = db_->begin();
  ASSERT_TRUE(tx);
  EXPECT_FALSE(db_->begin()) << "a second transaction on the one connection";
  // The statement is refused; it neither joins the open transaction nor waits for it. The last
  // check of this test would otherwise find row 1.
  EXPECT_FALSE(db_->exec("INSERT INTO vals (id) VALUES (1)")) << "a statement beside the open transaction";
  ASSERT_TRUE(tx->commit());
  auto late = tx->exec("INSERT INTO vals (id) VALUES (2)");
  ASSERT_FALSE(late) << "a statement on a finished transaction";
  EXPECT_NE(late.error().message.find("finished"), std::string::npos);
  EXPECT_FALSE(tx->commit());

  auto next = db_->begin();
  ASSERT_TRUE(next);
  // The open transaction passes to the new object and remains usable. Only row 3 is left in the
  // end, since the inserts of 1 and 2 were refused.
  Transaction moved = std::move(*next);
  EXPECT_TRUE(moved.active());
  ASSERT_TRUE(moved.exec("INSERT INTO vals (id) VALUES (3)"));
  ASSERT_TRUE(moved.commit());
  EXPECT_EQ(ids(*db_, "vals"), (std::vector<int64_t>{3}));
}

TEST_P(StoreTest, SavepointsUndoPartOfATransaction) {
  auto tx = db_->begin();
  ASSERT_TRUE(tx);
  // Reduces a result to whether it worked, so the steps below read as a plain sequence; the
  // statements run inside tx.
  auto insert = [&](int64_t id) { return tx->exec("INSERT INTO vals (id) VALUES (?)", {id}).has_value(); };

  ASSERT_TRUE(insert(1));
  ASSERT_TRUE(tx->savepoint("op1"));
  ASSERT_TRUE(insert(2));
  // Releasing a savepoint keeps what was done since it was made, so row 2 stays.
  ASSERT_TRUE(tx->release("op1"));

  ASSERT_TRUE(tx->savepoint("op2"));
  ASSERT_TRUE(insert(3));
  ASSERT_TRUE(tx->savepoint("inner"));
  ASSERT_TRUE(insert(4));
  // Rolling back to a savepoint undoes row 4 but leaves the savepoint itself in place, so the
  // release that follows still finds it.
  ASSERT_TRUE(tx->rollbackTo("inner"));
  ASSERT_TRUE(tx->release("inner"));
  EXPECT_EQ(ids(*tx, "vals"), (std::vector<int64_t>{1, 2, 3}));
  // Takes back row 3 as well, although the inner savepoint within op2 was already released. Rows 1
  // and 2 remain.
  ASSERT_TRUE(tx->rollbackTo("op2"));
  ASSERT_TRUE(tx->release("op2"));

  // A failing operation in its own savepoint: the transaction refuses more
  // statements until it is rolled back to the savepoint, then goes on.
  ASSERT_TRUE(tx->savepoint("op3"));
  ASSERT_TRUE(insert(5));
  EXPECT_FALSE(insert(1)) << "duplicate key";
  EXPECT_TRUE(tx->failed());
  EXPECT_FALSE(insert(6)) << "refused after the error";
  // Clears the failed state and undoes row 5 too, because it was inserted after op3 was made. With
  // row 7 added later, the commit stores 1, 2 and 7.
  ASSERT_TRUE(tx->rollbackTo("op3"));
  EXPECT_TRUE(tx->active());
  ASSERT_TRUE(tx->release("op3"));
  ASSERT_TRUE(insert(7));

  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(ids(*db_, "vals"), (std::vector<int64_t>{1, 2, 7}));

  // The unary plus turns each lambda into a function pointer; without it the three would have
  // different types and could not share one list.
  for (auto misuse : {+[](Transaction& t) { return t.savepoint("bad name; DROP TABLE vals"); },
                      +[](Transaction& t) { return t.release("never_made"); },
                      +[](Transaction& t) { return t.rollbackTo("never_made"); }}) {
    // Every misuse needs a new transaction, since the one before is left failed. It ends with the
    // loop body, so the next begin finds the connection free.
    auto t = db_->begin();
    ASSERT_TRUE(t);
    EXPECT_FALSE(misuse(*t));
    EXPECT_TRUE(t->failed()) << "an error leaves the transaction failed on both stores";
  }
}

TEST_P(StoreTest, AFailedTransactionCommitsNothing) {
  auto tx = db_->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("INSERT INTO vals (id) VALUES (1)"));
  // PostgreSQL refuses all further statements after an error by itself, while SQLite would go on
  // after a broken constraint. The test demands the stricter behaviour on both.
  EXPECT_FALSE(tx->exec("INSERT INTO vals (id) VALUES (1)"));
  EXPECT_TRUE(tx->failed());
  auto refused = tx->query("SELECT id FROM vals");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("earlier statement"), std::string::npos);
  // Committing a failed transaction returns an error and still ends it: the row that was inserted
  // without trouble is gone too, and a new transaction can begin.
  auto commit = tx->commit();
  ASSERT_FALSE(commit);
  EXPECT_NE(commit.error().message.find("rolled back"), std::string::npos);
  EXPECT_TRUE(ids(*db_, "vals").empty());
  EXPECT_TRUE(db_->begin()) << "the connection is usable again";
}

TEST_P(StoreTest, UniqueViolationsAreRecognised) {
  ASSERT_TRUE(db_->exec("INSERT INTO names (id, name) VALUES (1, 'ann')"));
  ASSERT_TRUE(db_->exec("INSERT INTO parents (id) VALUES ('p')"));
  struct Case {
    const char* sql;
    bool unique;
  };
  // Each statement breaks one rule only. The second has a new name and a used id, the first a new
  // id and a used name, so both kinds of unique key are tried separately.
  const Case cases[] = {
      {"INSERT INTO names (id, name) VALUES (2, 'ann')", true},           // UNIQUE column
      {"INSERT INTO names (id, name) VALUES (1, 'bob')", true},           // primary key
      {"INSERT INTO names (id, name) VALUES (3, NULL)", false},           // NOT NULL
      {"INSERT INTO children (id, parent) VALUES ('c', 'nobody')", false},  // foreign key
      {"INSERT INTO nowhere (id) VALUES (1)", false},                     // no such table
  };
  const std::string marker = GetParam() == Store::Postgres ? "SQLSTATE 23505" : "UNIQUE constraint failed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = db_->exec(c.sql);
    ASSERT_FALSE(r);
    // All five errors have the same kind, so a caller can tell a duplicate only through
    // isUniqueViolation. That has to keep working after wrap has added context to the error.
    EXPECT_EQ(r.error().kind, ErrorKind::Internal);
    EXPECT_EQ(isUniqueViolation(r.error()), c.unique) << r.error().message;
    EXPECT_EQ(r.error().message.find(marker) != std::string::npos, c.unique) << r.error().message;
    EXPECT_TRUE(isUniqueViolation(r.error().wrap("context")) == c.unique);
  }
  // The counterpart to the foreign key case: the same row with an existing parent is accepted, so
  // the refusal above was about the parent.
  EXPECT_TRUE(db_->exec("INSERT INTO children (id, parent) VALUES ('c', 'p')"));
}

TEST_P(StoreTest, ScriptsRunSeveralStatementsAsOneUnit) {
  auto tx = db_->begin();
  ASSERT_TRUE(tx);
  // The order shows in the result: row a is inserted while the table has two columns, and ALTER
  // TABLE then gives it the default 7 for n.
  ASSERT_TRUE(tx->execScript("CREATE TABLE extra (k TEXT PRIMARY KEY, v BLOB NOT NULL);"
                             "INSERT INTO extra VALUES ('a', 'x');\n"
                             "ALTER TABLE extra ADD COLUMN n INTEGER NOT NULL DEFAULT 7"));
  ASSERT_TRUE(tx->exec("INSERT INTO extra VALUES ('schema', ?, 1) ON CONFLICT(k) DO UPDATE SET v=excluded.v",
                       {Bytes{'1', '0'}}));
  // Runs the same statement again with another value. The key exists by now, so v is replaced and
  // the table keeps two rows.
  ASSERT_TRUE(tx->exec("INSERT INTO extra VALUES ('schema', ?, 1) ON CONFLICT(k) DO UPDATE SET v=excluded.v",
                       {Bytes{'1', '1'}}));
  ASSERT_TRUE(tx->commit());
  auto rows = db_->query("SELECT k, v, n FROM extra ORDER BY k");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text(1), "x");
  EXPECT_EQ((*rows)[0].integer(2), 7);
  EXPECT_EQ((*rows)[1].blob(1), (Bytes{'1', '1'}));

  EXPECT_FALSE(db_->exec("INSERT INTO vals (id) VALUES (1); INSERT INTO vals (id) VALUES (2)"))
      << "statements with arguments are one at a time";
}

// Statements sent without waiting: PostgreSQL holds them back until the
// next call that waits, SQLite runs them at once. Either way they run in
// their place, and a failing one fails the transaction as any statement's
// failure would.
TEST_P(StoreTest, QueuedStatementsRunInTheirPlace) {
  auto tx = db_->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->queue("INSERT INTO vals (id, t) VALUES (?, ?)", {1, "one"}));
  ASSERT_TRUE(tx->queue("UPDATE vals SET t = ? WHERE id = ?", {"first", 1}));
  ASSERT_TRUE(tx->queueSavepoint("later"));
  ASSERT_TRUE(tx->queue("INSERT INTO vals (id) VALUES (?)", {2}));
  // The query has to wait for its answer, so the held back statements are carried out before it,
  // in the order in which they were queued.
  EXPECT_EQ(ids(*tx, "vals"), (std::vector<int64_t>{1, 2})) << "a statement sees what was queued before it";
  // Works on a savepoint that was itself only queued, and takes back row 2 but not row 1.
  ASSERT_TRUE(tx->rollbackTo("later"));
  ASSERT_TRUE(tx->queueRelease("later"));
  ASSERT_TRUE(tx->queue("INSERT INTO vals (id) VALUES (?)", {3}));
  ASSERT_TRUE(tx->commit()) << "the commit carries the queued statements";
  EXPECT_EQ(ids(*db_, "vals"), (std::vector<int64_t>{1, 3}));
  auto row = db_->queryRow("SELECT t FROM vals WHERE id = 1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), "first");
  EXPECT_TRUE(db_->queue("INSERT INTO vals (id) VALUES (?)", {4})) << "outside a transaction it just runs";
  EXPECT_EQ(ids(*db_, "vals"), (std::vector<int64_t>{1, 3, 4}));
}

TEST_P(StoreTest, AQueuedFailureFailsTheTransaction) {
  ASSERT_TRUE(db_->exec("INSERT INTO vals (id) VALUES (1)"));
  // Tells whether queue may return before its statement has run, which decides where the error
  // appears.
  const bool held = GetParam() == Store::Postgres;
  // What reports the failing queued statement: queue itself where nothing
  // is held back, else the call given here.
  struct Case {
    const char* name;
    std::function<Result<>(Transaction&)> next;
  };
  // One entry for each kind of call that waits for the server. The release names the savepoint
  // that the loop makes before the failure.
  const Case cases[] = {
      {"a statement", [](Transaction& t) { return outcome(t.exec("INSERT INTO vals (id) VALUES (5)")); }},
      {"a query", [](Transaction& t) { return outcome(t.query("SELECT id FROM vals")); }},
      {"a savepoint", [](Transaction& t) { return t.savepoint("after"); }},
      {"a release", [](Transaction& t) { return t.release("before"); }},
      {"a script", [](Transaction& t) { return t.execScript("INSERT INTO vals (id) VALUES (6)"); }},
      {"the commit", [](Transaction& t) { return t.commit(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = db_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->savepoint("before"));
    ASSERT_TRUE(tx->queue("INSERT INTO vals (id) VALUES (2)"));
    // Row 1 exists already. PostgreSQL has not run the statement yet and reports success; SQLite
    // runs it and fails here.
    auto dup = tx->queue("INSERT INTO vals (id) VALUES (1)");
    EXPECT_EQ(dup.has_value(), held);
    if (held) {
      // The call in next would be valid on its own. It has to hand on the duplicate key error of
      // the queued insert rather than an error of its own.
      auto r = c.next(*tx);
      ASSERT_FALSE(r);
      EXPECT_TRUE(isUniqueViolation(r.error())) << "the queued statement's own error: " << r.error().message;
    }
    EXPECT_FALSE(tx->active());
    // Only a failed commit on PostgreSQL leaves through here. On SQLite next is not called, so all
    // six rounds go on to the rollback below.
    if (!tx->failed()) continue;  // the commit ended it
    EXPECT_FALSE(tx->exec("INSERT INTO vals (id) VALUES (7)")) << "refused after the error";
    ASSERT_TRUE(tx->rollbackTo("before")) << "a savepoint made before the failure clears it";
    EXPECT_TRUE(tx->active());
    ASSERT_TRUE(tx->queue("INSERT INTO vals (id) VALUES (3)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(ids(*db_, "vals"), (std::vector<int64_t>{1, 3}));
    // Back to row 1 alone, since the next round inserts row 3 again.
    ASSERT_TRUE(db_->exec("DELETE FROM vals WHERE id <> 1"));
  }
  EXPECT_EQ(ids(*db_, "vals"), (std::vector<int64_t>{1})) << "the failed commit stored nothing";

  // A savepoint queued after the failure was never made: rolling back to it
  // fails, with the first failure, and the transaction stays failed.
  auto tx = db_->begin();
  ASSERT_TRUE(tx);
  if (held) {
    ASSERT_TRUE(tx->queue("INSERT INTO vals (id) VALUES (1)"));
    // Both queue calls succeed because neither has waited. The failed insert in front keeps this
    // savepoint from being made, which comes to light only with rollbackTo.
    ASSERT_TRUE(tx->queueSavepoint("after"));
    auto r = tx->rollbackTo("after");
    ASSERT_FALSE(r);
    EXPECT_TRUE(isUniqueViolation(r.error())) << r.error().message;
  } else {
    EXPECT_FALSE(tx->queueRelease("never_made"));
    EXPECT_FALSE(tx->rollbackTo("never_made"));
  }
  EXPECT_TRUE(tx->failed());
  EXPECT_FALSE(tx->commit());
  EXPECT_TRUE(db_->begin()) << "the connection is usable again";
}

TEST_P(StoreTest, HoldingBackCanBeTurnedOff) {
  auto tx = db_->begin();
  ASSERT_TRUE(tx);
  // From here queue waits for its own statement on PostgreSQL too, so the duplicate is reported by
  // the call that caused it.
  tx->holdBack(false);
  ASSERT_TRUE(tx->queue("INSERT INTO vals (id) VALUES (1)"));
  auto dup = tx->queue("INSERT INTO vals (id) VALUES (1)");
  ASSERT_FALSE(dup) << "reported at once on every store";
  EXPECT_TRUE(isUniqueViolation(dup.error())) << dup.error().message;
  EXPECT_TRUE(tx->failed());
}

TEST_P(StoreTest, BeginCanRunAFirstQuery) {
  ASSERT_TRUE(db_->exec("INSERT INTO vals (id, t) VALUES (1, 'a'), (2, 'b')"));
  Rows rows;
  // This form of begin runs the query as the transaction's first and fills the caller's rows
  // before it returns. The transaction stays open for more.
  auto tx = db_->begin("SELECT id, t FROM vals ORDER BY id DESC LIMIT 1", rows);
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].integer(0), 2);
  EXPECT_EQ(rows[0].text(1), "b");
  ASSERT_TRUE(tx->exec("INSERT INTO vals (id) VALUES (3)"));
  ASSERT_TRUE(tx->commit());

  // A failing first query leaves no transaction open.
  Rows none;
  auto bad = db_->begin("SELECT id FROM nowhere", none);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(none.empty());
  // A connection with an open transaction refuses statements beside it, so this success shows that
  // the failed begin left none behind.
  EXPECT_TRUE(db_->exec("INSERT INTO vals (id) VALUES (4)")) << "no transaction is open";
  EXPECT_EQ(ids(*db_, "vals"), (std::vector<int64_t>{1, 2, 3, 4}));
}

// A deferred begin's query answers with the transaction's first statement:
// on PostgreSQL both take one round trip; a failure of the query is that
// statement's, and the transaction's.
TEST_P(StoreTest, ADeferredBeginTravelsWithTheFirstStatement) {
  ASSERT_TRUE(db_->exec("INSERT INTO vals (id, t) VALUES (1, 'a'), (2, 'b')"));
  const char* newest = "SELECT id, t FROM vals ORDER BY id DESC LIMIT 1";
  {
    // Statements are prepared on first use, which waits for the server.
    auto warm = db_->beginDeferred(newest);
    // Runs both queries once and commits, so that the count below does not include preparing them.
    // The && also fixes the order and stops at the first failure.
    ASSERT_TRUE(warm && warm->firstRows() && warm->queryRow("SELECT COUNT(*) FROM vals") && warm->commit());
  }
  // The counter belongs to the connection and keeps growing, so only the difference to this value
  // says something.
  const uint64_t before = db_->roundTrips();
  auto tx = db_->beginDeferred(newest);
  ASSERT_TRUE(tx) << tx.error().message;
  auto one = tx->queryRow("SELECT COUNT(*) FROM vals");
  ASSERT_TRUE(one && *one) << (one ? "no row" : one.error().message);
  EXPECT_EQ((**one).integer(0), 2);
  auto rows = tx->firstRows();
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text(1), "b");
  if (GetParam() == Store::Postgres) {
    // Measured after firstRows as well: its rows came with the answer to the first statement and
    // cost no further round trip.
    EXPECT_EQ(db_->roundTrips() - before, 1u);
  }
  ASSERT_TRUE(tx->queue("INSERT INTO vals (id) VALUES (3)"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(ids(*db_, "vals"), (std::vector<int64_t>{1, 2, 3}));

  // On PostgreSQL a first query that fails when it runs fails the statement
  // it travels with, firstRows and the transaction; nothing of it is
  // stored. (SQLite runs it at once, as begin does.)
  if (GetParam() != Store::Postgres) return;
  // The table holds three rows, so the divisor is 3 - 3 = 0. The statement is valid when it is
  // prepared and fails only when it runs, which is why beginDeferred itself still succeeds.
  auto bad = db_->beginDeferred("SELECT 1 / (SELECT COUNT(*) - 3 FROM vals)");
  ASSERT_TRUE(bad) << bad.error().message;
  auto cut = bad->exec("INSERT INTO vals (id) VALUES (4)");
  ASSERT_FALSE(cut);
  // The insert is correct, yet it reports the error of the query that was sent along with it.
  EXPECT_NE(cut.error().message.find("division by zero"), std::string::npos) << cut.error().message;
  EXPECT_FALSE(bad->firstRows());
  EXPECT_FALSE(bad->commit());
  EXPECT_EQ(ids(*db_, "vals"), (std::vector<int64_t>{1, 2, 3}));
}

// ---- SQLite ----

class SqliteTest : public testing::Test {
 protected:
  // Makes the folder only. The tests open the file themselves, since several of them are about how
  // it is opened.
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "vault.db").string();
  }
  // Connections are local to the test bodies and so already closed when the folder is removed.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(SqliteTest, FilesAreOwnerOnlyFromTheStart) {
  // With no mask, the mode that the code asks for is the mode the file gets; a usual mask could
  // hide a request that is too wide. The old mask is put back before the first assertion, because
  // it applies to the whole process.
  mode_t old = ::umask(0);
  auto db = openDB(path_, true);
  ::umask(old);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE((*db)->execScript("CREATE TABLE t (a INTEGER)"));
  auto tx = (*db)->begin();
  // A committed write, so that the -wal and -shm files exist to be examined while the connection
  // is open.
  ASSERT_TRUE(tx && tx->exec("INSERT INTO t VALUES (1)") && tx->commit());
  for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
}

// The storage check between commits: a file replaced in its folder is
// noticed at once and a file put back is fine again; a file replaced by
// moving a folder further up, which its folder's events do not show, is
// noticed within a second or so, and refused by a commit.
TEST_F(SqliteTest, StorageCheckSeesWhatHappensToTheFile) {
  const std::string replacedText = "was removed or replaced while it was open";
  // The file lies two folders below dir_, so the test can move the upper one without touching the
  // folder that directly holds the file.
  const fs::path up = dir_ / "up", folder = up / "vault", file = folder / "vault.db";
  fs::create_directories(folder);
  auto db = openDB(file.string(), true);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE((*db)->execScript("CREATE TABLE t (a INTEGER)"));
  // Runs one whole transaction and returns the first error, from begin, the insert or the commit.
  auto write = [&] {
    auto tx = (*db)->begin();
    if (!tx) return outcome(std::move(tx));
    if (auto r = tx->exec("INSERT INTO t VALUES (1)"); !r) return outcome(std::move(r));
    return tx->commit();
  };
  ASSERT_TRUE(write());
  auto check = (*db)->storageCheck();
  ASSERT_TRUE(check());

  fs::rename(file, dir_ / "kept.db");
  // The copy has the same path and the same content but is another file, so the check has to go by
  // the file's identity.
  fs::copy_file(dir_ / "kept.db", file);
  auto replaced = check();
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().message.find(replacedText), std::string::npos) << replaced.error().message;
  // rename replaces the copy with the file that the connection has open. The check must succeed
  // again, so its earlier failure must not stick.
  fs::rename(dir_ / "kept.db", file);
  EXPECT_TRUE(check()) << "the file opened is back";
  ASSERT_TRUE(write());

  // Takes the open file away together with its folder; a new tree with a copy then appears at the
  // old path.
  fs::rename(up, dir_ / "moved");
  fs::create_directories(folder);
  fs::copy_file(dir_ / "moved" / "vault" / "vault.db", file);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A Result<> starts out as a success. The loop asks every 20 ms until the check fails or the
  // deadline passes, and the assertion after it tells the two apart.
  Result<> seen;
  while ((seen = check()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(seen) << "not noticed within 10 s";
  EXPECT_NE(seen.error().message.find(replacedText), std::string::npos) << seen.error().message;
  auto refused = write();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(replacedText), std::string::npos) << refused.error().message;
}

TEST_F(SqliteTest, OpenChecksWhetherTheFileExists) {
  auto missing = openDB(path_, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "not found: " + path_);
  EXPECT_FALSE(fs::exists(path_)) << "opening does not create";

  // The connection closes at the end of the statement and leaves a file without any tables. That
  // is enough for the next call with true to answer AlreadyExists: the file counts, not its
  // content.
  ASSERT_TRUE(openDB(path_, true));
  auto again = openDB(path_, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().message, "already exists: " + path_);
  EXPECT_TRUE(openDB(path_, false));
}

TEST_F(SqliteTest, ConnectionSettings) {
  auto db = openDB(path_, true);
  ASSERT_TRUE(db);
  struct Case {
    const char* pragma;
    Value want;
  };
  // WAL mode is stored in the file, while foreign_keys and synchronous belong to the connection,
  // so each open has to set those two again.
  const Case cases[] = {
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA foreign_keys", 1},
      {"PRAGMA synchronous", 2},  // FULL
  };
  for (const Case& c : cases) {
    auto row = (*db)->queryRow(c.pragma);
    ASSERT_TRUE(row && *row) << c.pragma;
    EXPECT_EQ((**row)[0], c.want) << c.pragma;
  }
}

// A file that anyone may have written: nothing it defines runs, writes are
// refused, and a statement that would run forever ends with an error while
// many cheap ones in a row all pass.
TEST_F(SqliteTest, AnUntrustedFileRunsNothingOfItsOwnAndNoStatementForever) {
  {
    auto db = openDB(path_, true);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE((*db)->execScript(
        "CREATE TABLE t (a INTEGER);"
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM r WHERE n<1000) INSERT INTO t SELECT n FROM r;"
        "CREATE VIEW endless AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM r) SELECT n FROM r;"
        "CREATE TABLE log (a INTEGER);"
        "CREATE TRIGGER copy AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END;"));
    // The file is prepared over an ordinary connection, which is closed before the restricted one
    // opens it.
    ASSERT_TRUE((*db)->close());
  }
  auto untrusted = openSqliteUntrusted(path_, 1'000'000);
  ASSERT_TRUE(untrusted) << untrusted.error().message;
  Database& db = **untrusted;
  struct Case {
    const char* sql;
    std::optional<std::string> error;  // a part of it; none: the statement succeeds
  };
  // The simple count is repeated after the interrupted statement, so running out of budget must
  // end that statement only and leave the connection usable.
  const Case cases[] = {
      {"SELECT count(*) FROM t", std::nullopt},
      {"SELECT count(*) FROM endless", ""},  // views do not run: an error, whichever
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM r) SELECT count(*) FROM r", "interrupted"},
      {"SELECT count(*) FROM t", std::nullopt},
      {"INSERT INTO t VALUES (1)", "readonly"},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    auto r = db.query(c.sql);
    if (!c.error) {
      EXPECT_TRUE(r) << c.sql << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_NE(r.error().message.find(*c.error), std::string::npos) << c.sql << ": " << r.error().message;
    }
  }
  // Each statement has a budget of its own: together these run far past one.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(db.query("SELECT sum(a) FROM t")) << i;
  // The time covers both loops. An endless statement that was not stopped would not come back at
  // all; this bound also catches one that is stopped far too late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// ---- PostgreSQL ----

class PostgresTest : public testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_POSTGRES(server);
    server_ = server;
    scratch_.emplace(server);
    ASSERT_FALSE(scratch_->dsn().empty());
  }
  // Every call opens a further connection to the same schema, which the tests on locks and round
  // trips rely on. On failure it records the error and returns null, so callers assert on the
  // pointer.
  std::unique_ptr<Database> connect() {
    auto db = openPostgres(scratch_->dsn());
    EXPECT_TRUE(db) << db.error().message;
    return db ? std::move(*db) : nullptr;
  }
  // The server's own URL, kept for the test that puts another password into it.
  std::string server_;
  std::optional<test::ScratchSchema> scratch_;
};

TEST_F(PostgresTest, SchemaTextsGetPostgresTypes) {
  auto db = connect();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execScript(kSchema));
  // current_schema() restricts the answer to the test's own schema; a table vals in another schema
  // of the server would add rows.
  auto rows = db->query(
      "SELECT column_name, data_type FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name = 'vals' ORDER BY ordinal_position");
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::string> types;
  for (const Row& r : *rows) types.push_back(r.text(0) + " " + r.text(1));
  EXPECT_EQ(types, (std::vector<std::string>{"id bigint", "i bigint", "r double precision", "t text", "b bytea"}));
}

TEST_F(PostgresTest, OpenDBAsksWhetherAVaultIsThere) {
  auto db = connect();
  ASSERT_TRUE(db);
  // Without a meta table there is no vault. In that state openDB refuses false and accepts true.
  auto exists = pgExists(*db);
  ASSERT_TRUE(exists) << exists.error().message;
  EXPECT_FALSE(*exists);
  auto none = openDB(scratch_->dsn(), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(none.error().message, "not found: that database holds no vault; run init first");
  EXPECT_TRUE(openDB(scratch_->dsn(), true));

  // Once a meta table is there the answers swap: true is refused with AlreadyExists, and false
  // opens.
  ASSERT_TRUE(db->execScript("CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v BLOB NOT NULL)"));
  exists = pgExists(*db);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  auto twice = openDB(scratch_->dsn(), true);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(twice.error().message, "already exists: that database already holds a vault");
  EXPECT_TRUE(openDB(scratch_->dsn(), false));
}

TEST_F(PostgresTest, EveryTransactionHoldsTheAdvisoryLock) {
  auto db = connect();
  ASSERT_TRUE(db);
  // PostgreSQL shows a lock on a single bigint key with its upper half in classid, its lower half
  // in objid, and objsubid 1. The filter on the pid counts only this connection's own lock.
  const char* held =
      "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = 0 AND objid = ? AND objsubid = 1 "
      "AND granted AND pid = pg_backend_pid()";
  auto outside = db->queryRow(held, {kTransactionLockKey});
  ASSERT_TRUE(outside && *outside) << (outside ? "" : outside.error().message);
  EXPECT_EQ((*outside)->integer(0), 0);
  auto tx = db->begin();
  ASSERT_TRUE(tx);
  auto inside = tx->queryRow(held, {kTransactionLockKey});
  ASSERT_TRUE(inside && *inside);
  EXPECT_EQ((*inside)->integer(0), 1);
}

TEST_F(PostgresTest, HeldBackStatementsShareOneRoundTrip) {
  auto db = connect();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execScript(kSchema));
  const char* held =
      "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = ? AND granted AND pid = pg_backend_pid()";
  Rows rows;
  // The transaction is a temporary and ends with this statement; it leaves the query prepared, so
  // the measured begin does not pay for that.
  ASSERT_TRUE(db->begin("SELECT COUNT(*) FROM vals", rows)) << "prepares the query, once";
  uint64_t before = db->roundTrips();
  auto tx = db->begin("SELECT COUNT(*) FROM vals", rows);
  ASSERT_TRUE(tx);
  EXPECT_EQ(db->roundTrips() - before, 1u) << "begin, lock and query";
  auto lock = tx->queryRow(held, {kTransactionLockKey});
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ((*lock)->integer(0), 1) << "the transaction holds the lock";

  ASSERT_TRUE(tx->queue("INSERT INTO vals (id) VALUES (?)", {1}));  // prepared once, first
  ASSERT_TRUE(tx->queue("INSERT INTO vals (id) VALUES (?)", {2}));
  // Reading the ids also carries out both queued inserts, so nothing is pending when the counter
  // is read again.
  ASSERT_TRUE(ids(*tx, "vals").size() == 2);
  before = db->roundTrips();
  ASSERT_TRUE(tx->queueSavepoint("s"));
  ASSERT_TRUE(tx->queue("INSERT INTO vals (id) VALUES (?)", {3}));
  ASSERT_TRUE(tx->queueRelease("s"));
  ASSERT_TRUE(tx->queue("INSERT INTO vals (id) VALUES (?)", {4}));
  EXPECT_EQ(db->roundTrips(), before) << "nothing waited yet";
  // The savepoint, two inserts and the release go out together with the commit, which is the only
  // call here that waits.
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(db->roundTrips() - before, 1u) << "four statements and the commit";
  EXPECT_EQ(ids(*db, "vals"), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(PostgresTest, TheLockSerialisesTransactionsOfTwoConnections) {
  // One connection holds the lock and one is blocked waiting for it, so a third has to look at
  // pg_locks.
  auto a = connect(), b = connect(), watcher = connect();
  ASSERT_TRUE(a && b && watcher);
  ASSERT_TRUE(a->execScript("CREATE TABLE seen (who TEXT PRIMARY KEY, count INTEGER NOT NULL)"));
  // Asked beforehand, because b cannot answer a query while its thread is waiting in begin.
  auto pid = b->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid && *pid);
  const int64_t bPid = (*pid)->integer(0);

  auto first = a->begin();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->exec("INSERT INTO seen VALUES ('a', 0)"));

  // Read by the main thread while the other still runs, hence atomic. The plain string bError is
  // read only after the join.
  std::atomic<bool> began{false};
  std::string bError;
  std::thread second([&] {
    auto tx = b->begin();  // waits for a's transaction to end
    began = true;
    if (!tx) {
      bError = tx.error().message;
      return;
    }
    auto n = tx->queryRow("SELECT COUNT(*) FROM seen");
    // Stores how many rows b saw, counted before its own insert, so the main thread can check the
    // order afterwards. A missing row would be stored as -1.
    if (!n || !tx->exec("INSERT INTO seen VALUES ('b', ?)", {n && *n ? (*n)->integer(0) : -1}) || !tx->commit())
      bError = "b's transaction failed";
  });

  // Wait (bounded) until b is seen queued behind the lock.
  bool waiting = false;
  // At most 2000 rounds with 5 ms of sleep, so about 10 s plus the queries. Waiting for the entry
  // in pg_locks, not for a fixed time, makes sure that b has really reached the lock.
  for (int i = 0; i < 2000 && !waiting; ++i) {
    auto w = watcher->queryRow(
        "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = ? AND NOT granted AND pid = ?",
        {kTransactionLockKey, bPid});
    waiting = w && *w && (*w)->integer(0) == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Not fatal, so the test goes on to a's commit, which is what lets b continue.
  EXPECT_TRUE(waiting) << "b never waited for the lock";
  EXPECT_FALSE(began) << "b began while a held the lock";
  ASSERT_TRUE(first->commit());
  second.join();
  EXPECT_EQ(bError, "");

  auto rows = a->query("SELECT who, count FROM seen ORDER BY who");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].integer(1), 1) << "b ran after a's commit and saw its row";
}

TEST_F(PostgresTest, ConnectionFailuresNeverShowThePassword) {
  const std::string password = "wrong-secret-4711";
  // The server's URL with its password replaced.
  std::string url = server_;
  std::size_t at = url.rfind('@'), colon = url.find(':', url.find("://") + 3);
  ASSERT_NE(at, std::string::npos);
  url = url.substr(0, colon + 1) + password + url.substr(at);
  // No database server is expected on port 1, so this attempt fails to connect, while the other
  // URL reaches the server and fails at the login.
  std::string closedPort = "postgresql://cindervale:" + password + "@127.0.0.1:1/db";

  for (const std::string& bad : {url, closedPort}) {
    auto db = openPostgres(bad);
    ASSERT_FALSE(db) << bad;
    EXPECT_TRUE(db.error().message.starts_with("cannot reach the Postgres database: ")) << db.error().message;
    EXPECT_EQ(db.error().message.find(password), std::string::npos) << db.error().message;
  }
}

TEST(PostgresReconnect, SurvivesServerRestarts) {
  // Called only for its check; the shared server is not used, because this test stops and restarts
  // the one it works on.
  CV_REQUIRE_POSTGRES(unused);
  test::PrivateCluster cluster;
  ASSERT_TRUE(cluster.ok());
  auto opened = openPostgres(cluster.dsn());
  ASSERT_TRUE(opened) << opened.error().message;
  Database& db = **opened;
  ASSERT_TRUE(db.execScript("CREATE TABLE r (n INTEGER PRIMARY KEY)"));
  // Takes an Executor, so it inserts through the connection as well as through a transaction.
  auto insert = [](Executor& e, int64_t n) { return e.exec("INSERT INTO r VALUES (?)", {n}); };
  ASSERT_TRUE(insert(db, 1));

  // The first transaction after a restart runs on a new connection.
  ASSERT_TRUE(cluster.restart());
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(insert(*tx, 2));
    ASSERT_TRUE(tx->commit());
  }

  // A transaction cut by a restart fails and is not replayed; the next works.
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insert(*tx, 3));
    ASSERT_TRUE(cluster.restart());
    // Row 3 was lost with the old server process. Running this insert alone on a new connection
    // would store half a transaction, so it has to fail.
    auto cut = insert(*tx, 4);
    EXPECT_FALSE(cut);
    EXPECT_TRUE(tx->failed());
    EXPECT_FALSE(tx->commit());
  }
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(insert(*tx, 5));
    ASSERT_TRUE(tx->commit());
  }

  // Statements held back when the server goes: whatever waits next
  // reports the loss, and the next transaction runs on a new connection.
  for (bool viaCommit : {false, true}) {
    SCOPED_TRACE(viaCommit ? "commit" : "statement");
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->queue("INSERT INTO r VALUES (?)", {7}));
    ASSERT_TRUE(cluster.restart());
    (void)tx->queue("INSERT INTO r VALUES (?)", {8});  // may find the connection gone already
    // The conditional needs one type for both branches, so the row count of the insert is dropped
    // through outcome.
    auto cut = viaCommit ? tx->commit() : outcome(insert(*tx, 9));
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().message.find("connection"), std::string::npos) << cut.error().message;
    // The statement only left the transaction failed, and its commit must then fail as well. In
    // the other round the commit has already been tried.
    if (!viaCommit) {
      EXPECT_FALSE(tx->commit());
    }
    Rows rows;
    // tx is still in scope here, so its failed commit must have freed the connection, or this
    // begin would be refused.
    auto next = db.begin("SELECT COUNT(*) FROM r", rows);
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_TRUE(next->queue("INSERT INTO r VALUES (?)", {viaCommit ? 11 : 10}));
    ASSERT_TRUE(next->commit());
  }

  // A statement outside a transaction after a restart.
  ASSERT_TRUE(cluster.restart());
  // A single statement also gets a new connection by itself. Missing from the list are 3, 4, 7, 8
  // and 9, the rows of the transactions that were cut; 10 and 11 come from the two rounds above.
  auto rows = db.query("SELECT n FROM r ORDER BY n");
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<int64_t> got;
  for (const Row& r : *rows) got.push_back(r.integer(0));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 5, 10, 11}));

  // While the server is down, operations fail cleanly; afterwards they work.
  ASSERT_TRUE(cluster.halt());
  auto down = db.begin();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("cannot reach the Postgres database")) << down.error().message;
  EXPECT_FALSE(db.query("SELECT 1"));
  ASSERT_TRUE(cluster.start());
  // The same Database object is used throughout, so it has to recover by itself once the server is
  // back, even after failed attempts.
  auto up = db.begin();
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(insert(*up, 6));
  EXPECT_TRUE(up->commit());
}

}  // namespace
}  // namespace cv::db
