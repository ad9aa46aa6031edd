// The floor that `cindervale get` is measured against: in one process, one
// TLS handshake and the two requests a credential `get` makes over that
// connection (POST /v1/auth/login, then GET of the secret), with the same
// TLS settings as the command line client and nothing else around them.
//
//   client_floor NAME PROJECT ENV
//
// reads CINDERVALE_ADDR (an https URL), CINDERVALE_CACERT (the PEM roots to
// trust) and CINDERVALE_CRED_FILE (the credential), and prints the secret's
// value and a line feed, as `cindervale get NAME -p PROJECT -e ENV` does.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/json.hpp>

#include "common/bytes.h"
#include "tls/tls.h"

namespace {

struct Request {
  const char* method;
  std::string url;
  std::string token;  // sent as a bearer token when not empty
  std::string body;   // sent as application/json when not empty
};

std::size_t onBody(char* data, std::size_t, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, n);
  return n;
}

CURLcode onContext(CURL*, void* sslContext, void*) {
  return cv::tls::configureClient(static_cast<SSL_CTX*>(sslContext), false) ? CURLE_OK : CURLE_SSL_CIPHER;
}

// One request on the handle, which keeps its connection for the next one.
bool perform(CURL* c, const Request& r, const std::string& caFile, std::string& answer) {
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &onContext);
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

  std::string auth = r.token.empty() ? std::string() : "Authorization: Bearer " + r.token;
  curl_slist* headers = curl_slist_append(nullptr, r.body.empty() ? "Content-Type:" : "Content-Type: application/json");
  if (!auth.empty()) headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!r.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
  }

  const CURLcode code = curl_easy_perform(c);
  curl_slist_free_all(headers);
  cv::wipe(auth.data(), auth.size());
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK || status != 200) {
    std::fprintf(stderr, "client_floor: %s %s: %s (status %ld)\n", r.method, r.url.c_str(),
                 curl_easy_strerror(code), status);
    return false;
  }
  return true;
}

// The string member `key` of a JSON object, or "".
std::string member(const std::string& text, const char* key) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  const auto* m = v.as_object().if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

std::string escaped(CURL* c, const char* text) {
  char* e = curl_easy_escape(c, text, 0);
  std::string out = e != nullptr ? e : "";
  curl_free(e);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* addr = std::getenv("CINDERVALE_ADDR");
  const char* caFile = std::getenv("CINDERVALE_CACERT");
  const char* credFile = std::getenv("CINDERVALE_CRED_FILE");
  if (argc != 4 || addr == nullptr || caFile == nullptr || credFile == nullptr) {
    std::fprintf(stderr,
                 "usage: client_floor NAME PROJECT ENV, with CINDERVALE_ADDR, CINDERVALE_CACERT and "
                 "CINDERVALE_CRED_FILE set\n");
    return 2;
  }
  std::string cred;
  {
    std::ifstream in(credFile, std::ios::binary);
    cred.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string secret = member(cred, "client_secret");
  boost::json::object login{{"client_id", member(cred, "client_id")}, {"client_secret", secret}};
  cv::wipe(cred.data(), cred.size());
  cv::wipe(secret.data(), secret.size());

  curl_global_init(CURL_GLOBAL_DEFAULT);
  cv::tls::registerHybridGroup();
  CURL* c = curl_easy_init();
  const std::string base(addr);
  int rc = 1;

  Request loginRequest{"POST", base + "/v1/auth/login", "", boost::json::serialize(login)};
  boost::json::string& kept = login["client_secret"].as_string();
  cv::wipe(kept.data(), kept.size());
  std::string tokenAnswer;
  const bool loggedIn = perform(c, loginRequest, caFile, tokenAnswer);
  cv::wipe(loginRequest.body.data(), loginRequest.body.size());
  if (loggedIn) {
    Request get{"GET",
                base + "/v1/projects/" + escaped(c, argv[2]) + "/envs/" + escaped(c, argv[3]) + "/secrets/" +
                    escaped(c, argv[1]) + "?path=%2F",
                member(tokenAnswer, "token"), ""};
    std::string answer;
    if (perform(c, get, caFile, answer)) {
      std::string value = member(answer, "value");
      value += '\n';
      std::fwrite(value.data(), 1, value.size(), stdout);
      cv::wipe(value.data(), value.size());
      rc = 0;
    }
    cv::wipe(get.token.data(), get.token.size());
    cv::wipe(answer.data(), answer.size());
  }
  cv::wipe(tokenAnswer.data(), tokenAnswer.size());
  curl_easy_cleanup(c);
  curl_global_cleanup();
  return rc;
}
