/*
 * Reads a YAML text in two passes over one copy, and separately tests by hand whether a scalar has
 * the form of a float. The first pass sends parser events to a handler that throws when the parser
 * makes no progress; only a text that gets through it is handed to LoadAll, which builds the
 * nodes.
 */
#include "util/yaml_documents.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <sstream>
#include <string>

namespace tolvane::util {
namespace {

// Reads the events of the text without building anything, and throws where a document starts
// where the one before it started.
class ProgressCheck final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    // The first document has no earlier start to compare with and passes.
    if (last_ && last_->pos == mark.pos) {
      throw YAML::ParserException(mark, "the YAML reader cannot get past this point");
    }
    last_ = mark;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  std::optional<YAML::Mark> last_;
};

}  // namespace

std::vector<YAML::Node> load_yaml_documents(std::string_view text) {
  const std::string whole(text);
  {
    std::istringstream in(whole);
    YAML::Parser parser(in);
    ProgressCheck check;
    // The handler's exception is what ends this loop on a stuck text; otherwise it runs until the
    // parser reports no further document.
    while (parser.HandleNextDocument(check)) {
    }
  }
  return YAML::LoadAll(whole);
}

bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  auto run = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const std::size_t whole = run();
  std::size_t fraction = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    fraction = run();
  }
  // "5." passes through its whole part and ".5" through its fraction; a lone ".", a bare sign and
  // the empty string fail here.
  if (whole == 0 && !(dot && fraction > 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (run() == 0) return false;
  }
  // Anything left over makes it no float: "1.2.3" stops at the second dot.
  return i == s.size();
}

}  // namespace tolvane::util
