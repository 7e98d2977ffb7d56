// Text that arrives in pieces, handed out line by line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::util {

// Each byte is searched for a line feed once, and the text left after the lines handed out is
// moved at most once per piece: a line that arrives in many small pieces costs what it costs in
// one, and many lines in one piece cost no more than the piece. Holds whatever it is given:
// bounding a line is the caller's (size() after the whole lines have been taken).
class LineBuffer {
 public:
  // A piece given whole while nothing is held becomes the buffer, uncopied.
  void append(std::string&& piece) {
    if (!empty()) return append(std::string_view(piece));
    text_ = std::move(piece);
    head_ = scanned_ = 0;
  }

  void append(std::string_view piece) {
    if (head_ > 0) {
      text_.erase(0, head_);
      scanned_ = scanned_ > head_ ? scanned_ - head_ : 0;
      head_ = 0;
    }
    text_.append(piece);
  }

  // The next whole line, without its line feed; nullopt until one has arrived. The view lasts
  // until the next call. Once every byte has been handed out, the memory goes too: a reader
  // that waits for its next piece holds nothing.
  std::optional<std::string_view> next_line() {
    const std::size_t nl = text_.find('\n', std::max(head_, scanned_));
    if (nl == std::string::npos) {
      if (empty()) {
        std::string().swap(text_);
        head_ = 0;
      }
      scanned_ = text_.size();
      return std::nullopt;
    }
    const std::string_view line(text_.data() + head_, nl - head_);
    head_ = nl + 1;
    return line;
  }

  // The bytes held and not yet handed out.
  std::size_t size() const { return text_.size() - head_; }
  bool empty() const { return size() == 0; }

  // Everything held and not yet handed out, a last line without its line feed; leaves the
  // buffer empty.
  std::string take_rest() {
    std::string rest = head_ == 0 ? std::exchange(text_, {}) : text_.substr(head_);
    std::string().swap(text_);
    head_ = scanned_ = 0;
    return rest;
  }

 private:
  std::string text_;
  std::size_t head_ = 0;     // bytes of text_ already handed out
  std::size_t scanned_ = 0;  // text_ up to here holds no line feed after head_
};

}  // namespace tolvane::util
