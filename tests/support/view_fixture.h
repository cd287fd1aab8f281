// A view with its frame on a scripted host, in a fresh temporary folder that
// holds datacv/ and webcv/; every module starts from its start values.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/lumio_view.h"
#include "app/main_frame.h"
#include "scripted_pipe.h"
#include "test_host.h"

// Resets every module's state to its start values.
void ResetAllModuleState();

class ViewFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Copies the project's datacv/ templates and webcv/ content into the run folder.
  void InstallWebContent();
  // A path inside the run folder.
  std::string Path(const std::string& relative) const { return (dir / relative).string(); }

  std::filesystem::path dir;
  TestHost host;
  CMainFrame frame;
  std::unique_ptr<CLumioView> view;
};

// A ViewFixture whose device link is a scripted pipe, put in after the module
// state was reset.
class PipedViewFixture : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    pipe = std::make_unique<ScriptedPipe>();
  }
  void TearDown() override {
    pipe.reset();
    ViewFixture::TearDown();
  }

  std::unique_ptr<ScriptedPipe> pipe;
};

// A whole file as bytes or as text; empty when it cannot be read.
std::vector<BYTE> ReadFileBytes(const std::filesystem::path& path);
std::string ReadFileText(const std::filesystem::path& path);

// A fresh empty temporary folder, removed by the caller.
std::filesystem::path MakeTempDir(const char* tag);
// The project's source folder and its build folder, as the build gives them.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();
