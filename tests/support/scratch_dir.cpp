#include "support/scratch_dir.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace latchkey::testing {

ScratchDir::ScratchDir(std::string_view name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("latchkey_" + std::string(name) + "_XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a directory like " << pattern;
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace latchkey::testing
