// A small JSON writer: objects and arrays written in the order their members
// are added, strings escaped so that a text can never end a script element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A JSON string literal (quotes included).
std::string JsonString(std::string_view text);

class JsonArray;

class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view text);
  JsonObject& Add(std::string_view key, const char* text) { return Add(key, std::string_view(text ? text : "")); }
  JsonObject& Add(std::string_view key, const std::string& text) { return Add(key, std::string_view(text)); }
  JsonObject& Add(std::string_view key, int number) { return Add(key, static_cast<int64_t>(number)); }
  JsonObject& Add(std::string_view key, int64_t number);
  JsonObject& Add(std::string_view key, bool flag);
  JsonObject& Add(std::string_view key, const JsonObject& object);
  JsonObject& Add(std::string_view key, const JsonArray& array);
  // The members of another object, after this one's.
  JsonObject& AddMembers(const JsonObject& other);
  std::string str() const { return "{" + members_ + "}"; }

 private:
  JsonObject& Member(std::string_view key, std::string_view json);
  std::string members_;
};

class JsonArray {
 public:
  JsonArray& Add(const JsonObject& object);
  bool empty() const { return items_.empty(); }
  std::string str() const { return "[" + items_ + "]"; }

 private:
  std::string items_;
};
