// A dialog's picture for a person to look at: rendered into $KV_SHOT_DIR when set, else into
// a temporary folder, and checked to be a PNG of the form's outer size.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/forms/forms.h"
#include "platform/forms/render.h"
#include "tests/support/test_support.h"

namespace kvtest {

inline void ExpectFormShot(platform::forms::TForm* form, const std::string& name) {
  TempDir dir;
  const char* shots = std::getenv("KV_SHOT_DIR");
  const std::string path = (shots != nullptr ? std::string(shots) : dir.path()) + "/" + name;
  ASSERT_TRUE(platform::forms::RenderToPng(form, path));
  const std::vector<uint8_t> png = ReadFileBytes(path);
  ASSERT_GE(png.size(), 24u);
  const auto be32 = [&](size_t at) { return png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]; };
  EXPECT_EQ(be32(16), form->Width()) << name;
  EXPECT_EQ(be32(20), form->Height()) << name;
}

}  // namespace kvtest
