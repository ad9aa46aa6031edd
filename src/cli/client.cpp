// The API client: settling the connection, logging in, one request at a
// time over libcurl, and the shared output helpers.
#include "cli/client.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <boost/json.hpp>

#include "api/wire/core.h"
#include "api/wire/identity.h"
#include "common/text.h"
#include "tls/tls.h"

namespace cv::cli {
namespace {

// Returns an owned copy, so later changes to the environment don't affect it. An unset variable
// and an empty one look the same to callers, which treat both as not set.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Reads in chunks until a short one, without asking for the size first, so it also works on pipes
// and other files whose size is not known beforehand. An empty file gives an empty string, not an
// error.
Result<std::string> readWhole(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(osError("open", path, errno));
  std::string data;
  char chunk[65536];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
    data.append(chunk, n);
    // fread returns less than a full chunk at the end of the file or on an error; ferror below
    // tells the two apart.
    if (n < sizeof chunk) break;
  }
  const bool bad = std::ferror(f) != 0;
  // Saved before fclose, which may change errno and so spoil the reason that is reported.
  const int err = errno;
  std::fclose(f);
  if (bad) return fail(osError("read", path, err));
  return data;
}

// Sets up libcurl and the TLS group once per process. Called by the Transport constructor and
// ahead of parseURL in settle and audienceURL, so it may run many times; call_once makes the
// repeats do nothing.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tls::registerHybridGroup();
  });
}

// The parts of a URL that the settling rules look at.
struct ParsedURL {
  std::string scheme;
  std::string host;  // without brackets
  std::string hostPort;  // host as written (brackets kept) and ":port" when one is given
};

std::optional<ParsedURL> parseURL(const std::string& text) {
  CURLU* u = curl_url();
  ParsedURL out;
  // Schemes that libcurl doesn't support are accepted here, so that callers decide which ones they
  // allow. Text without a scheme, such as "localhost:8200" read as a bare host, is not completed
  // by guessing.
  bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  // Copies one part into an owned string and frees libcurl's buffer. A part that is absent leaves
  // `into` unchanged and returns false, which for the port simply means that none was written.
  auto get = [&](CURLUPart part, std::string& into) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) == CURLUE_OK && value != nullptr) {
      into = value;
      curl_free(value);
      return true;
    }
    return false;
  };
  if (ok) ok = get(CURLUPART_SCHEME, out.scheme);
  if (ok) {
    get(CURLUPART_HOST, out.host);
    // Taken before the brackets are stripped below, so that the port can follow an IPv6 address
    // without ambiguity.
    out.hostPort = out.host;
    std::string port;
    if (get(CURLUPART_PORT, port)) out.hostPort += ":" + port;
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
      out.host = out.host.substr(1, out.host.size() - 2);
  }
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;
  return out;
}

// Decides whether plain HTTP is allowed, from the text alone: no name is looked up, so a name
// other than "localhost" is refused even if it resolves to this machine.
bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  const std::size_t zone = host.find('%');
  // inet_pton does not take a zone such as "%lo0", so it is cut off. Without a '%', find gives
  // npos and the whole host is kept.
  const std::string bare = host.substr(0, zone);
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Counts code points and not bytes, for aligning columns: "é" is two bytes in UTF-8 but counts as
// one. The loop ends because decodeRune must consume at least one byte of non-empty text.
std::size_t runeCount(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(decodeRune(text).size);
    ++n;
  }
  return n;
}

// Writes exactly the bytes given; no terminating NUL is needed, which a string_view doesn't
// promise.
void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The host (and port) of a URL that does not parse: what follows "//" up to
// the next "/", "?" or "#".
std::string hostOf(std::string_view url) {
  const std::size_t start = url.find("//");
  if (start == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("/?#")));
  const std::string_view rest = url.substr(start + 2);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// What to check when a request could not reach the server.
std::string connectionHint(CURLcode code, std::string_view url) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT: {
      const std::size_t scheme = url.find("://");
      const std::size_t end = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
      return "; is the server running at " + std::string(url.substr(0, end)) + "?";
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return "; set CINDERVALE_CACERT to the file of the CA that signed the server's certificate";
    default: return "";
  }
}

// Fills in the phrase when the server's status line has none. An unlisted status gives an empty
// string, never null, so the caller can test the first character directly.
const char* reasonPhrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Decodes one key or value of a query: '+' becomes a space and "%41" becomes "A". Returns false on
// a '%' without two hex digits after it; `out` then holds a partial result that must not be used.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment then passes the '%'.
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

// Escapes byte by byte, so a character of several bytes becomes several escapes: "é" gives
// "%C3%A9". `segment` picks the rules: "a b/c" becomes "a%20b%2Fc" in a path and "a+b%2Fc" in a
// query.
std::string escapeWith(std::string_view text, bool segment) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Made unsigned first; with a signed char, bytes from 0x80 up would be negative and index
    // outside `digits`.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    // These may stand in a path segment as they are, but in a query '&', '=' and '+' have a
    // meaning of their own and must be escaped.
    const bool keptInSegment = c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (unreserved || (segment && keptInSegment)) {
      out += ch;
    } else if (!segment && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ transport

struct Answer {
  // Stays 0 until the transfer has finished; onHeader and onBody fill the other two fields while
  // it runs.
  long status = 0;
  std::string statusLine;  // "502 Bad Gateway"
  std::string body;
};

// Owns one libcurl handle and sends one request at a time over it. The options are fixed at
// construction, and the callbacks reach them through pointers handed to libcurl, so the object
// must stay in place during a send.
class Transport {
 public:
  struct Options {
    // When false, libcurl's own defaults for proxy, TLS versions and certificate store apply, as
    // oidcToken needs for an outside service.
    bool hardened = true;  // TLS 1.3 with our groups, no proxy
    bool allowClassical = false;
    std::string caFile;
    // The destructor frees these certificates, so whoever fills the list gives up its references
    // once the options are moved in.
    std::vector<X509*> roots;  // owned
    long timeoutMs = 30'000;
    std::size_t limit = kMaxAnswer;
  };

  // A failed curl_easy_init is not reported here, since a constructor returns no Result; send
  // checks for the null handle.
  explicit Transport(Options options) : options_(std::move(options)) {
    initOnce();
    curl_ = curl_easy_init();
  }
  ~Transport() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    for (X509* c : options_.roots) X509_free(c);
  }
  // A copy would clean up the same handle and free the same certificates a second time.
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Performs one request and gives an Answer for any HTTP status except a redirect that names a
  // target. Errors stand for failed transfers, so callers must look at the status themselves.
  Result<Answer> send(std::string_view method, const std::string& url, const std::vector<std::string>& headers,
                      const std::string* body) {
    if (curl_ == nullptr) return fail(Error::internal("cannot start the HTTP client"));
    CURL* c = curl_;
    // Clears the options of the previous request but keeps open connections, so several calls to
    // one server can share a connection.
    curl_easy_reset(c);
    Answer answer;
    // The sink, the error buffer and the answer live on this stack frame; libcurl uses them during
    // perform, and the next send sets them anew.
    Sink sink{&answer, options_.limit, false};
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string verb(method);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Redirects are not followed, so the credentials in the headers and body go to the configured
    // address alone; the status check below turns a redirect into an error.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.timeoutMs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transport::onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transport::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.hardened) {
      // An empty string switches proxies off, including those named in environment variables;
      // leaving the option unset would let the variables apply.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      // The first constant sets TLS 1.3 as the lowest version, the second leaves the highest to
      // the library.
      curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Transport::onContext);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
      if (!options_.caFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
        // Clears the default certificate directory, so that the named file is not joined by the
        // system's certificates.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      }
    }

    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    // A header with a name and no value removes it. Without this libcurl may announce a larger
    // body with "Expect: 100-continue" and wait for the server's go-ahead.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    if (verb == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      // POST and PUT get a body even when none is given, so that they are sent with a length of 0.
      // A DELETE without a body skips this and sets just the method.
      if (body != nullptr || verb == "POST" || verb == "PUT") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The size is given explicitly because libcurl would otherwise measure the data with
        // strlen. It does not copy POSTFIELDS, so `body` must live until perform returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : "");
      }
      // Replaces the method word, so that PUT and DELETE can use the POST mechanism for their
      // body.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    const CURLcode code = curl_easy_perform(c);
    curl_slist_free_all(list);
    // A write error caused by onBody reaching the limit is not a failure: the answer goes on with
    // the part of the body that was kept.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.truncated)) {
      // The buffer holds the more detailed message when libcurl wrote one; otherwise the general
      // text for the code is used.
      std::string detail = errbuf[0] != 0 ? errbuf : curl_easy_strerror(code);
      std::string op = verb;
      // Turns "GET" into "Get" for the message. The range starts at the second character, so the
      // method must not be empty.
      std::transform(op.begin() + 1, op.end(), op.begin() + 1, [](unsigned char ch) { return std::tolower(ch); });
      return fail(Error::internal(op + " " + quoteGo(url) + ": " + detail + connectionHint(code, url)));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    if (answer.status == 301 || answer.status == 302 || answer.status == 303 || answer.status == 307 ||
        answer.status == 308) {
      char* target = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
      // The target is null when the redirect status came without a Location header; the answer is
      // then returned like any other, and call reports its status as an error. The string belongs
      // to libcurl and must not be freed.
      if (target != nullptr) {
        const auto parsed = parseURL(printable(target));
        // Names just the host, since the rest of the target could carry long or private query
        // text; hostOf covers a target that does not parse.
        const std::string host = parsed ? parsed->hostPort : hostOf(printable(target));
        return fail(Error::internal("the server answered with a redirect to " + printable(host) +
                                    "; refusing to follow it"));
      }
    }
    // A line such as "HTTP/1.1 502" leaves "502" without a phrase, which becomes "502 Bad Gateway"
    // here. A status that reasonPhrase doesn't list stays a bare number.
    if (answer.statusLine.empty() || answer.statusLine.find(' ') == std::string::npos) {
      answer.statusLine = std::to_string(answer.status);
      if (*reasonPhrase(answer.status) != 0) answer.statusLine += std::string(" ") + reasonPhrase(answer.status);
    }
    return answer;
  }

 private:
  struct Sink {
    Answer* answer;
    std::size_t limit;
    bool truncated;
  };

  // Keeps the body at or below the limit, so the subtraction can't wrap around. With a limit of 10
  // and 8 bytes held, a block of 5 adds 2, sets truncated and stops the transfer. libcurl passes 1
  // as the size, so `n` is the byte count.
  static std::size_t onBody(char* data, std::size_t, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::string& body = sink->answer->body;
    if (body.size() + n > sink->limit) {
      body.append(data, sink->limit - body.size());
      sink->truncated = true;
      return 0;  // the rest is not read
    }
    body.append(data, n);
    return n;
  }

  // Runs for each header line. Several status lines can arrive for one request, for instance after
  // an interim 1xx answer, and the last one wins. Returning anything but `n` would abort the
  // transfer.
  static std::size_t onHeader(char* data, std::size_t, std::size_t n, void* user) {
    auto* answer = static_cast<Answer*>(user);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      const std::size_t space = line.find(' ');
      answer->statusLine = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    }
    return n;
  }

  // Called by libcurl after it has applied its own TLS options, so what is set here has the last
  // word. `user` is the Transport given as SSL_CTX_DATA.
  static CURLcode onContext(CURL*, void* sslContext, void* user) {
    auto* self = static_cast<Transport*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    // An error code ends the connection attempt, so no request is sent with settings that could
    // not be applied.
    if (!tls::configureClient(ctx, self->options_.allowClassical)) return CURLE_SSL_CIPHER;
    // Without a CA file the store that libcurl prepared stays in use; with one, the new store
    // replaces it and holds just those certificates.
    if (!self->options_.roots.empty()) {
      X509_STORE* store = X509_STORE_new();
      // The store takes its own reference, so options_.roots still owns its certificates and can
      // fill a new store for the next connection.
      for (X509* cert : self->options_.roots) X509_STORE_add_cert(store, cert);
      // Lets an intermediate or server certificate in the file end the chain; by default OpenSSL
      // would demand a self-signed root.
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
      // The context takes ownership of the store, so it is not freed here.
      SSL_CTX_set_cert_store(ctx, store);
    }
    return CURLE_OK;
  }

  Options options_;
  CURL* curl_ = nullptr;
};

// ------------------------------------------------------------ client

Client::Client(std::string addr, std::shared_ptr<Transport> transport)
    : addr_(std::move(addr)), transport_(std::move(transport)) {}

// Sends one request with the session token, if there is one. On success `answer`, unless null,
// receives the body; on failure it is left untouched.
Result<void> Client::call(std::string_view method, std::string_view path, const std::string* body,
                          std::string* answer) {
  std::vector<std::string> headers;
  // Without a body the header is removed, because libcurl would label an empty POST as form data.
  headers.emplace_back(body != nullptr ? "Content-Type: application/json" : "Content-Type:");
  if (!token_.empty()) headers.push_back("Authorization: Bearer " + token_);
  Result<Answer> got = transport_->send(method, addr_ + std::string(path), headers, body);
  // The authorization header was added last and under the same condition, so back() is that
  // header. A header added after it would be wiped in its place and leave the token in memory.
  // This runs before the error check so that both outcomes wipe.
  if (!token_.empty()) wipe(headers.back().data(), headers.back().size());
  if (!got) return fail(got.error());
  if (got->status < 300) {
    if (answer != nullptr) *answer = std::move(got->body);
    return {};
  }
  // The server's own message is preferred; a body that isn't its JSON error form, such as a
  // proxy's HTML page, falls back to the status line.
  const Result<wire::ErrorAnswer> refused = json::decode<wire::ErrorAnswer>(got->body, {.allowUnknownKeys = true});
  if (refused && !refused->error.empty()) return fail(Error::internal(printable(refused->error)));
  return fail(Error::internal("server answered " + got->statusLine));
}

// Gathers address and credentials, the environment first and then the credential file, and checks
// the address before anything can be sent to it.
Result<Settled> settle() {
  Settled s;
  s.addr = env("CINDERVALE_ADDR");
  s.clientID = env("CINDERVALE_CLIENT_ID");
  {
    std::string secret = env("CINDERVALE_CLIENT_SECRET");
    s.clientSecret.assign(secret.begin(), secret.end());
    // Wipes the plain copy; the secret lives on in clientSecret alone among these locals.
    wipe(secret.data(), secret.size());
  }
  const std::string credPath = env("CINDERVALE_CRED_FILE");
  if (!credPath.empty()) {
    Result<std::string> text = readWhole(credPath);
    if (!text) return fail(text.error());
    Result<CredFile> cred = json::decode<CredFile>(*text, {.allowUnknownKeys = true});
    wipe(text->data(), text->size());
    if (!cred) return fail(Error::internal(credPath + " is not a credential file"));
    // The file's id and secret replace both variables as a pair, so an id from one source is never
    // joined with a secret from the other. The address works the other way round: CINDERVALE_ADDR
    // wins over the file.
    s.clientID = cred->clientID;
    s.clientSecret.assign(cred->clientSecret.begin(), cred->clientSecret.end());
    wipe(cred->clientSecret.data(), cred->clientSecret.size());
    if (s.addr.empty()) s.addr = cred->addr;
  }
  if (s.addr.empty()) s.addr = "http://127.0.0.1:8200";

  // parseURL calls libcurl, and no Transport exists yet that would have set it up.
  initOnce();
  const auto url = parseURL(s.addr);
  if (!url || (url->scheme != "https" && url->scheme != "http"))
    return fail(Error::internal("CINDERVALE_ADDR " + quoteGo(s.addr) + " is not a URL"));
  if (url->scheme == "http" && !loopbackHost(url->host))
    return fail(Error::internal("refusing to send a credential over plain HTTP to a non-loopback address"));

  // Exactly "1" turns this on; "true" or "yes" leave it off.
  s.allowClassical = env("CINDERVALE_TLS_ALLOW_CLASSICAL") == "1";
  s.caFile = env("CINDERVALE_CACERT");
  while (!s.addr.empty() && s.addr.back() == '/') s.addr.pop_back();
  return s;
}

Result<Connected> connect() {
  Result<Settled> s = settle();
  if (!s) return fail(s.error());
  Transport::Options options;
  options.allowClassical = s->allowClassical;
  if (!s->caFile.empty()) {
    Result<std::string> pem = readWhole(s->caFile);
    if (!pem) return fail(pem.error());
    // The BIO reads straight from `pem` without copying, so the string must outlive it.
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    // Every CERTIFICATE block that parses; other blocks are skipped.
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long length = 0;
      // Fails at the end of the text as well as on a malformed block, so reading stops at the
      // first block that is broken in its PEM form.
      if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
      if (std::string_view(name) == "CERTIFICATE") {
        const unsigned char* p = data;
        // d2i_X509 moves the pointer it is given, so it gets `p`, and `data` still points to the
        // start of the block for OPENSSL_free.
        X509* cert = d2i_X509(nullptr, &p, length);
        if (cert != nullptr) options.roots.push_back(cert);
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    BIO_free(bio);
    // The loop ends by way of a failed read, which leaves an entry in OpenSSL's error queue; a
    // later TLS call could mistake it for its own.
    ERR_clear_error();
    // An error and not a fallback: with no roots, onContext would leave the default store in
    // place, although the user named a CA.
    if (options.roots.empty()) return fail(Error::internal(s->caFile + " holds no certificates"));
    options.caFile = s->caFile;
  }
  // The move hands the certificates to the transport, which is shared so that copies of the client
  // can use one connection.
  auto transport = std::make_shared<Transport>(std::move(options));
  return Connected{Client(s->addr, std::move(transport)), std::move(s->clientID), std::move(s->clientSecret)};
}

namespace {

// `value` is a general JSON value, so an answer with null or a number there still decodes;
// oidcToken then checks that it is a non-empty string.
struct ValueAnswer {
  boost::json::value value;
  static constexpr auto jsonFields = std::make_tuple(json::field("value", &ValueAnswer::value));
};

}  // namespace

// Tries three ways to sign in: OIDC when an identity is named, then client id and secret, then the
// saved session. The first one that is configured decides: if it fails, its error is returned and
// the later ones aren't tried.
Result<Client> newClient() {
  Result<Connected> c = connect();
  if (!c) return fail(c.error());
  Client client = std::move(c->client);

  const std::string identity = env("CINDERVALE_IDENTITY");
  if (!identity.empty()) {
    Result<std::string> token = oidcToken(client.addr());
    if (!token) return fail(token.error());
    Result<vault::Session> session =
        client.json<vault::Session>("POST", "/v1/auth/oidc", wire::OIDCLoginBody{identity, *token});
    wipe(token->data(), token->size());
    if (!session) return fail(session.error().wrap("oidc login as " + identity));
    client.setToken(std::move(session->token));
    return client;
  }
  if (!c->clientID.empty() && !c->clientSecret.empty()) {
    const wire::LoginBody login{c->clientID, std::string(c->clientSecret.begin(), c->clientSecret.end())};
    Result<vault::Session> session = client.json<vault::Session>("POST", "/v1/auth/login", login);
    if (!session) return fail(session.error().wrap("login"));
    client.setToken(std::move(session->token));
    return client;
  }
  // A missing or unreadable session file is no error of its own; it ends in the "not logged in"
  // message below.
  Result<SavedSession> saved = readSession();
  // The addresses must match as text, so a token saved for one server isn't sent to another.
  if (saved && saved->addr == client.addr()) {
    // Nanoseconds since 1970, the unit that expiresAt is compared in.
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (now <= saved->expiresAt) {
      client.setToken(std::move(saved->token));
      return client;
    }
  }
  return fail(Error::internal(
      "not logged in: run \"cindervale login\", or set CINDERVALE_CRED_FILE, or CINDERVALE_IDENTITY for OIDC login"));
}

Result<std::string> audienceURL(std::string_view requestURL, std::string_view audience) {
  initOnce();
  const std::string text(requestURL);
  const auto parsed = parseURL(text);
  if (!parsed || parsed->scheme != "https")
    return fail(Error::internal("ACTIONS_ID_TOKEN_REQUEST_URL is not an https URL"));
  // The URL's own text is kept; only its query is rewritten.
  const std::size_t hash = text.find('#');
  // The fragment is split off first, so a '?' inside it is not taken for the start of the query.
  const std::string fragment = hash == std::string::npos ? std::string() : text.substr(hash);
  const std::string beforeFragment = text.substr(0, hash);
  const std::size_t mark = beforeFragment.find('?');
  const std::string base = beforeFragment.substr(0, mark);
  std::string_view rest = mark == std::string::npos ? std::string_view{} : std::string_view(beforeFragment).substr(mark + 1);
  std::vector<std::pair<std::string, std::string>> params;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Empty parts, as in "a=1&&b=2", parts with a semicolon and parts with broken escapes are
    // dropped, and the rest is kept.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const std::size_t eq = part.find('=');
    // A part without '=' is a key with an empty value, so "flag" is written back as "flag=".
    std::string key, value;
    if (!queryUnescape(part.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !queryUnescape(part.substr(eq + 1), value)) continue;
    if (key != "audience") params.emplace_back(std::move(key), std::move(value));
  }
  params.emplace_back("audience", std::string(audience));
  return base + "?" + queryString(std::move(params)) + fragment;
}

// Looks for a token in the variable, then the file, then asks GitHub Actions for one. `addr`
// serves just the last case, as the default audience.
Result<std::string> oidcToken(std::string_view addr) {
  if (std::string token = env("CINDERVALE_OIDC_TOKEN"); !token.empty()) return token;
  if (const std::string file = env("CINDERVALE_OIDC_TOKEN_FILE"); !file.empty()) {
    Result<std::string> text = readWhole(file);
    if (!text) return fail(text.error());
    std::string_view t = *text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    // Copied out before the wipe, since `t` is a view into the text being wiped. The trimming
    // removes the line feed that most tools leave at the end of a file, which would break the JSON
    // login or the token's check.
    std::string token(t);
    wipe(text->data(), text->size());
    return token;
  }
  const std::string requestURL = env("ACTIONS_ID_TOKEN_REQUEST_URL");
  std::string requestToken = env("ACTIONS_ID_TOKEN_REQUEST_TOKEN");
  if (!requestURL.empty() && !requestToken.empty()) {
    std::string audience = env("CINDERVALE_OIDC_AUDIENCE");
    if (audience.empty()) audience = std::string(addr);
    Result<std::string> url = audienceURL(requestURL, audience);
    if (!url) return fail(url.error());
    Transport::Options options;
    // This request goes to GitHub and not to the vault, so the vault's TLS rules and CA don't
    // apply, and a proxy set for the job is honoured.
    options.hardened = false;
    options.timeoutMs = 15'000;
    // 1u << 20 is 1,048,576 bytes, or 1 MiB.
    options.limit = 1u << 20;
    Transport github(std::move(options));
    std::vector<std::string> headers = {"Authorization: Bearer " + requestToken};
    Result<Answer> got = github.send("GET", *url, headers, nullptr);
    // Both copies are wiped before the result is looked at, so a failed request wipes them too.
    wipe(headers[0].data(), headers[0].size());
    wipe(requestToken.data(), requestToken.size());
    if (!got) return fail(got.error().wrap("requesting an identity token from GitHub"));
    if (got->status == 200) {
      Result<ValueAnswer> v = json::decode<ValueAnswer>(got->body, {.allowUnknownKeys = true});
      if (v && v->value.is_string() && !v->value.as_string().empty()) return std::string(v->value.as_string());
    }
    return fail(Error::internal("GitHub did not issue an identity token (" + got->statusLine + ")"));
  }
  return fail(Error::internal(
      "CINDERVALE_IDENTITY is set but there is no OIDC token: set CINDERVALE_OIDC_TOKEN or "
      "CINDERVALE_OIDC_TOKEN_FILE, or in GitHub Actions grant the job \"permissions: id-token: write\""));
}

// ------------------------------------------------------------ text helpers

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    // Control characters are the C0 range without tab, DEL, and the C1 range up to 0x9F. Line
    // feeds go too, so a name can't add lines to the output: "a\x1b[31mb\n" becomes "a[31mb".
    const bool control = (r.value < 0x20 && r.value != '\t') || (r.value >= 0x7F && r.value <= 0x9F);
    // 0xFFFD is dropped as well, including one that was really in the text.
    if (!control && !isFormatRune(r.value) && r.value != 0xFFFD) out.append(text.substr(0, r.size));
    text.remove_prefix(r.size);
  }
  return out;
}

std::string pathSegment(std::string_view text) { return escapeWith(text, true); }

// Sorted by key, so the result doesn't depend on the order of the caller's list; the stable sort
// keeps repeated keys in their given order.
std::string queryString(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += escapeWith(key, false) + "=" + escapeWith(value, false);
  }
  return out;
}

std::string secondsText(int64_t unixNanos) {
  int64_t seconds = unixNanos / 1'000'000'000;
  // Integer division rounds towards zero, which for times before 1970 is the later second.
  // -1,500,000,000 divides to -1 and is corrected to -2, while 1,999,999,999 stays at 1.
  if (unixNanos < 0 && unixNanos % 1'000'000'000 != 0) --seconds;
  return formatRFC3339Nano(seconds * 1'000'000'000);
}

// The cells are copied into strings because callers pass views of temporaries, such as the result
// of printable, which are gone after the call.
void TableWriter::row(std::initializer_list<std::string_view> cells) {
  rows_.emplace_back(cells.begin(), cells.end());
}

// Splits at each tab, so n tabs give n + 1 cells; two tabs in a row give an empty cell, and text
// without a tab is a single cell.
void TableWriter::line(std::string_view tabSeparated) {
  std::vector<std::string> cells;
  for (;;) {
    const std::size_t tab = tabSeparated.find('\t');
    cells.emplace_back(tabSeparated.substr(0, tab));
    if (tab == std::string_view::npos) break;
    tabSeparated.remove_prefix(tab + 1);
  }
  rows_.push_back(std::move(cells));
}

std::string TableWriter::render() const {
  std::vector<std::size_t> width;
  for (const auto& cells : rows_)
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], runeCount(cells[i]));
    }
  std::string out;
  for (const auto& cells : rows_) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      if (i + 1 < cells.size()) out.append(width[i] + 2 - runeCount(cells[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

void table(std::string_view header, const std::function<void(TableWriter&)>& fill) {
  TableWriter writer;
  writer.line(header);
  fill(writer);
  writeOut(writer.render());
}

void protectSecretOutput() {
  struct stat st{};
  if (::fstat(1, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
  if (st.st_uid == ::geteuid() && ::fchmod(1, st.st_mode & 0700) == 0) return;
  const std::string warning =
      "cindervale: warning: standard output is a file that others may read, and it now holds a secret\n";
  std::fwrite(warning.data(), 1, warning.size(), stderr);
}

Result<void> printAnswer(std::string_view answer) {
  Result<boost::json::value> v = json::parse(answer);
  if (!v) return fail(v.error());
  writeOut(json::indentJSON(json::encodeValue(*v), "  ") + "\n");
  return {};
}

// ------------------------------------------------------------ saved sign-in

Result<std::string> sessionPath() {
  std::string dir = env("XDG_CONFIG_HOME");
  if (dir.empty()) {
    const std::string home = env("HOME");
    if (home.empty()) return fail(Error::internal("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    dir = home + "/.config";
  }
  return dir + "/cindervale/session.json";
}

Result<SavedSession> readSession() {
  Result<std::string> path = sessionPath();
  if (!path) return fail(path.error());
  Result<std::string> text = readWhole(*path);
  if (!text) return fail(text.error());
  Result<SavedSession> s = json::decode<SavedSession>(*text, {.allowUnknownKeys = true});
  wipe(text->data(), text->size());
  return s;
}

}  // namespace cv::cli
