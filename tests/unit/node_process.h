// A Node test double run as a child process: started with pipes on its standard input and
// output, it prints one JSON line about itself and ends when killed or when its standard
// input closes, so it never outlives a crashed test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tolvane::test {

class NodeProcess {
 public:
  // `script` is relative to the tests directory ("doubles/connector.mjs").
  NodeProcess(const std::string& script, std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_s{"/usr/bin/node", std::string(TOLVANE_TESTS_DIR) + "/" + script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      close_pipes();
      throw std::runtime_error("spawn node");
    }
    try {
      info_ = boost::json::parse(read_line()).as_object();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~NodeProcess() { stop(); }

  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // The JSON line the double printed when it was ready.
  const boost::json::object& info() const { return info_; }
  std::string text(const char* member) const { return std::string(info_.at(member).as_string()); }
  std::uint16_t port(const char* member = "port") const {
    return static_cast<std::uint16_t>(info_.at(member).as_int64());
  }

 private:
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    close_pipes();
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  void close_pipes() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    stdin_ = stdout_ = -1;
  }

  std::string read_line() {
    std::string line;
    char c;
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) throw std::runtime_error("no ready line from the double");
      if (::read(stdout_, &c, 1) != 1) throw std::runtime_error("the double ended early");
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  boost::json::object info_;
};

}  // namespace tolvane::test
