// Interactive exec sessions in the containers of kubeconfig clusters: a shell or a command
// run with a terminal over the API's exec channel stream, registered in ExecRegistry so that
// later calls can write to it, resize it and close it, its output streamed as items and its
// end reported with the exit code from the status channel.
#pragma once

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kube/client.h"
#include "kube_ops/engine.h"
#include "util/asio.h"
#include "util/channel.h"
#include "util/result.h"

namespace tolvane::kube_ops::pods {

namespace json = boost::json;

// The largest output item: bigger pieces of output are split.
inline constexpr std::size_t kExecOutputChunk = 16384;

// The argument list that runs `command` in the container: "/bin/sh" alone when the command is
// blank, otherwise "/bin/sh", "-c" and the command exactly as given.
std::vector<std::string> shell_command(std::string_view command);

// The exit code that a Kubernetes Status reports for an exec: 0 for "Success"; otherwise the
// message of the first "ExitCode" cause read as a signed 32-bit decimal (1 when it does not
// read), or 1 when there is no such cause. Nothing when `status` is null (no Status came).
std::optional<std::int32_t> status_exit_code(const json::value* status);

// The status channel's text, gathered until it reads as JSON: a Status may come in pieces.
class StatusReader {
 public:
  // A Status is a few hundred bytes: longer text is not one, and nothing more is kept.
  static constexpr std::size_t kMaxText = 64 * 1024;

  // Takes the next piece; the Status once the text so far is one whole JSON value, nothing
  // before (nor ever, once the text has grown past kMaxText or cannot be JSON). Each byte is
  // parsed once, however small the pieces.
  std::optional<json::value> add(std::string_view piece);

 private:
  json::stream_parser parser_;
  std::size_t taken_ = 0;
  bool failed_ = false;
};

// One terminal dimension (columns or rows) as sent to the pod: kept to 1..2000, so that
// neither 0 nor a value beyond 16 bits reaches the terminal.
std::uint16_t terminal_dimension(std::uint32_t count);

// The items of one session, in this order: one started, any number of output, at most one exit.
struct ExecStarted {
  std::string exec_id;
};
struct ExecOutput {
  std::string data;  // 1 to kExecOutputChunk bytes
};
struct ExecExit {
  std::string status;               // "success", or "error" when the code is not 0
  std::optional<std::int32_t> code;  // absent when the connection ended without a Status
};
using ExecItem = std::variant<ExecStarted, ExecOutput, ExecExit>;

struct ExecLink;

// The receiving side of one session's items. Dropping it before the exit item ends the session
// (its caller has gone away): the id leaves the registry and the pod side is hung up.
class ExecItems {
 public:
  ExecItems(util::Receiver<ExecItem> items, std::shared_ptr<ExecLink> link);
  ExecItems(ExecItems&&) noexcept = default;
  ExecItems& operator=(ExecItems&&) = delete;
  ~ExecItems();

  // What is queued now, without waiting.
  util::TryRecv<ExecItem> try_next() { return items_.try_recv(); }
  // The next item; nullopt after the exit item. Cancellable.
  Task<std::optional<ExecItem>> next() { return items_.recv(); }

 private:
  util::Receiver<ExecItem> items_;
  std::shared_ptr<ExecLink> link_;
};

// Starts `command` (see shell_command) with a terminal of `cols` x `rows` in `container` (the
// pod's default when empty) of pod `pod` in namespace `ns` (passed on as given, even empty),
// registers the session under a new id "exec_{uuid}" and starts the task that streams its
// output. Fails with "exec into {pod}: {cause}" when the API refuses or the connection cannot
// be upgraded; nothing is registered then.
Task<Result<ExecItems>> start_exec(kube::Client client, ExecRegistry registry, std::string ns, std::string pod,
                                   std::string container, std::string command, std::uint32_t cols,
                                   std::uint32_t rows);

}  // namespace tolvane::kube_ops::pods
