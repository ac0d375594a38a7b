// The presentation rules the windows share: partition colours and type texts, captions,
// megabytes with one decimal, percentages that add up to 100, '&' doubling.
#pragma once
#include <cstdint>
#include <string>

namespace model {

class VPartition;

class CI_UI {
 public:
  virtual ~CI_UI() = default;
  virtual const char* GetTypeText(const VPartition& partition, int flag) = 0;
  virtual const char* GetCaption(const VPartition& partition) = 0;
};

struct Percentages {
  int a = 0, b = 0, c = 0;
  bool operator==(const Percentages&) const = default;
};

// Text results point into this object: one text per operation, valid until the next call of
// the same operation.  The texts grow as needed.
class QJ_GUI : public CI_UI {
 public:
  QJ_GUI();
  ~QJ_GUI() override;
  QJ_GUI(const QJ_GUI&) = delete;
  QJ_GUI& operator=(const QJ_GUI&) = delete;

  // The object the main window made; null before and after.
  static QJ_GUI* Instance();

  const char* GetTypeText(const VPartition& partition, int flag) override;
  const char* GetCaption(const VPartition& partition) override;
  // One decimal; with the flag, grouped with the thousands separator.
  const char* FormatMB(double mb, int thousands);
  const char* StripThousands(const char* text);

  static uint32_t GetPartitionColor(int partitionClass, uint8_t fsType);
  static uint32_t GetMaxLabelLength(uint8_t fsType);
  const char* EscapeAmpersands(const char* text);
  static int64_t PercentOf(double percent, int64_t value);
  // sectors / 2048 with exactly the one decimal shown ("%.1f" in the "C" locale, whatever
  // the user's locale).
  static double SectorsToMB(uint32_t sectors);
  static double RoundMB(double mb);
  static Percentages ThreePercentages(uint64_t a, uint64_t b, uint64_t c);

  // The thousands separator of the user's locale ("," when the locale names none).
  static std::string ThousandsSeparator();
  static std::string DecimalPoint();

 private:
  std::string typeText_;
  std::string caption_;
  std::string formatted_;
  std::string stripped_;
  std::string escaped_;
};

}  // namespace model
