// A view fixture with helpers to write templates and read built pages.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "view_fixture.h"

class PageFixture : public ViewFixture {
 protected:
  void Template(const std::string& name, const std::string& text) {
    std::ofstream(Path("datacv/" + name), std::ios::binary) << text;
  }
  std::string Read(const std::string& relative) { return ReadFileText(Path(relative)); }
};
