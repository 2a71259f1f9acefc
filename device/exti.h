// External interrupt/event controller, 19 lines (registers only: no pins drive
// the lines; the back door raises an edge).
#pragma once

#include <cstdint>

namespace device {

class Exti {
 public:
  static constexpr std::uint32_t kIMR = 0x00, kEMR = 0x04, kRTSR = 0x08, kFTSR = 0x0C, kSWIER = 0x10,
                                 kPR = 0x14;
  static constexpr std::uint32_t kLines = 0x7FFFF;  // lines 0..18

  void reset() { imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0; }
  std::uint32_t read(std::uint32_t offset, unsigned size) const;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value);

  // Back door.
  std::uint32_t peek(std::uint32_t offset) const;
  // An edge on `line`: pends it when that edge is selected and the line is unmasked.
  void edge(unsigned line, bool rising);

 private:
  std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
};

}  // namespace device
