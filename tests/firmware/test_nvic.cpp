// Interrupt priority set-up, checked on the NVIC and SCB registers of the model.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "device/nvic.h"
#include "system/sys/sys.h"

namespace fwtest {
namespace {

class NvicTest : public BoardTest {
 protected:
  u32 reg(u32 address) { return dev().read(address, 4).value; }
  u32 ipr_word(unsigned n) { return reg(0xE000E400 + 4 * n); }
  void init(u8 pre, u8 sub, u8 channel, u8 group) {
    ASSERT_EQ(run([=] { MY_NVIC_Init(pre, sub, channel, group); }, device::milliseconds(1)),
              port::host::RunEnd::Returned);
  }
};

TEST_F(NvicTest, BothSerialChannelsFromResetGiveTheDocumentedRegisterValues) {
  init(3, 3, 37, 2);
  EXPECT_EQ(reg(0xE000ED0C) & 0x0000FFFF, 0x0500u);  // PRIGROUP 5 (reads back with key 0xFA05)
  EXPECT_EQ(reg(0xE000E104), 0x20u);
  EXPECT_EQ(ipr_word(9), 0x0000F000u);
  init(3, 3, 38, 2);
  EXPECT_EQ(reg(0xE000E104), 0x60u);
  EXPECT_EQ(ipr_word(9), 0x00F0F000u);
  EXPECT_EQ(reg(0xE000E100), 0u);
  EXPECT_EQ(dev().nvic().priority(37), 0xF0);
  EXPECT_EQ(dev().nvic().priority(38), 0xF0);
}

TEST_F(NvicTest, AircrWriteCarriesTheKeyAndKeepsOtherBits) {
  std::vector<u32> aircr_writes;
  dev().on_access([&](const device::BusAccess& a) {
    if (a.write && a.address == 0xE000ED0C) aircr_writes.push_back(a.value);
  });
  init(3, 3, 37, 2);
  ASSERT_EQ(aircr_writes.size(), 1u);
  EXPECT_EQ(aircr_writes[0], 0x05FA0500u);
}

struct PriorityCase {
  u8 pre, sub, group;
  u8 expected_field;  // the 4 implemented bits
};

TEST_F(NvicTest, PriorityFieldPerGroupTable) {
  const PriorityCase cases[] = {
      {5, 3, 4, 0x5},  // group 4: no sub-priority bits
      {5, 3, 0, 0x3},  // group 0: no pre-emption bits
      {4, 0, 2, 0x0},  // 4 << 2 = 16 is cut to 0
      {0, 7, 2, 0x3},  // sub-priority masked to 2 bits
      {1, 1, 3, 0x3},
      {3, 3, 2, 0xF},
      // Above 4, the field is laid out for the grouping the core applies:
      {9, 1, 5, 0x9},   // PRIGROUP 2: all 4 bits pre-emption, as group 4
      {9, 1, 7, 0x9},   // PRIGROUP 0: the same
      {9, 3, 8, 0x3},   // PRIGROUP 7: all 4 bits sub-priority, as group 0
      {1, 3, 10, 0x7},  // PRIGROUP 5: as group 2
      {2, 1, 255, 0x2}, // PRIGROUP 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pre " << int(c.pre) << " sub " << int(c.sub) << " group " << int(c.group));
    init(c.pre, c.sub, 4, c.group);
    EXPECT_EQ((ipr_word(1) >> 4) & 0xF, c.expected_field);
    EXPECT_EQ(ipr_word(1) & ~0xF0u, 0u);
  }
}

TEST_F(NvicTest, PriorityGroupWritesPrigroupAsTheComplementOfTheGroup) {
  constexpr u32 kPrigroup[10] = {7, 6, 5, 4, 3, 2, 1, 0, 7, 6};  // groups 0 to 9
  for (u8 group = 0; group < 10; ++group) {
    ASSERT_EQ(run([=] { MY_NVIC_PriorityGroupConfig(group); }, device::milliseconds(1)),
              port::host::RunEnd::Returned);
    EXPECT_EQ(reg(0xE000ED0C), 0xFA050000u | kPrigroup[group] << 8) << "group " << int(group);
  }
}

// Group 5 is outside 0 to 4. It writes PRIGROUP 2, under which every priority
// bit of this core is pre-emption priority, and the channel gets the
// pre-emption priority asked for; the sub-priority has no bits left.
TEST_F(NvicTest, InitWithGroup5GivesTheChannelItsPreemptionPriority) {
  init(6, 3, 37, 5);
  EXPECT_EQ(dev().nvic().prigroup(), 2u);
  EXPECT_EQ(dev().nvic().priority(37), 0x60);
  EXPECT_EQ(dev().nvic().group_priority(37), 0x60);
  EXPECT_TRUE(dev().nvic().enabled(37));
}

TEST_F(NvicTest, SecondCallForAChannelReplacesItsPriority) {
  init(1, 0, 38, 2);
  init(2, 0, 38, 2);
  EXPECT_EQ((ipr_word(9) >> 20) & 0xF, 0x8u);  // pre-emption 2, sub-priority 0
}

TEST_F(NvicTest, EnableBitsAtTheWordBoundary) {
  init(0, 0, 31, 2);
  EXPECT_EQ(reg(0xE000E100), 1u << 31);
  init(0, 0, 32, 2);
  EXPECT_EQ(reg(0xE000E104), 1u);
}

// Channels 43 to 63 are addressed like the others but do not exist: the
// registers read as before. From 64 on there is no enable bit: nothing is written.
TEST_F(NvicTest, ChannelsTheDeviceLacksLeaveTheRegistersAsTheyWere) {
  init(3, 3, 38, 2);
  auto snapshot = [&] {
    std::vector<u32> words = {reg(0xE000E100), reg(0xE000E104)};
    for (unsigned n = 0; n < 16; ++n) words.push_back(ipr_word(n));
    return words;
  };
  const std::vector<u32> before = snapshot();
  std::vector<u32> aircr_writes;
  std::vector<u32> nvic_writes;
  dev().on_access([&](const device::BusAccess& a) {
    if (a.write && a.address == 0xE000ED0C) aircr_writes.push_back(a.value);
    if (a.write && a.address >= 0xE000E100 && a.address < 0xE000E500) nvic_writes.push_back(a.address);
  });
  for (const u8 channel : {DEVICE_IRQ_CHANNELS, u8{50}, u8{63}}) init(3, 3, channel, 1);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(nvic_writes.size(), 6u) << "an enable and a priority write per channel";
  EXPECT_EQ(aircr_writes, (std::vector<u32>(3, 0x05FA0600u)));

  aircr_writes.clear();
  nvic_writes.clear();
  for (const u8 channel : {64, 200, 255}) init(3, 3, channel, 2);
  EXPECT_TRUE(aircr_writes.empty());
  EXPECT_TRUE(nvic_writes.empty());
  EXPECT_EQ(snapshot(), before);
  init(3, 3, 42, 2);  // the last channel there is
  EXPECT_TRUE(dev().nvic().enabled(42));
}

TEST_F(NvicTest, VectorTableOffsetIsCutToA128ByteBoundary) {
  ASSERT_EQ(run([] { MY_NVIC_SetVectorTable(0x08000000, 0x1234); }, device::milliseconds(1)),
            port::host::RunEnd::Returned);
  EXPECT_EQ(reg(0xE000ED08), 0x08001200u);
}

}  // namespace
}  // namespace fwtest
