/*
 * An HTTP client for the push service that runs all transfers on one dedicated thread through a
 * curl multi handle. send() wraps a Request in a Job, queues it under mutex_ and wakes the thread.
 * run() takes the queue, sets up an easy handle per job, drives the transfers, and completes each
 * job's PendingCompletion with a Response or a Failure. Jobs whose waiter is already done are
 * dropped each pass. Destruction sets stopping_, wakes and joins the thread, which fails every
 * queued and running job.
 */
#include "server/platform/CurlHTTPTransport.h"

#include "core/model/Cancelled.h"
#include "core/model/PendingCompletion.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <map>

namespace tolly {
namespace {

// The service's answers are short JSON; anything longer is cut here.
constexpr std::size_t kMaxBody = 64 * 1024;

// curl_global_init is called once per process, however many transports are made.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Every descriptor of the hub is close-on-exec, curl's sockets too.
curl_socket_t openCloseOnExec(void*, curlsocktype, curl_sockaddr* address) {
  // SOCK_CLOEXEC is added to the socket type curl asks for.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Returns the full n even when dropping bytes, since a smaller return makes curl abort the
// transfer; only the first 64 KiB are kept.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() < kMaxBody) body->append(data, std::min(n, kMaxBody - body->size()));
  return n;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// If an append fails, the list made so far is kept and returned; no lines give a null list.
Slist slistOf(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) break;
    list = grown;
  }
  return Slist(list);
}

}  // namespace

// Owns the multi handle, cleaned up with it.
struct CurlHTTPTransport::Multi {
  CURLM* handle = curl_multi_init();
  ~Multi() { curl_multi_cleanup(handle); }
};

// Shared by the send callback and the running map; the easy handle is freed in the destructor,
// after the thread has removed it from the multi.
struct CurlHTTPTransport::Job {
  Request request;
  std::shared_ptr<PendingCompletion<Result>> pending;
  // Below: the thread's only.
  CURL* easy = nullptr;
  Slist headers;
  Slist connectTo;
  std::string body;

  ~Job() {
    if (easy) curl_easy_cleanup(easy);
  }
};

// The comma operator runs initCurlOnce before the Multi calls curl_multi_init.
CurlHTTPTransport::CurlHTTPTransport(Options options)
    : options_(std::move(options)),
      multi_((initCurlOnce(), std::make_unique<Multi>())),
      thread_([this] { run(); }) {}

CurlHTTPTransport::~CurlHTTPTransport() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The wakeup breaks curl_multi_poll at once, so the thread sees stopping_ without waiting up to
  // a second.
  curl_multi_wakeup(multi_->handle);
  thread_.join();
}

asio::awaitable<HTTPTransport::Result> CurlHTTPTransport::send(Request request) {
  std::error_code ec;
  // A cancelled waiter sets ec and becomes Cancelled here; its job, left in the running map, is
  // dropped by run()'s done() sweep.
  Result result = co_await awaitCompletion<Result>(
      asio::redirect_error(asio::use_awaitable, ec),
      [this, &request](std::shared_ptr<PendingCompletion<Result>> pending) {
        auto job = std::make_shared<Job>();
        job->request = std::move(request);
        job->pending = std::move(pending);
        bool stopping = false;
        {
          std::lock_guard lock(mutex_);
          stopping = stopping_;
          if (!stopping) incoming_.push_back(job);
        }
        // Once stopping, nothing is queued and the job fails at once.
        if (stopping) {
          job->pending->complete({}, Failure{"Push stopped"});
          return;
        }
        curl_multi_wakeup(multi_->handle);
      });
  if (ec) throw Cancelled();
  co_return result;
}

void CurlHTTPTransport::run() {
  pthread_setname_np(pthread_self(), "tolly-push");
  CURLM* multi = multi_->handle;
  // Parallel pushes wait for the one connection and share it.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Maps each easy handle to its job, keeping the job and the buffers curl points into alive while
  // curl uses them.
  std::map<CURL*, std::shared_ptr<Job>> running;

  // The handle leaves the multi before the job completes; erasing it may free the job and its easy
  // handle.
  auto finish = [&](CURL* easy, Result result) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    curl_multi_remove_handle(multi, easy);
    it->second->pending->complete({}, std::move(result));
    running.erase(it);
  };

  for (;;) {
    std::vector<std::shared_ptr<Job>> incoming;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      incoming.swap(incoming_);
      stopping = stopping_;
    }
    // Stop: fails every newly taken and running job, then leaves the thread.
    if (stopping) {
      for (auto& job : incoming) job->pending->complete({}, Failure{"Push stopped"});
      while (!running.empty()) finish(running.begin()->first, Failure{"Push stopped"});
      return;
    }

    for (auto& job : incoming) {
      CURL* easy = curl_easy_init();
      if (!easy) {
        job->pending->complete({}, Failure{"Push could not start a request"});
        continue;
      }
      job->easy = easy;
      const Request& r = job->request;
      std::vector<std::string> lines;
      for (const auto& [name, value] : r.headers) lines.push_back(name + ": " + value);
      // Both lists live in the job because curl reads them until the transfer ends.
      job->headers = slistOf(lines);
      job->connectTo = slistOf(options_.connectTo);
      curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options_.anyHTTP ? "http,https" : "https");
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      // curl sends straight from the request's body, which the job keeps alive; the explicit size
      // also covers empty or binary bodies.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, job->headers.get());
      // HTTP/2 is negotiated for https; plain http, allowed only with anyHTTP, uses HTTP/1.1.
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!options_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caFile.c_str());
      if (job->connectTo) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, job->connectTo.get());
      // Example: a timeLimit of 10 s becomes 10000 ms for the whole transfer.
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeLimit * 1000));
      // curl must not use signals for timeouts on this background thread.
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      // A redirect is returned as the response, not followed.
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExec);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &job->body);
      // On failure the job completes at once; its easy handle is freed with the job.
      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        job->pending->complete({}, Failure{"Push could not start a request"});
        continue;
      }
      running[easy] = job;
    }

    int active = 0;
    // Advances every transfer without blocking; the count of running transfers is not used.
    curl_multi_perform(multi, &active);
    // Messages are copied first: removing a handle invalidates its message.
    std::vector<std::pair<CURL*, CURLcode>> done;
    while (CURLMsg* msg = curl_multi_info_read(multi, &active)) {
      if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
    }
    for (const auto& [easy, code] : done) {
      auto it = running.find(easy);
      if (it == running.end()) continue;
      // A transport failure carries no status or body.
      if (code != CURLE_OK) {
        // curl's short text names the kind of failure, never the URL.
        finish(easy, Failure{curl_easy_strerror(code)});
        continue;
      }
      long version = 0;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      // Without anyHTTP, an answer over anything but HTTP/2 is a failure even with a status.
      if (version != CURL_HTTP_VERSION_2_0 && !options_.anyHTTP) {
        finish(easy, Failure{"Push service did not answer over HTTP/2"});
        continue;
      }
      std::string retryAfter;
      curl_header* header = nullptr;
      // The value of the last response's first Retry-After; empty when there is none.
      if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
        retryAfter = header->value;
      }
      // The body is moved out of the job before the job is erased.
      finish(easy, Response{static_cast<int>(status), std::move(it->second->body), std::move(retryAfter)});
    }

    // Requests whose waiter was cancelled are dropped here.
    for (auto it = running.begin(); it != running.end();) {
      // A running job is already done only when its waiter gave up, since finished jobs leave the
      // map in finish().
      if (it->second->pending->done()) {
        curl_multi_remove_handle(multi, it->first);
        it = running.erase(it);
      } else {
        ++it;
      }
    }

    int ready = 0;
    // Sleeps until socket activity, a wakeup from send() or the destructor, or 1000 ms.
    curl_multi_poll(multi, nullptr, 0, 1000, &ready);
  }
}

}  // namespace tolly
