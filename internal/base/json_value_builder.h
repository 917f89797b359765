// The handler both JSON readers give Boost.JSON's basic_parser: it builds
// the value as boost::json::parser does, except that a number with a
// fraction or exponent is read to the nearest double (std::from_chars).
// Boost.JSON 1.81's own reading can be a unit in the last place off, and
// then a double written in its shortest form would not read back as itself.
//
// The strict reader derives from it and checks its rules before each step.
// Not thread-safe; one builder serves one parser.
#ifndef PARVEL_INTERNAL_BASE_JSON_VALUE_BUILDER_H_
#define PARVEL_INTERNAL_BASE_JSON_VALUE_BUILDER_H_

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parvel::base {

// The double nearest to a JSON number's text, or parsed (the parser's own
// reading) when the text lies beyond the double range (1e400 stays
// infinity).
inline double NearestDouble(std::string_view number_text, double parsed) {
  double exact = parsed;
  auto [end, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), exact);
  if (ec != std::errc() || end != number_text.data() + number_text.size()) return parsed;
  return exact;
}

class JsonValueBuilder {
 public:
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  boost::json::value Release() { return stack_.release(); }

  bool on_document_begin(boost::json::error_code&) {
    stack_.reset();
    return true;
  }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(size_t n, boost::json::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(size_t n, boost::json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::json::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::json::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t v, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack_.push_int64(v);
    return true;
  }
  bool on_uint64(uint64_t v, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack_.push_uint64(v);
    return true;
  }
  bool on_double(double v, boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    stack_.push_double(NearestDouble(number_, v));
    number_.clear();
    return true;
  }
  bool on_bool(bool v, boost::json::error_code&) {
    stack_.push_bool(v);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  boost::json::value_stack stack_;
  // The text of the number being read, when the parser hands it in parts.
  std::string number_;
};

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_JSON_VALUE_BUILDER_H_
