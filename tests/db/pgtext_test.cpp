// Statement rewriting for PostgreSQL, URL scrubbing, and value conversions.
#include <gtest/gtest.h>

#include "db/database.h"

namespace cv::db {
namespace {

// Placeholders and type names follow different rules. A ? inside single or double quotes stays as
// it is, and a doubled quote as in 'it''s ?' does not end the quoted run. Type names are replaced
// even inside quotes, so DEFAULT 'INTEGER' becomes DEFAULT 'BIGINT', but only as whole uppercase
// words in a text whose first word is CREATE or ALTER, in either case and after optional
// whitespace.
TEST(ToPostgres, RewritesPlaceholdersAndSchemaTypes) {
  struct Case {
    const char* sql;
    const char* want;
  };
  // The row with eleven placeholders checks that numbering carries on into two digits, and the
  // unterminated quote checks that a run without an end reaches to the end of the text.
  const Case cases[] = {
      // placeholders, numbered in order, never inside quoted runs
      {"SELECT 1", "SELECT 1"},
      {"SELECT a FROM t WHERE b=? AND c=?", "SELECT a FROM t WHERE b=$1 AND c=$2"},
      {"SELECT ? , '?', ?", "SELECT $1 , '?', $2"},
      {"UPDATE t SET a='it''s ?' WHERE b=?", "UPDATE t SET a='it''s ?' WHERE b=$1"},
      {"SELECT \"odd?col\" FROM t WHERE x=?", "SELECT \"odd?col\" FROM t WHERE x=$1"},
      {"SELECT '\"?' , ?", "SELECT '\"?' , $1"},
      {"SELECT \"'?\" , ?", "SELECT \"'?\" , $1"},
      {"SELECT 'unterminated ? ?", "SELECT 'unterminated ? ?"},
      {"??", "$1$2"},
      {"VALUES (?,?,?,?,?,?,?,?,?,?,?)", "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)"},
      // column types, only in texts that begin with CREATE or ALTER
      {"CREATE TABLE t (a INTEGER PRIMARY KEY, b BLOB NOT NULL)", "CREATE TABLE t (a BIGINT PRIMARY KEY, b BYTEA NOT NULL)"},
      {"  \n\tcreate table t (a INTEGER)", "  \n\tcreate table t (a BIGINT)"},
      {"ALTER TABLE t ADD COLUMN n INTEGER NOT NULL DEFAULT 0", "ALTER TABLE t ADD COLUMN n BIGINT NOT NULL DEFAULT 0"},
      {"Alter\tTABLE t ADD b BLOB", "Alter\tTABLE t ADD b BYTEA"},
      {"CREATE TABLE t (a INTEGERS, b blob, c _BLOB, d BLOB_, e Integer)",
       "CREATE TABLE t (a INTEGERS, b blob, c _BLOB, d BLOB_, e Integer)"},
      {"CREATE TABLE t(a INTEGER,b BLOB);CREATE TABLE u(c INTEGER)",
       "CREATE TABLE t(a BIGINT,b BYTEA);CREATE TABLE u(c BIGINT)"},
      {"CREATE TABLE t (a TEXT DEFAULT 'INTEGER')", "CREATE TABLE t (a TEXT DEFAULT 'BIGINT')"},
      {"CREATE INDEX i ON t(a) WHERE a != ?", "CREATE INDEX i ON t(a) WHERE a != $1"},
      {"CREATE TABLE x1(a INTEGER)", "CREATE TABLE x1(a BIGINT)"},
      {"CREATEX TABLE t (a INTEGER)", "CREATEX TABLE t (a INTEGER)"},
      {"CREATE", "CREATE"},
      {"INSERT INTO t VALUES ('INTEGER', ?)", "INSERT INTO t VALUES ('INTEGER', $1)"},
      {"SELECT CAST(a AS INTEGER) FROM t -- CREATE BLOB", "SELECT CAST(a AS INTEGER) FROM t -- CREATE BLOB"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(toPostgres(c.sql), c.want) << c.sql;
}

TEST(ScrubDSN, HidesTheUrlAndItsPassword) {
  struct Case {
    const char* message;
    const char* url;
    const char* want;
  };
  // A password is hidden both as written in the URL and percent-decoded, so p%40ss%2Fword also
  // hides p@ss/word. In u:a@b@db the last @ starts the host, making the password a@b. An empty
  // password must replace nothing, and a location without a scheme is still hidden as a whole.
  const Case cases[] = {
      {"dial postgres://u:s3cret@db:5432/v failed", "postgres://u:s3cret@db:5432/v", "dial [database url] failed"},
      {"auth failed with s3cret", "postgres://u:s3cret@db/v", "auth failed with [password]"},
      {"p@ss/word and p%40ss%2Fword", "postgresql://u:p%40ss%2Fword@db/v", "[password] and [password]"},
      {"x s3cret x s3cret", "postgres://u:s3cret@db/v?sslmode=disable", "x [password] x [password]"},
      {"no secret here", "postgres://u@db/v", "no secret here"},
      {"user u, empty password", "postgres://u:@db/v", "user u, empty password"},
      {"host db only", "postgres://db/v", "host db only"},
      {"query pw qsecret", "postgres://db/v?sslmode=require&password=qsecret", "query pw [password]"},
      {"at in pw: a@b", "postgres://u:a@b@db/v", "at in pw: [password]"},
      {"nothing to scrub", "", "nothing to scrub"},
      {"not a url: s3cret", "s3cret", "not a url: [database url]"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrubDSN(c.message, c.url), c.want) << c.message << " / " << c.url;
}

// Each value is read through every accessor, whatever type it holds. Text converts to a number
// only when all of it is numeric, so "42" gives 42 but "4x" gives 0, and the real 2.5 reads as the
// integer 2.
TEST(Value, ReadsWithSqliteConversions) {
  // Zero bytes at both ends show that blobs are carried by length. The expected text needs its
  // explicit length of 3 for the same reason, since a plain C string would end at the first zero
  // byte.
  const Bytes zeros{0, 'a', 0};
  struct Case {
    Value v;
    Type type;
    int64_t integer;
    double real;
    std::string text;
  };
  const Case cases[] = {
      {Value(), Type::Null, 0, 0, ""},
      {Value(std::optional<int>()), Type::Null, 0, 0, ""},
      {Value(true), Type::Integer, 1, 1, "1"},
      {Value(false), Type::Integer, 0, 0, "0"},
      {Value(INT64_MIN), Type::Integer, INT64_MIN, -9223372036854775808.0, "-9223372036854775808"},
      {Value(2.5), Type::Real, 2, 2.5, "2.5"},
      {Value("42"), Type::Text, 42, 42, "42"},
      {Value("4x"), Type::Text, 0, 0, "4x"},
      {Value(std::string_view("a?b")), Type::Text, 0, 0, "a?b"},
      {Value(zeros), Type::Blob, 0, 0, std::string("\0a\0", 3)},
      {Value(std::optional<std::string>("7")), Type::Text, 7, 7, "7"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its expected text; the two null rows share an empty one.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.v.type(), c.type);
    EXPECT_EQ(c.v.integer(), c.integer);
    // Exact comparison works because each expected number, including -2^63, has an exact double
    // representation.
    EXPECT_EQ(c.v.real(), c.real);
    EXPECT_EQ(c.v.text(), c.text);
    // The blob view holds the bytes of the text form for every type, so true yields the single
    // byte '1' and null yields no bytes.
    EXPECT_EQ(c.v.blob(), Bytes(c.text.begin(), c.text.end()));
  }
  // Columns count from 0, so this row has indexes 0 and 1, and 2 is the first one past the end.
  Row row({Value(1), Value("x")});
  EXPECT_TRUE(row.isNull(2)) << "an index past the end reads as NULL";
  EXPECT_EQ(row.text(1), "x");
}

// The match is case-sensitive and needs both slashes after the colon; other strings, such as a
// file path, are not taken for PostgreSQL.
TEST(Locations, PostgresOnlyByItsSchemes) {
  EXPECT_TRUE(isPostgresLocation("postgres://h/d"));
  EXPECT_TRUE(isPostgresLocation("postgresql://h/d"));
  EXPECT_FALSE(isPostgresLocation("POSTGRES://h/d"));
  EXPECT_FALSE(isPostgresLocation("postgres:/h/d"));
  EXPECT_FALSE(isPostgresLocation("./vault.db"));
}

}  // namespace
}  // namespace cv::db
