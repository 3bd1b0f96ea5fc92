// SlotSet: a fixed number of slots handed out lowest first, or best ranked
// first. Slot k belongs to class k % classes (a model's lanes on one
// watchdog, say), and a rank is asked per class, not per slot: a take costs
// the same whatever the number of slots, and the set keeps about a bit a slot.
// Takers are served in the order they arrive: the first waiting taker blocks
// every later one until as many slots as it needs are free, and takes them in
// one step, so a taker of several is never kept out by takers of one, and
// never waits holding some. Only the first waiting taker is woken, by a
// release or by the taker served before it, when enough are free for it.
// Stopping ends every wait. The activation slots of a model and the lanes of
// a model whose requests keep one for their whole walk are such sets.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace ketrovan {

class SlotSet {
 public:
  // A class's rank: lower ranks are handed out first.
  using Rank = std::function<uint64_t(int32_t cls)>;

  // count free slots in `classes` classes (at least one), not stopped; takers
  // waiting for the set before take nothing.
  void reset(size_t count, size_t classes = 1);
  // The lowest free slot, marked taken; blocks while every slot is taken. -1
  // once stopped, or when there are no slots.
  int32_t acquire();
  // At least `least` (at least one) and at most `most` free slots, marked
  // taken, those of the lowest ranked classes first (ties: the lowest slot),
  // each slot taken adding one to its class's rank for the rest of the take,
  // so that several spread over the classes ranked lowest; blocks until the takers that came before are served and `least` slots
  // are free. Empty once stopped, when there are no slots, or when `least`
  // exceeds them. rank runs under the set's lock, once per class with a free
  // slot.
  std::vector<int32_t> acquire(size_t least, size_t most, const Rank& rank);
  // Frees a slot; false for an index outside the set.
  bool release(int32_t slot);
  // Frees the slots in one step, skipping those outside the set; false when
  // one was.
  bool release(const std::vector<int32_t>& slots);
  // Ends every wait of acquire() and makes later calls return -1.
  void stop();
  // Clears the stop flag and frees every slot; takers waiting take nothing.
  void restart();
  // The takers waiting now.
  size_t waiting();

  // Host bytes the free slots of a set of count slots are kept in.
  static uint64_t bytesFor(uint64_t count);

 private:
  // Which of n positions are free: a bit a position, and above them a bit
  // per word of the level below telling whether it has one set, so that the
  // lowest free position from anywhere is found in a step a level.
  class FreeBits {
   public:
    static constexpr size_t kNone = SIZE_MAX;
    void assign(size_t n);  // all free
    bool isFree(size_t i) const;
    void setFree(size_t i);
    void setTaken(size_t i);
    // The lowest free position at or past from; kNone when there is none.
    size_t next(size_t from) const;
    static uint64_t bytesFor(uint64_t n);

   private:
    std::vector<std::vector<uint64_t>> mLevels;
  };
  // A waiting taker, on its own stack; the set links them in order of arrival.
  struct Taker {
    std::condition_variable turn;
    size_t least = 1;
    bool ended = false;
    Taker* next = nullptr;
  };

  // Per class, while a take ranks them: its rank and its lowest free
  // position not taken yet.
  struct Head {
    uint64_t rank = 0;
    size_t at = FreeBits::kNone;
  };

  // With mMutex held:
  void startAfresh(size_t count, size_t classes);
  std::vector<int32_t> take(size_t most, const Rank& rank);
  void freeSlot(size_t slot);
  void wakeNext();
  void endWaits();

  std::mutex mMutex;
  std::vector<FreeBits> mFree;  // per class: position j is slot j * classes + class
  std::vector<Head> mHeads;     // per class
  size_t mCount = 0;
  size_t mFreeCount = 0;
  bool mStopped = false;
  Taker* mFirst = nullptr;  // the takers waiting, first come first
  Taker* mLast = nullptr;
  size_t mWaiting = 0;
};

}  // namespace ketrovan
