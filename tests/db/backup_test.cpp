// The online backup of a SQLite file: a copy of many batches of pages,
// taken while another connection keeps writing, is one snapshot, and its
// progress only moves forward.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;

TEST(SqliteBackup, ALiveFileIsCopiedInBatchesAsOneSnapshot) {
  std::string templ = (fs::temp_directory_path() / "cv-backup-test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  const std::string live = (dir / "live.db").string(), copy = (dir / "copy.db").string();

  auto db = openSqlite(live, true);
  ASSERT_TRUE(db) << db.error().message;
  // About 4 MiB: a good many batches.
  for (const char* statement :
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB NOT NULL)",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
        "INSERT INTO t(b) SELECT randomblob(4000) FROM n"})
    ASSERT_TRUE((*db)->exec(statement)) << statement;

  // Every commit adds a row and changes a page the copy already holds.
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    while (!stop) {
      if (!(*db)->exec("INSERT INTO t(b) VALUES (randomblob(100))")) break;
      if (!(*db)->exec("UPDATE t SET b=randomblob(4000) WHERE id=1")) break;
      ++commits;
    }
  });
  while (commits < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto done = backupSqlite(live, copy, [&](int64_t copied, int64_t pages) { calls.emplace_back(copied, pages); });
  const int during = commits;
  stop = true;
  writer.join();
  ASSERT_TRUE(done) << done.error().message;

  ASSERT_GE(calls.size(), 4u);
  const int64_t pages = calls.back().second;
  EXPECT_EQ(calls.back().first, pages);
  // A backup begun again (as a write would make one outside a snapshot)
  // shows as a count that falls back or a page count that changes.
  std::size_t steady = 1;
  while (steady < calls.size() && calls[steady].second == pages && calls[steady].first > calls[steady - 1].first)
    ++steady;
  EXPECT_EQ(steady, calls.size()) << "call " << steady << " of " << calls.size() << ": " << calls[steady].first
                                  << " of " << calls[steady].second;

  auto copied = openSqliteReadOnly(copy);
  ASSERT_TRUE(copied) << copied.error().message;
  auto check = (*copied)->queryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check);
  EXPECT_EQ((**check).text(0), "ok");
  // The rows of one moment: none missing below the newest.
  auto rows = (*copied)->queryRow("SELECT count(*), max(id) FROM t");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((**rows).integer(0), (**rows).integer(1));
  EXPECT_GE((**rows).integer(0), 1000 + 5);
  EXPECT_LE((**rows).integer(0), 1000 + during + 1);

  copied->reset();
  db->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace cv::db
