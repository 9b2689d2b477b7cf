#include "dish/CurlDishTransport.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "dish/DishError.hpp"
#include "dish/DishTransportPolicy.hpp"

namespace vantry {

namespace {

struct EasyHandle {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiHandle {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct HeaderList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// call_once makes concurrent first constructions wait until the global setup has finished. The
// constructor calls this, so setup comes before any handle is created.
void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Rounds up and never answers 0, because libcurl reads a zero CURLOPT_TIMEOUT_MS as no time limit
// at all. For example 3 gives 3000, 0.0004 gives 1, and zero, negative, infinite or NaN values
// give 1.
long milliseconds(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return 1;
  return static_cast<long>(std::ceil(seconds * 1000));
}

// curl_easy_setopt is variadic and converts nothing, so Value must already be the type the option
// expects: long, curl_off_t or a pointer. This is why callers write 1L and explicit casts.
template <typename Value>
void set(CURL* easy, CURLoption option, Value value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK)
    throw DishError::transport("cannot configure the HTTP client");
}

}  // namespace

// The state of one send, shared with libcurl's callbacks and with cancel().
struct CurlDishTransport::Exchange {
  // A reference to the transport's endpoint_, so the transport must outlive every send.
  const DishEndpoint& endpoint;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ProtoBytes body;
  bool headChecked = false;
  // Set when the reply is turned down; send() prefers it to libcurl's own error.
  std::optional<DishError> refusal;
  // Written by cancel() on another thread while the send loop reads it, hence atomic.
  std::atomic<bool> cancelled{false};

  explicit Exchange(const DishEndpoint& endpoint) : endpoint(endpoint) {}

  // Applies the policy to the final response head; false when the reply is refused.
  bool checkHead() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
      refusal = DishError::transport("no HTTP response");
      return false;
    }
    char* effectiveURL = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effectiveURL);
    std::optional<std::string> url;
    if (effectiveURL) url = effectiveURL;
    curl_off_t length = -1;
    // -1 stands for an unannounced length, which passes the policy's length check; onBody then
    // enforces the cap on what really arrives.
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    // Set before the verdict, so onBody does not run the check a second time.
    headChecked = true;
    refusal = DishTransportPolicy::rejection(url, status, static_cast<std::int64_t>(length), endpoint);
    return !refusal;
  }

  // libcurl calls this once per header line. Ordinary lines are accepted by returning their full
  // length; only the blank line that ends a head, CRLF or a bare LF, leads to the check. Any other
  // return value makes libcurl abort the transfer.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    const std::size_t length = size * count;
    const bool endOfHead = length == 2 && data[0] == '\r' && data[1] == '\n';
    if (!endOfHead && !(length == 1 && data[0] == '\n')) return length;
    long status = 0;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;  // an interim head; the real one follows
    // Refusing here aborts the transfer before a single body byte arrives.
    return exchange->checkHead() ? length : 0;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    const std::size_t length = size * count;
    // Covers body data that arrives without onHeader having checked a head, so nothing is stored
    // unchecked.
    if (!exchange->headChecked && !exchange->checkHead()) return 0;
    // Tested before appending, so body never grows past the cap: with 1,048,000 bytes held, a
    // 1,000-byte chunk would make 1,049,000, above 1,048,576, and is refused whole.
    if (DishTransportPolicy::exceedsCap(static_cast<std::uint64_t>(exchange->body.size()) + length)) {
      exchange->refusal = DishError::transport("reply too large");
      return 0;
    }
    exchange->body.insert(exchange->body.end(), data, data + length);
    return length;
  }
};

CurlDishTransport::CurlDishTransport(DishEndpoint endpoint) : endpoint_(std::move(endpoint)) {
  initializeCurlOnce();
}

CurlDishTransport::~CurlDishTransport() = default;

void CurlDishTransport::cancel() {
  MutexLock lock(mutex_);
  for (Exchange* exchange : inFlight_) {
    exchange->cancelled = true;
    curl_multi_wakeup(exchange->multi);
  }
}

ProtoBytes CurlDishTransport::send(const DishHTTPRequest& request) {
  std::unique_ptr<CURL, EasyHandle> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiHandle> multi(curl_multi_init());
  if (!easy || !multi) throw DishError::transport("cannot start the HTTP client");

  // curl_slist_append answers the list's head, or null (leaving the list as it was).
  std::unique_ptr<curl_slist, HeaderList> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (!head) throw DishError::transport("cannot start the HTTP client");
    if (!headers) headers.reset(head);
  };
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  addHeader("Expect:");  // the body is tiny; never wait for a 100-continue

  Exchange exchange(endpoint_);
  exchange.easy = easy.get();
  exchange.multi = multi.get();
  char errorText[CURL_ERROR_SIZE] = {};

  CURL* e = easy.get();
  set(e, CURLOPT_URL, request.url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "http");
  set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (request.method == "POST") {
    set(e, CURLOPT_POST, 1L);
  } else {
    set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  static const char noBody = 0;
  set(e, CURLOPT_COPYPOSTFIELDS,
      request.body.empty() ? &noBody : reinterpret_cast<const char*>(request.body.data()));
  set(e, CURLOPT_HTTPHEADER, headers.get());
  // Redirects are delivered as they are, then refused by their status.
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  set(e, CURLOPT_MAXREDIRS, 0L);
  // No proxy, whatever the environment or system settings say: the dish is on the
  // local network and its traffic must not leave it.
  set(e, CURLOPT_PROXY, "");
  set(e, CURLOPT_NOPROXY, "*");
  // The cookie engine stays off (no cookie file or jar is set), and no caches persist:
  // every send has its own handles, connection pool and DNS cache.
  set(e, CURLOPT_FORBID_REUSE, 1L);
  set(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  const double timeout = std::min({request.timeoutSeconds, requestTimeoutSeconds, resourceTimeoutSeconds});
  set(e, CURLOPT_TIMEOUT_MS, milliseconds(timeout));
  set(e, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(timeout));
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_ERRORBUFFER, errorText);
  set(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  set(e, CURLOPT_HEADERDATA, &exchange);
  set(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  set(e, CURLOPT_WRITEDATA, &exchange);

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) throw DishError::transport("cannot start the HTTP client");
  {
    MutexLock lock(mutex_);
    inFlight_.insert(&exchange);
  }
  struct Unregister {
    CurlDishTransport& transport;
    Exchange& exchange;
    ~Unregister() {
      MutexLock lock(transport.mutex_);
      transport.inFlight_.erase(&exchange);
      curl_multi_remove_handle(exchange.multi, exchange.easy);
    }
  } unregister{*this, exchange};

  int running = 0;
  CURLMcode multiCode = curl_multi_perform(multi.get(), &running);
  while (multiCode == CURLM_OK && running > 0 && !exchange.cancelled) {
    multiCode = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (multiCode == CURLM_OK && !exchange.cancelled) multiCode = curl_multi_perform(multi.get(), &running);
  }
  if (exchange.cancelled) throw DishCancelled();
  if (multiCode != CURLM_OK) throw DishError::transport(curl_multi_strerror(multiCode));

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
    if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;

  if (exchange.refusal) throw *exchange.refusal;
  if (result != CURLE_OK) throw DishError::transport(errorText[0] ? errorText : curl_easy_strerror(result));
  if (!exchange.headChecked && !exchange.checkHead()) throw *exchange.refusal;
  return std::move(exchange.body);
}

}  // namespace vantry
