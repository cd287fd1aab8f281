// A view fixture with helpers to write templates and read built pages.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "view_fixture.h"

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PageFixture : public ViewFixture {
 protected:
  void Template(const std::string& name, const std::string& text) {
    std::ofstream(Path("datacv/" + name), std::ios::binary) << text;
  }
  std::string Read(const std::string& relative) { return ReadFile(Path(relative)); }
};
