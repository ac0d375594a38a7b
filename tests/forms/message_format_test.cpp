// The checked formatter of catalogue placeholders.
#include <gtest/gtest.h>

#include <limits>

#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"

// This file's names stay its own when test files are compiled together.
namespace message_format_test {

namespace {

using ui::FormatArg;
using ui::FormatMessage;

// The arguments are a vector so that a case can pass none, too few or too many; the tests hand
// over its pointer and length.
struct Case {
  const char* name;
  const char* format;
  std::vector<FormatArg> args;
  std::string expected;
};

TEST(MessageFormat, FillsThePlaceholdersOfTheCatalogue) {
  // The rounding case works because the double nearest to 0.05 lies slightly above it, so one
  // decimal gives 0.1. A percent sign that starts no known conversion is copied as it stands, as
  // in "50%z".
  const Case cases[] = {
      {"text", "Error #%lu launching program", {10002u}, "Error #10002 launching program"},
      {"signed", "%d operations pending", {3}, "3 operations pending"},
      {"negative signed", "%d", {-5}, "-5"},
      {"i", "Disk:%i", {2}, "Disk:2"},
      {"unsigned", "%u", {4000000000u}, "4000000000"},
      {"long unsigned", "Disk %lu - %lu MB", {1u, 2047u}, "Disk 1 - 2047 MB"},
      {"mixed", "Disk %d - %lu %s", {1, 2047u, "MB"}, "Disk 1 - 2047 MB"},
      {"one decimal", "%.1f MB", {12.34}, "12.3 MB"},
      {"rounding", "%.1f", {0.05}, "0.1"},
      {"zero padded", "%d:%02d", {9, 5}, "9:05"},
      {"char", "%c: to %c:", {'C', 'D'}, "C: to D:"},
      {"percent", "100%% done", {}, "100% done"},
      {"lone percent at the end", "Data %", {}, "Data %"},
      {"unknown conversion", "50%z", {}, "50%z"},
      {"width", "[%5s]", {"ab"}, "[   ab]"},
      {"left", "[%-5d]", {42}, "[42   ]"},
      {"precision of text", "%.3s", {"abcdef"}, "abc"},
      {"hex", "%x %X %#x", {255, 255, 255}, "ff FF 0xff"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatMessage(c.format, c.args.data(), c.args.size()), c.expected) << c.name;
}

TEST(MessageFormat, MissingOrMismatchedArgumentsNeverReadBeyondTheList) {
  // A missing argument counts as zero or as empty text, according to the conversion. For %lu, -1
  // wraps at 32 bits to 4294967295. The huge width is cut to 256 characters: 255 spaces and the
  // digit.
  const Case cases[] = {
      {"missing number", "%d operations", {}, "0 operations"},
      {"missing text", "[%s]", {}, "[]"},
      {"missing real", "%.1f MB", {}, "0.0 MB"},
      {"missing second", "Disk %d - %lu MB", {1}, "Disk 1 - 0 MB"},
      {"missing char", "[%c]", {}, "[]"},
      {"surplus", "%d", {1, 2, 3}, "1"},
      {"text for a number", "%d", {"abc"}, "0"},
      {"number for a text", "%s MB", {2047}, "2047 MB"},
      {"real for an integer", "%d", {3.9}, "3"},
      {"negative for unsigned", "%lu", {-1}, "4294967295"},
      {"huge width is capped", "%999999999d", {1}, std::string(255, ' ') + "1"},
      {"lone percent after text", "%", {}, "%"},
      {"length only", "%l", {}, "%l"},
      {"not a number", "%f", {std::numeric_limits<double>::quiet_NaN()}, "nan"},
  };
  // For the cases without arguments the length is 0 and data() may be null, so the formatter has
  // to go by the length and not touch the pointer.
  for (const Case& c : cases)
    EXPECT_EQ(FormatMessage(c.format, c.args.data(), c.args.size()), c.expected) << c.name;
}

TEST(MessageFormat, CatalogueTextWithAPlaceholderShowsItsValuesOnlyWhenFormatted) {
  // MessageText hands out the text with its placeholders still in it; a caller that shows it
  // without FormatMessage would display "%d" itself.
  std::string raw = ui::MessageText(610);
  EXPECT_EQ(raw, "Disk %d - %lu %s");
  EXPECT_EQ(FormatMessage(raw, {2, 4095u, "MB"}), "Disk 2 - 4095 MB");
}

}  // namespace

}  // namespace message_format_test
