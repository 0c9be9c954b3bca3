#include "service/json_value.h"

#include "service/json_document.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dudivizo::service {
namespace {

// The power of ten of the leading digit of a number's text whose digits are
// not all zero: 1 for "12.5", -2 for "0.05", 3 for "1e3".
int64_t LeadingExponent(std::string_view text) {
  size_t i = text.front() == '-' ? 1 : 0;
  int64_t lead = -1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (lead >= 0 || text[i] != '0') ++lead;
  }
  if (lead < 0 && i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] == '0'; ++i) --lead;
  }
  const size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return lead;
  // Only the sign matters beyond a double's range, so the exponent saturates.
  int64_t exponent = 0;
  const bool negative = e + 1 < text.size() && text[e + 1] == '-';
  for (size_t k = e + 1; k < text.size(); ++k) {
    if (text[k] >= '0' && text[k] <= '9') {
      exponent = std::min<int64_t>(exponent * 10 + (text[k] - '0'), int64_t{1} << 40);
    }
  }
  return lead + (negative ? -exponent : exponent);
}

// The value of a JSON number's text, correctly rounded; false when it is
// too large for a double. One too small for a double reads as zero.
bool NumberFromText(std::string_view text, double& out) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, out);
  if (result.ec == std::errc()) return result.ptr == end;
  if (result.ec != std::errc::result_out_of_range) return false;
  const std::string_view digits = text.substr(0, text.find_first_of("eE"));
  const bool zero = digits.find_first_of("123456789") == std::string_view::npos;
  if (!zero && LeadingExponent(text) >= 0) return false;
  out = text.front() == '-' ? -0.0 : 0.0;
  return true;
}

// Passes the reader's events to the document, refusing nesting deeper than
// the limit (so that no later walk over the tree can exhaust the stack) and
// texts with more values, or longer arrays, than the limits allow (so that
// a small hostile text cannot make a huge tree).
class Bounded {
 public:
  Bounded(JsonTree& tree, const JsonLimits& limits) : tree_(tree), limits_(limits) {}

  bool Null() { return Take() && tree_.Null(); }
  bool Bool(bool b) { return Take() && tree_.Bool(b); }
  bool Int(int i) { return Take() && tree_.Int(i); }
  bool Uint(unsigned u) { return Take() && tree_.Uint(u); }
  bool Int64(int64_t i) { return Take() && tree_.Int64(i); }
  bool Uint64(uint64_t u) { return Take() && tree_.Uint64(u); }
  bool Double(double d) { return Take() && tree_.Double(d); }
  // Numbers arrive as their text (RapidJSON's full-precision conversion
  // shifts by an undefined amount for a zero with a large exponent, and
  // rounds some tiny numbers wrongly) and are held as doubles, as the script
  // language holds them.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    double value;
    return Take() && NumberFromText(std::string_view(s, n), value) && tree_.Double(value);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return Take() && tree_.String(s, n, copy);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    return ++values_ <= limits_.maxValues && tree_.Key(s, n, copy);
  }
  bool StartObject() { return Open(false) && tree_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    open_.pop_back();
    return tree_.EndObject(n);
  }
  bool StartArray() { return Open(true) && tree_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    open_.pop_back();
    return tree_.EndArray(n);
  }

 private:
  // Counts a value, and an element of the array it is in.
  bool Take() {
    if (++values_ > limits_.maxValues) return false;
    return open_.empty() || open_.back() == kNotArray || ++open_.back() <= limits_.maxArrayElements;
  }
  bool Open(bool array) {
    if (!Take() || open_.size() >= static_cast<size_t>(limits_.maxDepth)) return false;
    open_.push_back(array ? 0 : kNotArray);
    return true;
  }

  static constexpr size_t kNotArray = SIZE_MAX;  // an open object in open_
  JsonTree& tree_;
  const JsonLimits& limits_;
  size_t values_ = 0;
  std::vector<size_t> open_;  // per open container: its elements so far, or kNotArray
};

bool SameName(const JsonValue& a, const JsonValue& b) {
  return a.GetStringLength() == b.GetStringLength() && TextOf(a) == TextOf(b);
}

// Gives an object with repeated member names one member per name, at the
// place of its first occurrence, holding the value of its last.
bool HasRepeatedNames(const JsonValue& object) {
  const rapidjson::SizeType n = object.MemberCount();
  auto members = object.MemberBegin();
  if (n <= 16) {
    for (rapidjson::SizeType i = 1; i < n; ++i) {
      for (rapidjson::SizeType j = 0; j < i; ++j) {
        if (SameName(members[i].name, members[j].name)) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (rapidjson::SizeType i = 0; i < n; ++i) {
    if (!seen.insert(TextOf(members[i].name)).second) return true;
  }
  return false;
}

// Gives an object with repeated member names one member per name, at the
// place of its first occurrence, holding the value of its last.
void MergeRepeatedNames(JsonValue& object, JsonAllocator& allocator) {
  if (!HasRepeatedNames(object)) return;
  const rapidjson::SizeType n = object.MemberCount();
  auto members = object.MemberBegin();
  std::unordered_map<std::string_view, rapidjson::SizeType> first;
  std::vector<rapidjson::SizeType> firstOf(n);
  for (rapidjson::SizeType i = 0; i < n; ++i) {
    firstOf[i] = first.emplace(TextOf(members[i].name), i).first->second;
  }
  for (rapidjson::SizeType i = 0; i < n; ++i) {
    if (firstOf[i] != i) members[firstOf[i]].value = members[i].value;  // moves
  }
  JsonValue merged(rapidjson::kObjectType);
  for (rapidjson::SizeType i = 0; i < n; ++i) {
    if (firstOf[i] == i) merged.AddMember(members[i].name, members[i].value, allocator);
  }
  object = merged;
}

void MergeRepeatedNamesEverywhere(JsonTree& tree) {
  std::vector<JsonValue*> pending{&tree};
  while (!pending.empty()) {
    JsonValue* v = pending.back();
    pending.pop_back();
    if (v->IsObject()) {
      MergeRepeatedNames(*v, tree.GetAllocator());
      // By position, as mutable member iterators compare ambiguously in C++20.
      auto members = v->MemberBegin();
      for (rapidjson::SizeType i = 0; i < v->MemberCount(); ++i) {
        JsonValue& value = members[i].value;
        if (value.IsObject() || value.IsArray()) pending.push_back(&value);
      }
    } else if (v->IsArray()) {
      for (auto& item : v->GetArray()) {
        if (item.IsObject() || item.IsArray()) pending.push_back(&item);
      }
    }
  }
}

}  // namespace

void WriteJsonString(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

bool ParseJson(const std::string& text, JsonTree& out, const JsonLimits& limits) {
  // The reader stops at a NUL byte, and JSON text never holds one raw.
  if (text.find('\0') != std::string::npos) return false;
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::StringStream stream(text.c_str());
  bool ok = false;
  auto generate = [&](JsonTree& tree) {
    rapidjson::Reader reader;
    Bounded handler(tree, limits);
    ok = !reader.Parse<kFlags>(stream, handler).IsError();
    return ok;
  };
  out.Populate(generate);
  if (ok) MergeRepeatedNamesEverywhere(out);
  return ok;
}

void WriteJson(const JsonValue& value, std::string& out) {
  switch (value.GetType()) {
    case rapidjson::kNullType:
      out.append("null");
      return;
    case rapidjson::kFalseType:
      out.append("false");
      return;
    case rapidjson::kTrueType:
      out.append("true");
      return;
    case rapidjson::kNumberType:
      out.append(std::isfinite(value.GetDouble()) ? FormatNumber(value.GetDouble()) : "null");
      return;
    case rapidjson::kStringType:
      WriteJsonString(TextOf(value), out);
      return;
    case rapidjson::kArrayType: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : value.GetArray()) {
        if (!first) out.push_back(',');
        first = false;
        WriteJson(item, out);
      }
      out.push_back(']');
      return;
    }
    case rapidjson::kObjectType: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.GetObject()) {
        if (!first) out.push_back(',');
        first = false;
        WriteJsonString(TextOf(member.name), out);
        out.push_back(':');
        WriteJson(member.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string FormatNumber(double n) {
  if (std::isnan(n)) return "NaN";
  if (std::isinf(n)) return n < 0 ? "-Infinity" : "Infinity";
  if (n == 0) return "0";
  if (std::trunc(n) == n && std::fabs(n) < 9.0e15) {
    // Whole numbers below 2^53 are written as plain integers.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(n)).ptr;
    return std::string(digits, end);
  }
  std::string out;
  if (n < 0) {
    out.push_back('-');
    n = -n;
  }
  // Shortest round-trip digits, then the script language's placement rules.
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view expText = sci.substr(e + 1);
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  int k = static_cast<int>(digits.size());
  int point = exponent + 1;  // value = 0.digits x 10^point
  if (k <= point && point <= 21) {
    out.append(digits).append(static_cast<size_t>(point - k), '0');
  } else if (0 < point && point <= 21) {
    out.append(digits.substr(0, static_cast<size_t>(point)))
        .append(".")
        .append(digits.substr(static_cast<size_t>(point)));
  } else if (-6 < point && point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) out.append(".").append(digits.substr(1));
    out.append(point - 1 >= 0 ? "e+" : "e-").append(std::to_string(std::abs(point - 1)));
  }
  return out;
}

}  // namespace dudivizo::service
