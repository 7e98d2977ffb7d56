// Lists every pod of a cluster through our Kubernetes API client, parsed, and reports the time
// of each phase and the process's peak resident memory. Run it as a process of its own (the
// peak is the whole process's); bench/list_pods.sh compares it with kubectl.
//
//   bench_list_pods KUBECONFIG [--context NAME] [--page-size N]
//
// Prints one line of "key=value" pairs: pods, config_ms (read the kubeconfig,
// build the client), list_ms (requests and parsing), wall_ms (from the start of main) and
// maxrss_kb.
#include <sys/resource.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "kube/client.h"
#include "kube/kubeconfig.h"

namespace {

using namespace tolvane;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long maxrss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // kilobytes on Linux
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_list_pods: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  std::string kubeconfig;
  std::string context;
  std::uint32_t page_size = 500;  // what kubectl asks for by default
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--context") {
      o.context = value();
    } else if (a == "--page-size") {
      const std::string text = value();
      char* end = nullptr;
      const unsigned long n = std::strtoul(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || n > UINT32_MAX)
        fail("--page-size needs a whole number, not " + text);
      o.page_size = static_cast<std::uint32_t>(n);
    } else if (!a.empty() && a[0] != '-' && o.kubeconfig.empty()) {
      o.kubeconfig = a;
    } else {
      fail("usage: bench_list_pods KUBECONFIG [--context NAME] [--page-size N]");
    }
  }
  if (o.kubeconfig.empty()) fail("usage: bench_list_pods KUBECONFIG [--context NAME] [--page-size N]");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Clock::time_point start = Clock::now();
  const Options options = parse_args(argc, argv);

  Result<kube::Kubeconfig> kubeconfig = kube::read_kubeconfig_file(options.kubeconfig);
  if (!kubeconfig) fail("read kubeconfig: " + kubeconfig.error().message);
  std::string context = options.context;
  if (context.empty()) {
    if (!kubeconfig->current_context) fail("the kubeconfig has no current context; pass --context");
    context = *kubeconfig->current_context;
  }
  Result<kube::Config> config = kube::config_for_context(*kubeconfig, context);
  if (!config) fail("config: " + config.error().message);
  Result<kube::Client> client = kube::Client::create(std::move(config).value());
  if (!client) fail("client: " + client.error().message);
  const double config_ms = ms_since(start);

  // The engine's runtime is a thread pool; so is this one, with the task on a strand as the
  // engine runs each request (the client races its reads with timers).
  asio::thread_pool pool(4);
  const Clock::time_point list_start = Clock::now();
  std::optional<kube::ApiResult<boost::json::value>> pods;
  std::promise<void> done;
  auto list = [&]() -> Task<void> {
    // Named first: GCC 12 mishandles temporaries in an expression around co_await.
    std::string path = "/api/v1/pods";
    kube::ListParams params;
    kube::ApiResult<boost::json::value> result =
        co_await client->list_all(std::move(path), std::move(params), options.page_size);
    pods.emplace(std::move(result));
  };
  asio::co_spawn(asio::make_strand(pool), list, [&](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  done.get_future().get();
  const double list_ms = ms_since(list_start);
  if (!*pods) fail("list pods: " + pods->error().message);
  const boost::json::value& list_object = pods->value();
  const boost::json::value* items =
      list_object.is_object() ? list_object.as_object().if_contains("items") : nullptr;
  if (items == nullptr || !items->is_array()) fail("list pods: the answer has no items");
  const std::size_t count = items->get_array().size();
  const double wall_ms = ms_since(start);
  const long rss = maxrss_kb();

  std::printf("pods=%zu config_ms=%.1f list_ms=%.1f wall_ms=%.1f maxrss_kb=%ld\n", count, config_ms, list_ms,
              wall_ms, rss);
  pool.join();
  return 0;
}
