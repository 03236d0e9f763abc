// The floor that bench/footprint compares the agent with: the most minimal reasonable libcurl client
// that does what the agent's heartbeat does on the wire. One easy handle, set up once and reused, posts
// a small fixed JSON body with a bearer token every PERIOD seconds and throws the reply away. No
// metrics are read, no jobs polled, no threads started: whatever the agent uses beyond this process
// is the cost of its own work and code.
// Usage: min_client URL TOKEN [PERIOD_SECONDS]   (URL: the full heartbeat URL; period default 10)
// Trusts what libcurl trusts by default (the system CA bundle). Ends on SIGINT or SIGTERM.
#include <curl/curl.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile sig_atomic_t stopping = 0;

void onStop(int) { stopping = 1; }

size_t discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s URL TOKEN [PERIOD_SECONDS]\n", argv[0]);
    return 2;
  }
  const long period = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 10;
  if (period <= 0) {
    std::fprintf(stderr, "min_client: the period must be a positive number of seconds\n");
    return 2;
  }

  // Without SA_RESTART the sleep below returns at once on a signal.
  struct sigaction sa = {};
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "min_client: curl_global_init failed\n");
    return 1;
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    std::fprintf(stderr, "min_client: curl_easy_init failed\n");
    return 1;
  }
  // About the size and shape of a real heartbeat's metrics record.
  static const char body[] =
      R"({"metrics":{"cpuPercent":1.5,"memoryPercent":21.4,"diskPercent":37.0,"load1":0.12,"load5":0.08,)"
      R"("load15":0.05,"uptimeSeconds":86400,"processCount":142,"tcpEstablished":12,"dockerRunning":0,)"
      R"("dockerTotal":0}})";
  const std::string auth = std::string("Authorization: Bearer ") + argv[2];
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  if (headers == nullptr) {
    std::fprintf(stderr, "min_client: out of memory\n");
    return 1;
  }
  curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof body - 1));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);

  long sent = 0, failed = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!stopping) {
    CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    ++sent;
    if (rc != CURLE_OK || status != 200) {
      ++failed;
      std::fprintf(stderr, "min_client: post %ld: %s, status %ld\n", sent, curl_easy_strerror(rc), status);
    }
    next.tv_sec += period;
    while (!stopping && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  std::fprintf(stderr, "min_client: %ld posts, %ld failed\n", sent, failed);
  return 0;
}
