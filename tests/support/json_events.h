#pragma once
// Every event of nlohmann's SAX interface written down as a line, errors with their
// position, last token and message: two readers that give the same lines read alike.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace support {

class JsonEventRecorder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> events;

  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add(fmt::format("integer {}", v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(fmt::format("unsigned {}", v)); }
  bool number_float(number_float_t v, const string_t& text) override {
    return add(fmt::format("float {} {}", v, text));
  }
  bool string(string_t& v) override { return add("string " + v); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool key(string_t& v) override { return add("key " + v); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) override {
    add(fmt::format("error at {} after '{}': {}", at, token, e.what()));
    return false;
  }

 private:
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

}  // namespace support
