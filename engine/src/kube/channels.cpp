// WebSocket channel streams of the Kubernetes API (exec and port-forward): every binary
// message carries its channel number in its first byte.
#include <string>

#include "kube/client.h"
#include "kube/readers.h"
#include "kube/client_internal.h"

namespace tolvane::kube {
namespace {

constexpr std::string_view kV5 = "v5.channel.k8s.io";
constexpr std::uint8_t kResizeChannel = 4;
// v5: a message on this channel says that the channel named by its payload has no more input.
constexpr std::uint8_t kCloseChannel = 255;

ApiError api_error(std::string message) {
  ApiError e;
  e.message = std::move(message);
  return e;
}

Error gone() { return error("the channel stream is closed"); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

Task<Result<http::WebSocket, http::UpgradeError>> open_socket(const Client& client, const http::Request& base,
                                                              const std::vector<std::string>& protocols,
                                                              bool refresh) {
  http::UpgradeError failed;
  http::Request unsigned_request = base;
  auto request = co_await client.authorize(std::move(unsigned_request), refresh);
  if (!request) {
    failed.message = request.error().message;
    co_return failed;
  }
  auto transport = co_await client.transport();
  if (!transport) {
    failed.message = transport.error().message;
    co_return failed;
  }
  http::Request ready = std::move(*request);
  std::vector<std::string> offered = protocols;
  auto opened = co_await transport->websocket(std::move(ready), std::move(offered));
  co_return opened;
}

}  // namespace

struct ChannelSocket::State {
  explicit State(http::WebSocket s) : socket(std::move(s)), v5(socket.protocol() == kV5) {}
  http::WebSocket socket;  // closes itself when destroyed
  bool v5;
};

std::optional<ChannelMessage> decode_channel_message(std::string_view message) {
  if (message.empty()) return std::nullopt;
  return ChannelMessage{static_cast<std::uint8_t>(message[0]), std::string(message.substr(1))};
}

ChannelSocket::ChannelSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChannelSocket::ChannelSocket(ChannelSocket&&) noexcept = default;
ChannelSocket& ChannelSocket::operator=(ChannelSocket&&) noexcept = default;
ChannelSocket::~ChannelSocket() = default;

const std::string& ChannelSocket::protocol() const {
  static const std::string kNone;
  return state_ ? state_->socket.protocol() : kNone;
}

Task<Outcome> ChannelSocket::send(std::uint8_t channel, std::string_view data) {
  if (!state_) co_return gone();
  std::string message;
  message.reserve(data.size() + 1);
  message.push_back(static_cast<char>(channel));
  message.append(data);
  co_return co_await state_->socket.send(std::move(message));
}

Task<Outcome> ChannelSocket::resize(std::uint16_t width, std::uint16_t height) {
  const std::string size =
      "{\"Width\":" + std::to_string(width) + ",\"Height\":" + std::to_string(height) + "}";
  co_return co_await send(kResizeChannel, size);
}

Task<Outcome> ChannelSocket::close_channel(std::uint8_t channel) {
  if (!state_) co_return gone();
  if (!state_->v5) co_return Outcome{};
  const std::string which(1, static_cast<char>(channel));
  co_return co_await send(kCloseChannel, which);
}

// GCC 12 takes the move of an empty optional in the Result for a read of its unset message; it reads none.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Task<Result<std::optional<ChannelMessage>>> ChannelSocket::recv() {
  if (!state_) co_return gone();
  for (;;) {
    auto message = co_await state_->socket.receive();
    if (!message) co_return message.error();
    if (!message->has_value()) co_return Result<std::optional<ChannelMessage>>(std::nullopt);
    std::optional<ChannelMessage> out = decode_channel_message((*message)->data);
    if (!out) continue;  // nothing to deliver
    co_return out;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Task<void> ChannelSocket::close() {
  if (!state_) co_return;
  co_await state_->socket.close();
}

Task<ApiResult<ChannelSocket>> Client::connect_channels(std::string path,
                                                        std::vector<std::string> protocols) const {
  const http::Request base("GET", std::move(path));
  auto opened = co_await open_socket(*this, base, protocols, false);
  // A credential that can change (an exec plugin's, a token file's) gets one fresh try.
  // A plain bool rather than a reference into the state: GCC 12 was seen to read such a
  // reference wrongly in this coroutine.
  const bool renewable =
      state_->config.credentials.exec.has_value() || !state_->config.credentials.token_file.empty();
  if (!opened && opened.error().status == 401 && renewable) {
    opened = co_await open_socket(*this, base, protocols, true);
  }
  if (!opened) {
    const http::UpgradeError& failed = opened.error();
    if (failed.status != 0) co_return error_from(failed.status, failed.body);
    co_return api_error(failed.message);
  }
  if (opened->protocol().empty()) {
    co_await opened->close();
    co_return api_error("the server accepted none of the offered subprotocols (" + joined(protocols) + ")");
  }
  co_return ChannelSocket(std::make_unique<ChannelSocket::State>(std::move(*opened)));
}

}  // namespace tolvane::kube
