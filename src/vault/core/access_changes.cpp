/*
 * Judges from the text of an SQL statement whether it may alter what an existing token
 * authenticates as, and writes the stamp that announces such a change on PostgreSQL. The statement
 * is cut into words; its verb tells where the name of the written table stands, and that name
 * decides, apart from two writes that leave existing sessions as they are. Statements with other
 * verbs are judged by whether they mention an access table at all.
 */
#include "vault/core/access_changes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "common/bytes.h"
#include "db/database.h"
#include "vault/core/ids.h"

namespace cv::vault {

namespace {

constexpr std::array<std::string_view, 5> kAccessTables = {"identities", "credentials", "tokens", "bindings",
                                                           "roles"};

bool sameWord(std::string_view a, std::string_view b) {
  // The casts matter because std::tolower is undefined for a negative char, which a non-ASCII byte
  // can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The words of a statement, one at a time: runs of letters, digits and "_",
// and every other character (but white space) on its own.
class Words {
 public:
  explicit Words(std::string_view text) : rest_(text) {}
  std::string_view next() {
    const std::size_t start = rest_.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) {
      rest_ = {};
      return {};
    }
    rest_.remove_prefix(start);
    std::size_t n = 0;
    while (n < rest_.size() && wordChar(rest_[n])) ++n;
    // At least one character is taken, so every call moves forward and an empty word means the end
    // of the text. "last_used_at=?" comes out as "last_used_at", "=" and "?".
    const std::string_view word = rest_.substr(0, std::max<std::size_t>(n, 1));
    rest_.remove_prefix(word.size());
    return word;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

bool accessTable(std::string_view name) {
  return std::any_of(kAccessTables.begin(), kAccessTables.end(), [&](std::string_view t) { return sameWord(t, name); });
}

// Looks at every word, so a table written deep inside a WITH is found. A column or literal of the
// same name matches too, which errs towards reporting a change.
bool namesAccessTable(std::string_view sql) {
  Words words(sql);
  for (std::string_view w = words.next(); !w.empty(); w = words.next())
    if (accessTable(w)) return true;
  return false;
}

// "SET <column>=<one value> [WHERE ...]": an UPDATE that assigns that
// column alone.
bool setsOnly(std::string_view afterTable, std::string_view column) {
  Words words(afterTable);
  if (!sameWord(words.next(), "SET") || !sameWord(words.next(), column) || words.next() != "=") return false;
  // A comma would begin a second assignment and a parenthesis could hold a larger expression, so
  // both refuse. "SET last_used_at=? WHERE id=?" passes, "SET last_used_at=?, revoked=1" does not.
  // The scan ends at WHERE, whose conditions assign nothing.
  for (std::string_view w = words.next(); !w.empty() && !sameWord(w, "WHERE"); w = words.next())
    if (w == "," || w == "(") return false;
  return true;
}

}  // namespace

bool changesAuthentication(std::string_view sql) {
  Words words(sql);
  const std::string_view verb = words.next();
  for (std::string_view reads : {"SELECT", "SAVEPOINT", "RELEASE", "ROLLBACK", "BEGIN", "COMMIT", "END"})
    if (sameWord(verb, reads)) return false;
  std::string_view table;
  bool plainInsert = false;
  if (sameWord(verb, "INSERT") || sameWord(verb, "REPLACE")) {
    std::string_view into = words.next();
    // Stays false for REPLACE and for INSERT OR ..., since these can overwrite a row that is
    // already there.
    plainInsert = sameWord(verb, "INSERT") && sameWord(into, "INTO");
    if (sameWord(into, "OR")) {
      // Skips the conflict action, such as REPLACE in "INSERT OR REPLACE INTO tokens", to reach
      // INTO.
      words.next();
      into = words.next();
    }
    if (!sameWord(into, "INTO")) return true;
    table = words.next();
  } else if (sameWord(verb, "UPDATE")) {
    table = words.next();
    if (sameWord(table, "OR")) {
      words.next();
      table = words.next();
    }
  } else if (sameWord(verb, "DELETE")) {
    if (!sameWord(words.next(), "FROM")) return true;
    table = words.next();
  } else {
    // WITH, schema changes and whatever else: by the tables they name.
    return namesAccessTable(sql);
  }
  if (!accessTable(table)) return false;
  // A new session, or the note of a credential's last use, changes no
  // session that exists.
  if (plainInsert && sameWord(table, "tokens") && sql.find("ON CONFLICT") == std::string_view::npos) return false;
  // The words read so far end with the table name, so the rest starts at SET.
  if (sameWord(verb, "UPDATE") && sameWord(table, "credentials") && setsOnly(words.rest(), "last_used_at"))
    return false;
  return true;
}

Result<void> stampAuthenticationChange(db::Executor& tx) {
  if (!tx.isPostgres()) return {};
  const std::string stamp = newID("access");
  // The upsert keeps a single stamp row, replaced at each change.
  return tx.queue("INSERT INTO meta VALUES ('access_stamp', ?) ON CONFLICT(k) DO UPDATE SET v=excluded.v",
                  {Bytes(stamp.begin(), stamp.end())});
}

}  // namespace cv::vault
