/*
 * Builds JSON text incrementally. Each object or array keeps only the comma-joined text of its
 * members or items, and str() wraps that in braces or brackets. A nested value is added as
 * finished text, so the parent holds that value as it stood when it was added. Strings are escaped
 * through JsonString.
 */
#include "platform/framework/json_writer.h"

std::string JsonString(std::string_view text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Markup characters too, so a text can never close a script element.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

JsonObject& JsonObject::Member(std::string_view key, std::string_view json) {
  // Commas go only between members; a repeated key is written again as given.
  if (!members_.empty()) members_ += ',';
  members_ += JsonString(key);
  members_ += ':';
  members_ += json;
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view text) { return Member(key, JsonString(text)); }
JsonObject& JsonObject::Add(std::string_view key, int64_t number) { return Member(key, std::to_string(number)); }
JsonObject& JsonObject::Add(std::string_view key, bool flag) { return Member(key, flag ? "true" : "false"); }
JsonObject& JsonObject::Add(std::string_view key, const JsonObject& object) { return Member(key, object.str()); }
JsonObject& JsonObject::Add(std::string_view key, const JsonArray& array) { return Member(key, array.str()); }

JsonObject& JsonObject::AddMembers(const JsonObject& other) {
  // An empty other adds nothing, so no stray comma is written.
  if (!other.members_.empty()) {
    if (!members_.empty()) members_ += ',';
    members_ += other.members_;
  }
  return *this;
}

JsonArray& JsonArray::Add(const JsonObject& object) {
  if (!items_.empty()) items_ += ',';
  items_ += object.str();
  return *this;
}
