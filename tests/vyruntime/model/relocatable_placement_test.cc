// Placing a relocatable model's blocks in model memory: on an empty card's
// map and on the emulated card through its device, with and without the
// card's request to find free memory, with memory held elsewhere (also at
// addresses off every page). Each block goes only at its starts; a place is
// found whenever one exists for up to 16 blocks (on a card without the find
// request, one its own choices lead to), the file's own layout is always
// tried, a refusal says whether no place exists (past 16 blocks only where
// the blocks' bytes prove it), and a card with the find request is asked a
// number of questions that grows neither with its free stretches nor with
// the search's steps. An answer that names no room as asked, from the card,
// the device or the memory, ends the placement with the driver's status and
// a line, holding nothing; a driver that places memory elsewhere than asked
// leaves nothing held either. On a card without the find request, another
// user of the card is never refused memory while placements walk it, and the
// walk measures a stretch in pieces, never claiming it whole.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/card_addresses.h"
#include "support/emulated_card.h"
#include "support/forwarding_driver.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/card/velan_device.h"
#include "vyruntime/card/model_memory_search.h"
#include "vyruntime/model/relocatable_placement.h"

namespace ketrovan::testing {
namespace {

constexpr uint64_t kWindow = uint64_t{1} << 32;
constexpr uint64_t kW8 = 0x800000000, kW9 = 0x900000000, kWA = 0xA00000000, kWB = 0xB00000000;

struct TestBlock {
  uint64_t key;
  uint64_t size;
  uint64_t first;
  uint64_t last;
  uint64_t home = 0;
  uint64_t windowsBegin = 0;  // where its programs keep it; none: anywhere
  uint64_t windowsEnd = 0;
};

// A block kept wholly within one window.
TestBlock inWindow(uint64_t key, uint64_t size, uint64_t window, uint64_t home = 0) {
  return {key, size, window, window + kWindow - size, home, window, window + kWindow};
}

// The layout: Y at the start of window 9 kept at its start, S after
// it kept 512 MiB in (window 9) and 2970 MiB in (window 0xA), Z in window 0xB.
std::vector<TestBlock> threeWindows(bool laidOut, uint64_t bytesY = 1200 * kMiB) {
  const uint64_t s = kW9 + bytesY;
  return {inWindow(kW9, bytesY, kW9, laidOut ? kW9 : 0),
          {s, 3072 * kMiB, kWA - 2970 * kMiB, kWA - 512 * kMiB - 1, laidOut ? s : 0, kW9, kWB},
          inWindow(kWB, kMiB, kWB, laidOut ? kWB : 0)};
}

// Blocks of 1 MiB anywhere in model memory, one after another in the file
// from 0x800000000 on.
std::vector<TestBlock> anywhere(size_t count, bool laidOut) {
  std::vector<TestBlock> blocks;
  const uint64_t end = CardMemoryMap::builtIn().modelMemory().back().end;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t key = 0x10000 + i * kMiB;
    blocks.push_back({key, kMiB, kW8, end - kMiB, laidOut ? kW8 + i * kMiB : 0});
  }
  return blocks;
}

RelocatableDemand demandOf(const std::vector<TestBlock>& blocks) {
  RelocatableDemand demand;
  for (const TestBlock& b : blocks) {
    demand.blocks[b.key] = {b.key, b.size, 3};
    demand.places[b.key] = {b.first, b.last, b.windowsBegin, b.windowsEnd, b.home};
  }
  return demand;
}

// The device of the emulated card 0, whose driver has the find request or not.
struct CardDevice {
  explicit CardDevice(bool withFind) {
    emu::card(0)->setFaults({.findUnsupported = !withFind});
    StatusCode status = StatusCode::InternalError;
    ::testing::internal::CaptureStdout();
    device = VelanDevice::create(0, status);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, StatusCode::OK);
  }
  std::unique_ptr<VelanDevice> device;
};

// The free stretches of the emulated card's model memory, from the blocks it
// holds.
std::vector<CardRange> cardFreeStretches(uint64_t least) {
  std::vector<CardRange> free;
  uint64_t at = kModelMemory;
  const uint64_t end = CardMemoryMap::builtIn().modelMemory().back().end;
  for (const auto& [address, size] : emu::card(0)->modelBlocks()) {
    if (address - at >= least && address > at) free.push_back({at, address});
    at = address + size;
  }
  if (end > at && end - at >= least) free.push_back({at, end});
  return free;
}

// The model memory of the emulated card 0 through its device, as a launch
// sees it, counting the requests made of the card.
class CardMemory : private CardDevice, public DeviceModelMemory {
 public:
  explicit CardMemory(bool withFind = true) : CardDevice(withFind), DeviceModelMemory(*device) {}
  std::vector<CardRange> freeStretches(uint64_t least) const { return cardFreeStretches(least); }
  void countFromHere() { mFrom = emu::card(0)->requestCount(); }
  uint64_t requests() const { return emu::card(0)->requestCount() - mFrom; }

 private:
  uint64_t mFrom = 0;
};

// Placement on a thread of its own: one that has not ended after a minute
// spins (under the accelerator's lock, in a launch), and ends the program.
bool placeInTime(ModelMemory& memory, const RelocatableDemand& demand, BlockPlacement& placement,
                 size_t mostQuestions = kMostQuestions) {
  std::packaged_task<bool()> task([&] { return placeBlocks(memory, demand, placement, mostQuestions); });
  std::future<bool> placed = task.get_future();
  std::thread runner(std::move(task));
  if (placed.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "%s: the placement has not ended after a minute\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  return placed.get();
}

class RelocatablePlacementTest : public EmulatedCardTest {};

struct Case {
  const char* name;
  std::vector<TestBlock> blocks;
  std::vector<CardRange> held;  // taken before the placement
  bool placed;
  bool certain = false;  // of a refusal: no place exists
  // Placed only in a hole the card's own choice never offers: refused (as
  // certain, as far as it sees) by a card without the find request.
  bool offPage = false;
};

std::vector<Case> cases() {
  // Past the search: 19 blocks.
  std::vector<TestBlock> manyOnFile = anywhere(16, true), manyNowhere = anywhere(16, false);
  for (const TestBlock& b : threeWindows(true)) manyOnFile.push_back(b);
  for (const TestBlock& b : threeWindows(false)) manyNowhere.push_back(b);
  // Past the search, 8 blocks kept in window 9 beside 16 that go anywhere:
  // more than the window holds, or just not.
  const auto crowdedWindow = [](uint64_t bytes) {
    std::vector<TestBlock> blocks = anywhere(16, false);
    for (uint64_t i = 0; i < 8; ++i) blocks.push_back(inWindow(kW9 + i * bytes, bytes, kW9));
    return blocks;
  };
  std::vector<TestBlock> pastTheCard = anywhere(16, false);
  for (TestBlock& b : pastTheCard) b.size = kWindow / 4;
  pastTheCard.push_back({0x40000000000, kWindow / 4 + 1, kW8, kWB});
  // An input and an output of 1 KiB kept in window 8, a program anywhere.
  const std::vector<TestBlock> adding = {inWindow(0x1000, 0x400, kW8), inWindow(0x2000, 0x400, kW8),
                                         {0x4000, 0x1000, kW8, kWB + kWindow - 0x1000}};
  const uint64_t hole = kW8 + 0x40000800;
  return {
      {"Y, S and Z where the file lays them out", threeWindows(true), {}, true},
      {"Y, S and Z, the file's places not among their starts: an order of them", threeWindows(false), {}, true},
      {"Y, S and Z with Y's place held: Y past the memory held, S after it", threeWindows(true),
       {{kW9 + 1000 * kMiB, kW9 + 1100 * kMiB}}, true},
      {"Y of 3600 MiB, which S leaves no room for in window 9", threeWindows(true, 3600 * kMiB), {}, false, true},
      {"window 9 held for its first 2400 MiB, Y and S each fitting alone", threeWindows(true),
       {{kW9, kW9 + 2400 * kMiB}}, false, true},
      {"19 blocks where the file lays them out", manyOnFile, {}, true},
      {"19 blocks the file lays out nowhere they may go: refused without knowing", manyNowhere, {}, false, false},
      {"16 blocks of 1 MiB in 16 MiB with one page held: nowhere", anywhere(16, false),
       {{kW8 + 16 * kMiB, CardMemoryMap::builtIn().modelMemory().back().end},
        {kW8 + 8 * kMiB, kW8 + 8 * kMiB + 0x1000}},
       false, true},
      {"window 8 held but for 2 KiB off every page, which holds the input and the output", adding,
       {{kW8, hole}, {hole + 0x800, kW9}}, true, false, true},
      {"window 8 held but for 2 KiB off every page, 1 byte too few", adding, {{kW8, hole}, {hole + 0x7ff, kW9}},
       false, true},
      {"24 blocks, 8 of 512 MiB and 1 KiB kept in window 9: more than it holds", crowdedWindow(512 * kMiB + 0x400),
       {}, false, true},
      {"24 blocks, 8 of 512 MiB less 1 KiB kept in window 9", crowdedWindow(512 * kMiB - 0x400), {}, true},
      {"17 blocks a byte more than the card's model memory", pastTheCard, {}, false, true},
  };
}

void checkPlacement(const Case& c, const BlockPlacement& placement) {
  std::vector<CardRange> taken;
  for (const TestBlock& b : c.blocks) {
    ASSERT_EQ(placement.bases.count(b.key), 1u) << std::hex << "0x" << b.key;
    const uint64_t base = placement.bases.at(b.key);
    EXPECT_GE(base, b.first) << std::hex << "0x" << b.key;
    EXPECT_LE(base, b.last) << std::hex << "0x" << b.key;
    taken.push_back({base, base + b.size});
  }
  for (const CardRange& range : c.held) taken.push_back(range);
  std::sort(taken.begin(), taken.end(), [](const CardRange& a, const CardRange& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < taken.size(); ++i)
    EXPECT_LE(taken[i - 1].end, taken[i].begin) << std::hex << "0x" << taken[i].begin << " overlaps";
}

// Runs the case (findless: on a card without the find request); on a card,
// with the requests its placement made.
template <typename Memory>
void runCase(const Case& c, Memory& memory, bool findless = false, uint64_t* requests = nullptr) {
  constexpr bool kCard = std::is_same_v<Memory, CardMemory>;
  const std::vector<CardRange> before = memory.freeStretches(1);
  std::vector<uint64_t> held;
  for (const CardRange& range : c.held) ASSERT_TRUE(memory.take(range.end - range.begin, range.begin, held.emplace_back()));
  const std::vector<CardRange> free = memory.freeStretches(1);
  if constexpr (kCard) memory.countFromHere();
  BlockPlacement placement;
  const bool placed = placeInTime(memory, demandOf(c.blocks), placement);
  if constexpr (kCard) {
    if (requests != nullptr) *requests = memory.requests();
  }
  EXPECT_EQ(placement.fault, StatusCode::OK);
  ASSERT_EQ(placed, c.placed && !(findless && c.offPage));
  if (placed) {
    checkPlacement(c, placement);
    for (const uint64_t address : placement.taken) memory.give(address);
  } else {
    EXPECT_EQ(placement.certain, c.certain || (findless && c.offPage));
    EXPECT_TRUE(placement.taken.empty());
    const bool named = std::any_of(c.blocks.begin(), c.blocks.end(),
                                   [&](const TestBlock& b) { return b.key == placement.refused; });
    EXPECT_TRUE(named) << "the refusal names no block";
  }
  // A refused placement, or a given-back one, leaves the memory as it found it.
  const std::vector<CardRange> after = memory.freeStretches(1);
  ASSERT_EQ(after.size(), free.size());
  for (size_t i = 0; i < free.size(); ++i) {
    EXPECT_EQ(after[i].begin, free[i].begin);
    EXPECT_EQ(after[i].end, free[i].end);
  }
  for (const uint64_t address : held) memory.give(address);
  EXPECT_EQ(memory.freeStretches(1).size(), before.size());
}

// On a card with the find request, each placement of the table makes a few
// requests per block, however many steps its search takes (one case takes
// 2^19: a question asked at each step would show).
TEST_F(RelocatablePlacementTest, BlocksGoWhereverTheirStartsAllowIfAnywhere) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("an empty card's map");
      EmptyModelMemory memory;
      runCase(c, memory);
    }
    for (const bool withFind : {true, false}) {
      SCOPED_TRACE(withFind ? "the emulated card" : "the emulated card without the find request");
      CardMemory memory(withFind);
      uint64_t requests = 0;
      runCase(c, memory, !withFind, &requests);
      if (withFind) {
        EXPECT_LE(requests, 2 * c.blocks.size() + 8);
      }
    }
  }
}

// The card names the lowest room there is at or past an address, in a
// stretch of any alignment: as an empty card's map with the same memory held
// does.
TEST_F(RelocatablePlacementTest, TheCardNamesTheLowestRoomWhateverItsAlignment) {
  CardMemory card;
  EmptyModelMemory map;
  const std::vector<CardRange> held = {{kW8, kW8 + 0x800},           {kW8 + 0xc00, kW8 + 0x3001},
                                       {kW8 + 0x3801, kW8 + 0x10000}, {kW8 + 0x10123, kW9},
                                       {kW9 + 0x1000, kW9 + 0x1400},  {kWB, kWB + kWindow}};
  std::vector<uint64_t> taken;
  for (ModelMemory* memory : {static_cast<ModelMemory*>(&card), static_cast<ModelMemory*>(&map)})
    for (const CardRange& range : held)
      ASSERT_TRUE(memory->take(range.end - range.begin, range.begin, taken.emplace_back()));
  const uint64_t lastRoom = CardMemoryMap::builtIn().modelMemory().back().end;
  for (const uint64_t size : {uint64_t{1}, uint64_t{0x400}, uint64_t{0x800}, uint64_t{0x801}, uint64_t{0x10000}}) {
    for (const uint64_t from : {uint64_t{0}, kW8, kW8 + 0x900, kW8 + 0x3000, kW8 + 0x37ff, kW8 + 0x10000, kW9,
                                kWA - 0x10, kWB, lastRoom - 1}) {
      SCOPED_TRACE(::testing::Message() << std::hex << "0x" << size << " bytes from 0x" << from);
      CardRange named, expected;
      const bool found = card.lowestRoom(size, from, named);
      ASSERT_EQ(found, map.lowestRoom(size, from, expected));
      if (!found) continue;
      EXPECT_EQ(named.begin, expected.begin);
      EXPECT_EQ(named.end, expected.end);
    }
  }
  CardRange stretch;
  ASSERT_TRUE(card.lowestRoom(0x400, kW8, stretch));
  EXPECT_EQ(stretch.begin, kW8 + 0x800) << "the first hole, off every page";
  EXPECT_EQ(stretch.end, kW8 + 0xc00);
  EXPECT_EQ(card.freeStretches(1).size(), map.freeStretches(1).size()) << "asking took nothing";
  for (size_t i = 0; i < taken.size(); ++i) (i < held.size() ? static_cast<ModelMemory&>(card) : map).give(taken[i]);
}

// A placement asks the card a number of questions that does not grow with the
// free stretches below the windows its blocks may lie in, nor with those in
// them too small for its blocks: the model of the launch benchmark (its blocks
// kept in window 9) and one whose program block may go anywhere, beside holes
// of 12 KiB.
TEST_F(RelocatablePlacementTest, QuestionsDoNotGrowWithTheHoles) {
  constexpr uint64_t kPiece = 0x1000, kHole = 0x3000;
  const std::vector<TestBlock> inWindow9 = {inWindow(0x1000, 0x4000, kW9), inWindow(0x8000, 0x4000, kW9),
                                            inWindow(0x10000, 0x10000, kW9)};
  const std::vector<TestBlock> programAnywhere = {inWindow(0x1000, 0x4000, kW9), inWindow(0x8000, 0x4000, kW9),
                                                  {0x10000, 0x10000, kW8, kWB + kWindow - 0x10000}};
  for (const auto& [name, blocks] : {std::pair{"kept in window 9", inWindow9},
                                      std::pair{"a program anywhere", programAnywhere}}) {
    SCOPED_TRACE(name);
    std::vector<uint64_t> asked;
    for (const uint64_t holes : {uint64_t{10}, uint64_t{1000}}) {
      CardMemory memory;
      std::vector<uint64_t> held;
      uint64_t at = kW8;
      for (uint64_t k = 0; k <= holes; ++k, at += kPiece + kHole)
        ASSERT_TRUE(memory.take(k < holes ? kPiece : kW9 - at, at, held.emplace_back()));
      memory.countFromHere();
      BlockPlacement placement;
      ASSERT_TRUE(placeBlocks(memory, demandOf(blocks), placement));
      asked.push_back(memory.requests());
      for (const uint64_t address : placement.taken) memory.give(address);
      for (const uint64_t address : held) memory.give(address);
    }
    EXPECT_EQ(asked[0], asked[1]) << "with 10 holes and with 1000";
    EXPECT_LE(asked[1], 8u);
  }
}

// A search of many steps asks the card few questions (a stretch found answers
// those from within it) and still knows there is no place: 16 blocks of 1, 2,
// 4, ... 32768 pages, whose orders all end apart, in a free stretch a page
// short of them. Its listing of the free stretches (past its questions, here
// lowered to 2) holds those that hold its smallest block only: beside 5000
// holes of 256 bytes (held by another user but for them) it asks the card no
// more than beside none.
TEST_F(RelocatablePlacementTest, ALongSearchAsksTheCardFewQuestions) {
  constexpr uint64_t kPage = 0x1000, kHoles = 5000;
  std::vector<TestBlock> blocks;
  const uint64_t end = CardMemoryMap::builtIn().modelMemory().back().end;
  const uint64_t past = kW8 + 0xfffe * kPage;  // held from here on
  for (uint64_t i = 0; i < 16; ++i) blocks.push_back({0x10000 + i * 0x10000, kPage << i, kW8, end - (kPage << i)});
  std::vector<uint64_t> listing;  // requests with the questions lowered, without holes and beside them
  for (const bool holes : {false, true}) {
    for (const char* where : {"an empty card's map", "the emulated card", "the emulated card, listing at once"}) {
      const bool onCard = where != std::string("an empty card's map");
      const bool lowered = where == std::string("the emulated card, listing at once");
      if (holes && !onCard) continue;
      SCOPED_TRACE(fmt::format("{}{}", where, holes ? ", beside small holes" : ""));
      CardMemory card;
      EmptyModelMemory map;
      ModelMemory& memory = onCard ? static_cast<ModelMemory&>(card) : map;
      uint64_t held = 0;
      if (holes && !lowered) {
        uint64_t at = past;
        for (uint64_t k = 0; k < kHoles; ++k, at += kPage)
          ASSERT_TRUE(emu::card(0)->holdModelMemory(at, kPage - 0x100));
        ASSERT_TRUE(emu::card(0)->holdModelMemory(at, end - at));
      } else if (!holes) {
        ASSERT_TRUE(memory.take(end - past, past, held));
      }
      card.countFromHere();
      BlockPlacement placement;
      EXPECT_FALSE(placeInTime(memory, demandOf(blocks), placement, lowered ? 2 : kMostQuestions));
      EXPECT_TRUE(placement.certain);
      if (onCard) {
        EXPECT_LE(card.requests(), kMostQuestions + 8);
      }
      if (lowered) listing.push_back(card.requests());
      if (!holes) memory.give(held);
    }
  }
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_LE(listing[1], listing[0]) << "the listing asks about holes too small for any block";
}

// Another user of the card (another process) that takes one page where the
// card chooses and gives it back, counting the times the card refused it.
class AnotherUser {
 public:
  void takeAndGiveBack() {
    uint64_t address = 0;
    if (emu::card(0)->holdModelMemoryAnywhere(0x1000, address)) {
      emu::card(0)->releaseHeldModelMemory(address);
    } else {
      mRefused.fetch_add(1);
    }
    mAsked.fetch_add(1);
  }
  uint64_t asked() const { return mAsked.load(); }
  uint64_t refused() const { return mRefused.load(); }

 private:
  std::atomic<uint64_t> mAsked{0}, mRefused{0};
};

// The other user asking again and again on a thread of its own, until it is
// destroyed.
class BusyUser : public AnotherUser {
 public:
  BusyUser()
      : mThread([this] {
          // A pause between the rounds, in which it holds nothing.
          while (!mStop.load()) {
            takeAndGiveBack();
            std::this_thread::sleep_for(std::chrono::microseconds(1));
          }
        }) {}
  ~BusyUser() {
    mStop = true;
    mThread.join();
  }

 private:
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// A device noting the requests for model memory made through it: how many,
// and of those for memory at an address the highest end and the largest.
class ClaimsNoted : public ForwardingDriver {
 public:
  using ForwardingDriver::ForwardingDriver;
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override {
    ++mRequests;
    if (wanted != 0) {
      mHighestEnd = std::max(mHighestEnd, wanted + size);
      mLargest = std::max(mLargest, size);
    }
    return mDevice.allocateModelMemory(size, address, wanted);
  }
  uint64_t requests() const { return mRequests; }
  uint64_t highestEnd() const { return mHighestEnd; }
  uint64_t largest() const { return mLargest; }

 private:
  uint64_t mRequests = 0, mHighestEnd = 0, mLargest = 0;
};

// A device after each of whose requests for model memory the other user takes
// a page and gives it back: it meets every claim a placement makes while the
// claim is held.
class UserBesideEveryRequest : public ClaimsNoted {
 public:
  UserBesideEveryRequest(Driver& device, AnotherUser& user) : ClaimsNoted(device), mUser(user) {}
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override {
    const StatusCode status = ClaimsNoted::allocateModelMemory(size, address, wanted);
    mUser.takeAndGiveBack();
    return status;
  }

 private:
  AnotherUser& mUser;
};

// The walk's own layout: window 8 held by someone else but for one-page holes,
// one every other page from its start.
constexpr uint64_t kOnePage = 0x1000, kOnePageHoles = 300;
void holdWindow8ButOnePageHoles() {
  uint64_t at = kW8;
  for (uint64_t k = 0; k < kOnePageHoles; ++k, at += 2 * kOnePage)
    ASSERT_TRUE(emu::card(0)->holdModelMemory(at, kOnePage));
  ASSERT_TRUE(emu::card(0)->holdModelMemory(at, kW9 - at));
}

// Pages that no piece holds: one kept in window 9 beside one kept in window 8,
// so that the search lists the free stretches and the walk measures window 9.
std::vector<TestBlock> pagesApart() { return {inWindow(kW9, kOnePage, kW9), inWindow(kWA, kOnePage, kW8)}; }

// On a card without the find request whose first window has 300 one-page
// holes (the rest of it held by someone else), a placement walks the free
// stretches the card offers, and holds no more than it must: it asks for no
// memory past window 9, the highest its blocks may take, and another user
// asking for one page is never refused, whether it asks right after every
// request of the placement (the placement's claims held) or from a thread of
// its own while placements follow one another. Placed: a page kept in window
// 9 (in one piece), and one kept in window 9 beside one kept in window 8 that
// no piece holds (the search lists the stretches).
TEST_F(RelocatablePlacementTest, AnotherUserIsServedWhileConcurrentPlacementsWalk) {
  CardDevice card(false);
  ASSERT_NO_FATAL_FAILURE(holdWindow8ButOnePageHoles());
  const std::vector<TestBlock> inWindow9 = {inWindow(kW9, kOnePage, kW9)};
  const std::vector<TestBlock> apart = pagesApart();
  const auto placeAndGiveBack = [](ModelMemory& on, const std::vector<TestBlock>& blocks) {
    BlockPlacement placement;
    ASSERT_TRUE(placeInTime(on, demandOf(blocks), placement));
    for (const TestBlock& b : blocks) {
      EXPECT_GE(placement.bases.at(b.key), b.first);
      EXPECT_LE(placement.bases.at(b.key), b.last);
    }
    for (const uint64_t address : placement.taken) on.give(address);
  };
  const auto blocksBefore = emu::card(0)->modelBlocks();
  {
    SCOPED_TRACE("the other user right after each request");
    for (const auto& [name, blocks] : {std::pair{"in one piece", inWindow9}, std::pair{"in a search", apart}}) {
      SCOPED_TRACE(name);
      AnotherUser user;
      UserBesideEveryRequest device(*card.device, user);
      DeviceModelMemory beside(device, reachOf(demandOf(blocks)));
      placeAndGiveBack(beside, blocks);
      EXPECT_GT(user.asked(), kOnePageHoles);
      EXPECT_EQ(user.refused(), 0u) << "of " << user.asked();
      EXPECT_LE(device.highestEnd(), kWA) << std::hex << "asked up to 0x" << device.highestEnd();
    }
  }
  {
    SCOPED_TRACE("the other user on a thread of its own");
    BusyUser user;
    ASSERT_TRUE(waitUntil([&] { return user.asked() > 0; })) << "the other user has not asked after 20 s";
    DeviceModelMemory memory(*card.device, reachOf(demandOf(inWindow9)));
    for (int placed = 0; placed < 100; ++placed) placeAndGiveBack(memory, inWindow9);
    EXPECT_EQ(user.refused(), 0u) << "of " << user.asked();
  }
  EXPECT_EQ(emu::card(0)->modelBlocks(), blocksBefore) << "held after the placements";
}

// On the walk's own layout, the placement of pages apart measures the free
// stretch of window 9 (4 GiB but the page the card offers) in pieces, each no
// larger than those found free before it together and a byte: no claim takes
// more than half of that stretch and a byte, which a claim of the rest of it
// whole would. A stretch that just holds the page asked for, each of the
// holes, costs a few requests, not a search over the window.
TEST_F(RelocatablePlacementTest, AWalkMeasuresAStretchInPiecesNotWhole) {
  CardDevice card(false);
  ASSERT_NO_FATAL_FAILURE(holdWindow8ButOnePageHoles());
  const std::vector<TestBlock> blocks = pagesApart();
  ClaimsNoted device(*card.device);
  DeviceModelMemory memory(device, reachOf(demandOf(blocks)));
  BlockPlacement placement;
  ASSERT_TRUE(placeInTime(memory, demandOf(blocks), placement));
  for (const uint64_t address : placement.taken) memory.give(address);
  constexpr uint64_t kStretch = kWA - (kW9 + kOnePage);
  EXPECT_LE(device.largest(), kStretch / 2 + 1) << std::hex << "a claim of 0x" << device.largest() << " bytes";
  EXPECT_LE(device.requests(), 4 * kOnePageHoles + 200) << "requests for " << kOnePageHoles << " holes";
}

// A wrong answer to the find request, made from the right one (of size bytes
// at or past from).
struct WrongAnswer {
  const char* name;
  CardRange (*make)(uint64_t from, uint64_t size, const CardRange& right);
  const char* why;  // as the line says
};
const WrongAnswer kWrongAnswers[] = {
    {"ending at the address asked",
     [](uint64_t from, uint64_t, const CardRange&) { return CardRange{from - 0x1000, from}; },
     "it ends at or below the address asked"},
    {"holding less than asked",
     [](uint64_t, uint64_t size, const CardRange& right) { return CardRange{right.begin, right.begin + size - 1}; },
     "it holds fewer bytes than asked"},
    {"starting below the address asked",
     [](uint64_t from, uint64_t, const CardRange& right) { return CardRange{from - 0x10, right.end}; },
     "it starts below the address asked"},
};

// A device whose driver answers the find request wrongly.
class WrongFinds : public ForwardingDriver {
 public:
  WrongFinds(Driver& device, const WrongAnswer& answer) : ForwardingDriver(device), mAnswer(answer) {}
  StatusCode findModelMemory(uint64_t from, uint64_t size, uint64_t* begin, uint64_t* end) override {
    const StatusCode status = mDevice.findModelMemory(from, size, begin, end);
    if (status != StatusCode::OK) return status;
    const CardRange wrong = mAnswer.make(from, size, {*begin, *end});
    *begin = wrong.begin;
    *end = wrong.end;
    return StatusCode::OK;
  }

 private:
  const WrongAnswer& mAnswer;
};

// A model memory that answers lowestRoom wrongly.
class WrongRooms : public ModelMemory {
 public:
  WrongRooms(ModelMemory& memory, const WrongAnswer& answer) : mMemory(memory), mAnswer(answer) {}
  bool take(uint64_t size, uint64_t wanted, uint64_t& address) override { return mMemory.take(size, wanted, address); }
  void give(uint64_t address) override { mMemory.give(address); }
  bool lowestRoom(uint64_t size, uint64_t from, CardRange& room) override {
    if (!mMemory.lowestRoom(size, from, room)) return false;
    room = mAnswer.make(from, size, room);
    return true;
  }

 private:
  ModelMemory& mMemory;
  const WrongAnswer& mAnswer;
};

// Answers that name no room as asked, wherever they come in (from the card
// through the driver-access layer, from the device, from the memory), and
// whichever way the blocks go (in one piece, in a search, one by one past
// it): the placement ends with the driver's status and a line naming the
// request and the answer, holds nothing, and does not spin.
TEST_F(RelocatablePlacementTest, WrongAnswersEndThePlacementWithTheDriversStatus) {
  const std::vector<TestBlock> adding = {inWindow(0x1000, 0x400, kW8), inWindow(0x2000, 0x400, kW8),
                                         {0x4000, 0x1000, kW8, kWB + kWindow - 0x1000}};
  std::vector<TestBlock> manyNowhere = anywhere(16, false);
  for (const TestBlock& b : threeWindows(false)) manyNowhere.push_back(b);
  struct Demand {
    const char* how;
    std::vector<TestBlock> blocks;
    size_t mostQuestions = kMostQuestions;
  };
  const Demand demands[] = {{"in one piece", adding},
                            {"in a search", threeWindows(false)},
                            {"in a search listing the free stretches at once", threeWindows(false), 0},
                            {"one by one", manyNowhere}};
  for (const WrongAnswer& answer : kWrongAnswers) {
    for (const char* from : {"the card", "the device", "the memory"}) {
      for (const auto& [how, blocks, mostQuestions] : demands) {
        SCOPED_TRACE(fmt::format("{}, answered by {}, placed {}", answer.name, from, how));
        const std::string where = from;
        emu::card(0)->setFaults({});
        CardDevice card(true);
        WrongFinds device(*card.device, answer);
        DeviceModelMemory throughDevice(where == "the device" ? static_cast<Driver&>(device) : *card.device);
        EmptyModelMemory map;
        WrongRooms wrongMemory(map, answer);
        ModelMemory& memory = where == "the memory" ? static_cast<ModelMemory&>(wrongMemory) : throughDevice;
        if (where == "the card")
          emu::card(0)->setFaults({.findReply = [&](const ModelMemoryStretchRecord& asked, uint64_t& b, uint64_t& e) {
            if (b == 0 && e == 0) return;
            const CardRange wrong = answer.make(asked.from, asked.size, {b, e});
            b = wrong.begin;
            e = wrong.end;
          }});
        const auto blocksBefore = emu::card(0)->modelBlocks();
        const std::vector<CardRange> mapBefore = map.freeStretches(1);
        LogCapture log;
        BlockPlacement placement;
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(placeInTime(memory, demandOf(blocks), placement, mostQuestions));
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(placement.fault, StatusCode::Driver_FailedToAllocateModelMemory);
        EXPECT_FALSE(placement.certain);
        EXPECT_TRUE(placement.taken.empty());
        EXPECT_EQ(emu::card(0)->modelBlocks(), blocksBefore) << "held after the wrong answer";
        EXPECT_EQ(map.freeStretches(1).size(), mapBefore.size());
        const std::vector<std::string> lines = log.messages();
        ASSERT_EQ(lines.size(), 1u) << "one line, no question after the wrong answer";
        EXPECT_TRUE(log.allAtLevel('E'));
        EXPECT_NE(lines[0].find("request to find free model memory (0x22204E)"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(answer.why), std::string::npos) << lines[0];
        if (where == "the card") {
          EXPECT_NE(printed.find("*E: [SystemDriver] Model memory find (0x22204E)"), std::string::npos);
        }
      }
    }
  }
  emu::card(0)->setFaults({});
}

// A driver that places memory asked for at an address at its own 64 KiB
// boundary at or above it: a placement keeps none of what it placed
// elsewhere, and holds exactly its blocks where it places them (without the
// find request, the card's own choice places the small blocks).
TEST_F(RelocatablePlacementTest, MemoryPlacedElsewhereThanAskedIsNotKept) {
  class OwnPages : public ForwardingDriver {
   public:
    using ForwardingDriver::ForwardingDriver;
    StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override {
      return mDevice.allocateModelMemory(size, address, wanted == 0 ? 0 : (wanted + 0xffff) / 0x10000 * 0x10000);
    }
  };
  const std::vector<TestBlock> adding = {inWindow(0x1000, 0x400, kW8), inWindow(0x2000, 0x400, kW8),
                                         {0x4000, 0x1000, kW8, kWB + kWindow - 0x1000}};
  struct Placed {
    const char* name;
    std::vector<TestBlock> blocks;
    bool placed;
    bool placedWithoutFind;
  };
  const Placed cases[] = {
      {"blocks at page starts off the driver's boundaries", adding, false, true},
      {"Y, S and Z where the file lays them out, at its boundaries", threeWindows(true), true, true},
  };
  // Held by another user: the lowest page of window 8.
  ASSERT_TRUE(emu::card(0)->holdModelMemory(kW8, 0x1000));
  const auto before = emu::card(0)->modelBlocks();
  for (const bool withFind : {true, false}) {
    for (const Placed& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, withFind ? "" : ", without the find request"));
      CardDevice card(withFind);
      OwnPages driver(*card.device);
      DeviceModelMemory memory(driver);
      BlockPlacement placement;
      const bool placed = placeInTime(memory, demandOf(c.blocks), placement);
      EXPECT_EQ(placed, withFind ? c.placed : c.placedWithoutFind);
      // The card holds what the placement took and no more, and that holds every block.
      std::vector<std::pair<uint64_t, uint64_t>> fresh;
      const auto after = emu::card(0)->modelBlocks();
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(fresh));
      std::vector<uint64_t> taken = placement.taken, held;
      for (const auto& [address, size] : fresh) held.push_back(address);
      std::sort(taken.begin(), taken.end());
      EXPECT_EQ(held, taken) << "the card holds other memory than the placement took";
      for (const TestBlock& b : c.blocks) {
        if (!placed || b.size == 0) continue;
        const uint64_t base = placement.bases.at(b.key);
        EXPECT_TRUE(std::any_of(fresh.begin(), fresh.end(), [&](const auto& block) {
          return block.first <= base && base + b.size <= block.first + block.second;
        })) << std::hex << "0x" << b.key << " placed at 0x" << base << " where the card holds nothing for it";
      }
      for (const uint64_t address : placement.taken) memory.give(address);
    }
  }
}

// An empty card's map takes and gives back in any order, joining what is
// given back to its neighbours, and answers within a range from its free
// stretches.
TEST_F(RelocatablePlacementTest, AnEmptyCardsMapJoinsWhatIsGivenBack) {
  EmptyModelMemory memory;
  const std::vector<CardRange> whole = memory.freeStretches(1);
  std::vector<uint64_t> taken;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(memory.take(kMiB, 0, taken.emplace_back()));
  uint64_t at = 0;
  EXPECT_FALSE(memory.take(kMiB, taken[3], at)) << "taken twice";
  ASSERT_TRUE(memory.takeWithin(kMiB, kW9 + 0x10, kW9 + kMiB, at));
  EXPECT_EQ(at, kW9 + 0x1000) << "the first page boundary among the starts";
  taken.push_back(at);
  for (const size_t i : {size_t{3}, size_t{1}, size_t{2}, size_t{8}, size_t{0}, size_t{7}, size_t{5}, size_t{4},
                         size_t{6}})
    memory.give(taken[i]);
  const std::vector<CardRange> after = memory.freeStretches(1);
  ASSERT_EQ(after.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(after[i].begin, whole[i].begin);
    EXPECT_EQ(after[i].end, whole[i].end);
  }
}

}  // namespace
}  // namespace ketrovan::testing
