/*
 * Performs one blocking HTTP exchange per send call through libcurl. Send borrows a handle from
 * the pool through Easy, sets every option afresh, and runs the transfer while callbacks fill the
 * response by way of an Exchange on its stack. The callbacks can only abort, so send works out the
 * reason afterwards from the result code, the stop token and the tooLarge flag. Copies of an
 * Outbound share one pool, whose mutex guards the idle list but is not held during a transfer.
 */
#include "net/outbound.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

namespace cv::net {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// What the callbacks share for one transfer. Its pointers refer to the response, the options and
// the request's stop token, all of which must outlive curl_easy_perform.
struct Exchange {
  OutboundResponse* response;
  std::size_t maxBody;
  bool tooLarge = false;
  const OutboundOptions* options;
  const std::stop_token* stop;
};

// Called about once a second and whenever data moves; non-zero aborts.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->stop->stop_requested() ? 1 : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // The limit is inclusive and is checked before appending, so a body never grows past it: with a
  // limit of 10 and 8 bytes held, 2 more fit but 3 abort.
  if (ex->response->body.size() + n > ex->maxBody) {
    ex->tooLarge = true;
    return 0;  // aborts the transfer
  }
  ex->response->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // The data is not null-terminated, so the length must bound the view. "Content-Type: text/html"
  // with its line ending is stored as content-type and text/html.
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->response->headers.clear();  // a new status line (after 100 Continue)
    return n;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon; returning n accepts it, whereas a different
  // count would abort the transfer.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->response->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  return n;
}

// Adds the extra roots to the store that already holds the system's.
CURLcode onContext(CURL*, void* sslctx, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->options->caFile.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  // Failing here stops the connection, so an unreadable file is reported instead of silently
  // falling back to the system's roots.
  if (X509_STORE_load_file(store, ex->options->caFile.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Limits the handles kept idle, not the requests running at once: a ninth handle returned to a
// full pool is closed.
constexpr std::size_t kIdleHandles = 8;

}  // namespace

// A handle keeps its connection cache across curl_easy_reset, so handing
// handles back and forth reuses connections without sharing one handle
// between threads.
class Outbound::Pool {
 public:
  ~Pool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        // The handle returned last is taken first. The reset clears the previous request's
        // options, including its method and callbacks, but not its open connections.
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

namespace {

// Owns the handle and header list for one send, so every return path releases both. The handle may
// be null when the pool could not create one.
struct Easy {
  Outbound::Pool* pool;
  CURL* handle;
  curl_slist* headers = nullptr;
  bool reusable = true;
  explicit Easy(Outbound::Pool* p) : pool(p), handle(p->take()) {}
  ~Easy() {
    curl_slist_free_all(headers);
    if (handle == nullptr) return;
    if (reusable) {
      pool->give(handle);
    } else {
      curl_easy_cleanup(handle);
    }
  }
};

}  // namespace

Outbound::Outbound(OutboundOptions options) : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}

std::string OutboundResponse::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return {};
}

Result<OutboundResponse> Outbound::send(const OutboundRequest& request) const {
  static std::once_flag once;
  // Global setup must come before the first handle is made, and call_once keeps concurrent first
  // calls from racing.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  if (request.stop.stop_requested()) return fail(Error::internal(std::string(kOutboundCancelled)));
  Easy easy(pool_.get());
  if (easy.handle == nullptr) return fail(Error::internal("cannot start the HTTP client"));
  CURL* c = easy.handle;
  OutboundResponse response;
  Exchange ex{.response = &response, .maxBody = request.maxBody, .options = &options_, .stop = &request.stop};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &onContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ex);
  // libcurl does not call the progress function unless this is turned off, and a stop request
  // would then go unnoticed during the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

  for (const std::string& h : request.headers) easy.headers = curl_slist_append(easy.headers, h.c_str());
  // A name with no value removes the header libcurl may add to larger uploads, so the body is sent
  // without waiting for a 100 Continue.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);

  const std::string& method = request.method;
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body contain null bytes. libcurl does not copy the data, so the
    // request must stay alive until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    // Replaces only the method's name; a PUT or DELETE otherwise goes out like a POST. A body
    // given with GET or HEAD is not sent.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  // Callbacks point into this frame; a handle that may still hold them is
  // not handed on. A failed transfer may leave its connection half-used.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK) easy.reusable = false;
  if (code == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested())
    return fail(Error::internal(std::string(kOutboundCancelled)));
  // Tested before the general failure, because libcurl would report the callback's refusal as a
  // plain write error without mentioning the limit.
  if (ex.tooLarge) return fail(Error::internal("the answer is larger than " + std::to_string(request.maxBody) + " bytes"));
  if (code != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return fail(Error::internal(std::move(text)));
  }
  // Any completed exchange is a success here, so a 302 or 500 reaches the caller as a status, not
  // as an error.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace cv::net
