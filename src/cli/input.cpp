// Reading secret values: standard input, the hidden terminal prompt, and the
// dotenv file of import with its checks.
#include "cli/input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <istream>
#include <streambuf>

#include "cli/cli.h"
#include "cli/dotenv.h"
#include "common/bytes.h"
#include "common/text.h"
#include "vault/secrets/names.h"
#include "vault/secrets/versions.h"

namespace cv::cli {
namespace {

constexpr std::size_t kMaxStdin = (1u << 20) + 1;

void writeErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void trimLineEnds(std::string& value) {
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
}

// All of standard input up to the limit.
Result<std::string> readAll() {
  std::string value;
  char chunk[65536];
  while (value.size() < kMaxStdin) {
    const ssize_t n = ::read(0, chunk, std::min(sizeof chunk, kMaxStdin - value.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      wipe(chunk, sizeof chunk);
      wipe(value.data(), value.size());
      return fail(osError("read", "standard input", err));
    }
    if (n == 0) break;
    value.append(chunk, static_cast<std::size_t>(n));
  }
  wipe(chunk, sizeof chunk);
  return value;
}

// The terminal's settings while the prompt hides the input, so that a signal
// that ends the program does not leave the terminal without echo.
termios gSaved{};
volatile std::sig_atomic_t gHidden = 0;
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreAndRaise(int sig) {
  if (gHidden != 0) ::tcsetattr(0, TCSANOW, &gSaved);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// One line typed on the terminal without echo, up to Enter (or end of input).
Result<std::string> promptHidden(std::string_view name) {
  if (::tcgetattr(0, &gSaved) != 0) return fail(osError("read", "the terminal", errno));
  struct sigaction hide{}, old[std::size(kPromptSignals)]{};
  hide.sa_handler = restoreAndRaise;
  sigemptyset(&hide.sa_mask);
  for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) ::sigaction(kPromptSignals[i], &hide, &old[i]);
  termios quiet = gSaved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON;
  gHidden = 1;
  ::tcsetattr(0, TCSAFLUSH, &quiet);
  // Asked only once the echo is off, so nothing typed after it shows.
  writeErr("value of " + std::string(name) + " (not shown, end with Enter): ");
  std::fflush(stderr);

  std::string value;
  char chunk[4096];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    value.append(chunk, static_cast<std::size_t>(n));
    if (value.find('\n') != std::string::npos || value.size() >= kMaxStdin) break;
  }
  wipe(chunk, sizeof chunk);
  ::tcsetattr(0, TCSAFLUSH, &gSaved);
  gHidden = 0;
  for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) ::sigaction(kPromptSignals[i], &old[i], nullptr);
  writeErr("\n");
  if (err != 0) {
    wipe(value.data(), value.size());
    return fail(osError("read", "the terminal", err));
  }
  if (const std::size_t end = value.find('\n'); end != std::string::npos) {
    wipe(value.data() + end, value.size() - end);
    value.resize(end);
  }
  return value;
}

// A stream buffer over a file descriptor that keeps the error of a failed
// read instead of throwing (the standard file buffer throws on one, as for a
// directory), and wipes what it held.
class FileReader : public std::streambuf {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { wipe(buffer_, sizeof buffer_); }
  int error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n <= 0) return traits_type::eof();
      setg(buffer_, buffer_, buffer_ + n);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  int fd_;
  int error_ = 0;
  char buffer_[65536];
};

void wipePairs(std::vector<DotenvPair>& pairs) {
  for (auto& [name, value] : pairs) wipe(value.data(), value.size());
}

}  // namespace

Result<std::string> readValue(std::string_view name) {
  Result<std::string> value = ::isatty(0) == 1 ? promptHidden(name) : readAll();
  if (!value) return value;
  trimLineEnds(*value);
  if (!validUTF8(*value)) {
    wipe(value->data(), value->size());
    return fail(Error::internal(std::string(kNotUTF8)));
  }
  return value;
}

namespace {

// The file parsed, or the error of opening or reading it, or of its syntax.
Result<DotenvResult> parseFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  FileReader reader(fd);
  std::istream in(&reader);
  DotenvResult parsed = parseDotenv(in, path);
  ::close(fd);
  if (reader.error() != 0) {
    wipePairs(parsed.pairs);
    return fail(osError("read", path, reader.error()));
  }
  if (!parsed.ok()) {
    wipePairs(parsed.pairs);
    return fail(Error::internal(parsed.error));
  }
  return parsed;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> readDotenvFile(const std::string& path) {
  Result<DotenvResult> parsed = parseFile(path);
  if (!parsed) return fail(parsed.error());
  return std::move(parsed->pairs);
}

Result<std::vector<std::pair<std::string, std::string>>> readImportFile(const std::string& path) {
  Result<DotenvResult> file = parseFile(path);
  if (!file) return fail(file.error());
  DotenvResult& parsed = *file;
  for (std::size_t i = 0; i < parsed.pairs.size(); ++i) {
    const auto& [name, value] = parsed.pairs[i];
    std::string problem;
    if (!vault::validSecretName(name)) {
      problem = "secret name " + quoteGo(name) + " must start with a letter or _ and use letters, digits, _ . -";
    } else if (value.size() > vault::kMaxValueSize) {
      problem = "the value of " + name + " is larger than 1 MiB";
    } else if (!validUTF8(value)) {
      problem = std::string(kNotUTF8);
    }
    if (!problem.empty()) {
      wipePairs(parsed.pairs);
      return fail(Error::internal(path + " line " + std::to_string(parsed.lines[i]) + ": " + problem));
    }
  }
  return std::move(parsed.pairs);
}

}  // namespace cv::cli
