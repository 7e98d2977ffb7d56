// Lists read item by item: the list object's "items" are built one at a time as the answer
// arrives, so that a list of any length costs the memory of one item.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <functional>
#include <string>

#include "kube/client.h"

namespace tolvane::kube {

namespace {

namespace json = boost::json;

constexpr std::size_t kMaxErrorBody = std::size_t{1} << 20;

// Parse events of a list object: each element of its top-level "items" array is built on its
// own and handed to `on_item`, then dropped; nothing else of the list is kept. So a list is
// never whole in memory, only the element being read.
class ItemsHandler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  explicit ItemsHandler(std::function<void(json::value)> on_item) : on_item_(std::move(on_item)) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    begin_container();
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    --depth_;
    if (building_) {
      stack_.push_object(n);
      finish_if_whole();
    }
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    if (!building_ && depth_ == 1 && key_is_items_) in_items_ = true;
    begin_container();
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    --depth_;
    if (building_) {
      stack_.push_array(n);
      finish_if_whole();
    } else if (depth_ == 1) {
      in_items_ = false;
    }
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (building_) {
      stack_.push_chars(s);
    } else if (depth_ == 1) {
      key_.append(s);
    }
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    if (building_) {
      stack_.push_key(s);
    } else if (depth_ == 1) {
      key_.append(s);
      key_is_items_ = key_ == "items";
      key_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (begin_scalar()) stack_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    if (begin_scalar()) {
      stack_.push_string(s);
      finish_if_whole();
    }
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code&) {
    if (begin_scalar()) {
      stack_.push_int64(i);
      finish_if_whole();
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&) {
    if (begin_scalar()) {
      stack_.push_uint64(u);
      finish_if_whole();
    }
    return true;
  }
  bool on_double(double d, json::string_view, boost::system::error_code&) {
    if (begin_scalar()) {
      stack_.push_double(d);
      finish_if_whole();
    }
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    if (begin_scalar()) {
      stack_.push_bool(b);
      finish_if_whole();
    }
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (begin_scalar()) {
      stack_.push_null();
      finish_if_whole();
    }
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  // An element of "items" begins at depth 2 (the list object is 1, the array 2).
  bool at_element() const { return in_items_ && depth_ == 2; }

  void begin_container() {
    if (!building_ && at_element()) {
      building_ = true;
      stack_.reset();
    }
    ++depth_;
  }

  // Whether the scalar is kept: inside an element, or an element itself.
  bool begin_scalar() {
    if (!building_ && at_element()) {
      building_ = true;
      stack_.reset();
    }
    if (!building_ && depth_ == 1) key_is_items_ = false;
    return building_;
  }

  void finish_if_whole() {
    if (depth_ != 2) return;
    building_ = false;
    on_item_(stack_.release());
  }

  std::function<void(json::value)> on_item_;
  json::value_stack stack_;
  int depth_ = 0;
  bool in_items_ = false;
  bool building_ = false;
  bool key_is_items_ = false;
  std::string key_;
};

}  // namespace

Task<Outcome> Client::list_each(std::string path, std::function<void(json::value)> on_item) const {
  http::Request request("GET", std::move(path), {{"Accept", "application/json"}});
  Task<ApiResult<http::Response>> sending = send(std::move(request));
  ApiResult<http::Response> response = co_await std::move(sending);
  if (!response) co_return error(std::move(response.error().message));
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    Result<std::string> body = co_await response->read_all(kMaxErrorBody);
    co_return error(Client::error_from(status, body ? *body : std::string()).message);
  }
  json::parse_options options;
  options.max_depth = 1000;  // custom resources nest deeply
  json::basic_parser<ItemsHandler> parser(options, std::move(on_item));
  boost::system::error_code ec;
  bool any = false;
  for (;;) {
    Result<std::string> piece = co_await response->read_some();
    if (!piece) co_return error(std::move(piece.error().message));
    if (piece->empty()) break;
    any = true;
    const std::size_t used = parser.write_some(true, piece->data(), piece->size(), ec);
    if (!ec && used != piece->size()) ec = json::error::extra_data;
    if (ec) co_return error("the server's answer is not JSON: " + ec.message());
  }
  if (!any) co_return Outcome();  // an empty answer lists nothing, as an empty JSON body reads as null
  parser.write_some(false, nullptr, 0, ec);
  if (ec) co_return error("the server's answer is not JSON: " + ec.message());
  co_return Outcome();
}

}  // namespace tolvane::kube
