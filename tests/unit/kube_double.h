// For tests of long-lived Kubernetes API streams: the API double run as a child process, a
// client for it, its control endpoints, and an io_context that lives as long as the test, so
// that watches and sockets opened in one step can be used in the next.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/client.h"
#include "kube/client.h"
#include "node_process.h"
#include "support.h"

namespace tolvane::test {

// Runs tasks one after another on one io_context.
class Runner {
 public:
  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    auto body = [&]() -> Task<void> { out.emplace(co_await std::move(task)); };
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) { failure = e; });
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
  void run(Task<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  asio::io_context io_;
};

class KubeDouble {
 public:
  explicit KubeDouble(std::vector<std::string> args = {})
      : process_("doubles/kube_api/server.mjs", std::move(args)), ca_(read_file(process_.text("ca"))) {}

  // A client that presents the given bearer token (the double's own one when empty).
  kube::Client client(std::string token = {}) const {
    kube::Config config;
    config.server = process_.text("server");
    config.default_namespace = "default";
    config.transport.tls.ca_pem = ca_;
    config.credentials.token = token.empty() ? process_.text("token") : std::move(token);
    auto c = kube::Client::create(std::move(config));
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
  }
  kube::Client client(kube::Config config) const {
    config.server = process_.text("server");
    config.transport.tls.ca_pem = ca_;
    auto c = kube::Client::create(std::move(config));
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
  }

  // A call to a control endpoint under /__double/, which needs no credentials.
  boost::json::value control(const std::string& method, const std::string& what,
                             const boost::json::value& body = nullptr) const {
    return test::run(control_task(method, what, body));
  }
  // The same, as a task for the caller's own io_context.
  Task<boost::json::value> control_task(std::string method, std::string what,
                                        boost::json::value body = nullptr) const {
    http::ClientOptions options;
    options.tls.ca_pem = ca_;
    auto client = http::Client::create(options);
    if (!client) throw std::runtime_error(client.error().message);
    http::Request request(std::move(method), process_.text("server") + "/__double/" + what);
    request.headers.emplace_back("Content-Type", "application/json");
    if (!body.is_null()) request.body = boost::json::serialize(body);
    auto response = co_await client->send(std::move(request));
    if (!response) throw std::runtime_error(response.error().message);
    auto all = co_await response->read_all(64 << 20);
    if (!all) throw std::runtime_error(all.error().message);
    co_return boost::json::parse(*all);
  }

  // The requests the double saw, oldest first.
  boost::json::array requests() const { return control("GET", "requests").at("items").as_array(); }
  std::string resource_version() const {
    return std::string(control("GET", "state").at("resourceVersion").as_string());
  }

  const NodeProcess& process() const { return process_; }

 private:
  NodeProcess process_;
  std::string ca_;
};

}  // namespace tolvane::test
