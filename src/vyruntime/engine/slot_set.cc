// The blocking slot set (see the header).
#include "vyruntime/engine/slot_set.h"

#include <algorithm>

namespace ketrovan {
namespace {

constexpr size_t kWordBits = 64;

size_t wordsFor(size_t n) { return (n + kWordBits - 1) / kWordBits; }

size_t lowestBit(uint64_t word) { return static_cast<size_t>(__builtin_ctzll(word)); }

}  // namespace

void SlotSet::FreeBits::assign(size_t n) {
  mLevels.clear();
  // Each level has a set bit for each of the positions (or words) below it.
  for (size_t below = n; below != 0;) {
    const size_t words = wordsFor(below);
    std::vector<uint64_t>& level = mLevels.emplace_back(words, ~uint64_t{0});
    if (const size_t rest = below % kWordBits; rest != 0) level.back() = (uint64_t{1} << rest) - 1;
    if (words == 1) break;
    below = words;
  }
}

bool SlotSet::FreeBits::isFree(size_t i) const { return (mLevels[0][i / kWordBits] >> (i % kWordBits) & 1) != 0; }

void SlotSet::FreeBits::setFree(size_t i) {
  for (std::vector<uint64_t>& level : mLevels) {
    uint64_t& word = level[i / kWordBits];
    const bool had = word != 0;
    word |= uint64_t{1} << (i % kWordBits);
    if (had) return;  // the levels above know the word has one
    i /= kWordBits;
  }
}

void SlotSet::FreeBits::setTaken(size_t i) {
  for (std::vector<uint64_t>& level : mLevels) {
    uint64_t& word = level[i / kWordBits];
    word &= ~(uint64_t{1} << (i % kWordBits));
    if (word != 0) return;
    i /= kWordBits;
  }
}

size_t SlotSet::FreeBits::next(size_t from) const {
  // Up while the word holding `from` has nothing at or past it, looking for
  // the next word with a free position; then down that word's lowest bits.
  size_t level = 0, at = from;
  for (;;) {
    if (level == mLevels.size()) return kNone;
    const std::vector<uint64_t>& words = mLevels[level];
    const size_t w = at / kWordBits;
    if (w >= words.size()) return kNone;
    const uint64_t rest = words[w] & (~uint64_t{0} << (at % kWordBits));
    if (rest != 0) {
      at = w * kWordBits + lowestBit(rest);
      break;
    }
    ++level;
    at = w + 1;
  }
  while (level > 0) {
    --level;
    at = at * kWordBits + lowestBit(mLevels[level][at]);
  }
  return at;
}

uint64_t SlotSet::FreeBits::bytesFor(uint64_t n) {
  uint64_t bytes = 0;
  for (uint64_t below = n; below != 0;) {
    const uint64_t words = (below + kWordBits - 1) / kWordBits;
    bytes += words * sizeof(uint64_t);
    if (words == 1) break;
    below = words;
  }
  return bytes;
}

uint64_t SlotSet::bytesFor(uint64_t count) { return FreeBits::bytesFor(count); }

void SlotSet::reset(size_t count, size_t classes) {
  std::lock_guard<std::mutex> lock(mMutex);
  startAfresh(count, std::max<size_t>(classes, 1));
}

void SlotSet::restart() {
  std::lock_guard<std::mutex> lock(mMutex);
  startAfresh(mCount, mFree.size());
}

void SlotSet::startAfresh(size_t count, size_t classes) {
  mFree.resize(classes);
  for (size_t c = 0; c < classes; ++c) mFree[c].assign(count > c ? (count - c + classes - 1) / classes : 0);
  mHeads.resize(classes);
  mCount = count;
  mFreeCount = count;
  mStopped = false;
  endWaits();
}

int32_t SlotSet::acquire() {
  const std::vector<int32_t> slots = acquire(1, 1, nullptr);
  return slots.empty() ? -1 : slots.front();
}

std::vector<int32_t> SlotSet::acquire(size_t least, size_t most, const Rank& rank) {
  least = std::max<size_t>(least, 1);
  std::unique_lock<std::mutex> lock(mMutex);
  if (mStopped || least > mCount || most < least) return {};
  if (mFirst != nullptr || mFreeCount < least) {
    Taker me;
    me.least = least;
    (mLast != nullptr ? mLast->next : mFirst) = &me;
    mLast = &me;
    ++mWaiting;
    me.turn.wait(lock, [&] { return me.ended || (mFirst == &me && mFreeCount >= least); });
    // A stop or a reset took it off the list and serves it with nothing.
    if (me.ended) return {};
    mFirst = me.next;
    if (mFirst == nullptr) mLast = nullptr;
    --mWaiting;
  }
  // The next taker may find enough left already, and nothing else would wake
  // it: woken on every way out, an exception's too.
  struct WakeNext {
    SlotSet& set;
    ~WakeNext() { set.wakeNext(); }
  } nextWoken{*this};
  return take(most, rank);
}

std::vector<int32_t> SlotSet::take(size_t most, const Rank& rank) {
  const size_t taken = std::min(most, mFreeCount);
  std::vector<int32_t> slots;
  slots.reserve(taken);  // nothing below throws once a slot is marked
  const size_t classes = mFree.size();
  std::vector<Head>& heads = mHeads;
  for (size_t c = 0; c < classes; ++c) {
    heads[c].at = mFree[c].next(0);
    heads[c].rank = rank && heads[c].at != FreeBits::kNone ? rank(static_cast<int32_t>(c)) : 0;
  }
  for (size_t i = 0; i < taken; ++i) {
    size_t best = classes;
    for (size_t c = 0; c < classes; ++c) {
      if (heads[c].at == FreeBits::kNone) continue;
      // Position j of class c is slot j * classes + c: the lower position,
      // then the lower class, is the lower slot.
      if (best == classes || heads[c].rank < heads[best].rank ||
          (heads[c].rank == heads[best].rank && heads[c].at < heads[best].at))
        best = c;
    }
    if (best == classes) break;
    Head& head = heads[best];
    mFree[best].setTaken(head.at);
    slots.push_back(static_cast<int32_t>(head.at * classes + best));
    head.at = mFree[best].next(head.at + 1);
    // A slot taken counts towards its class for the rest of the take, so that
    // several spread over the classes instead of filling the first.
    if (rank && head.rank != UINT64_MAX) ++head.rank;
  }
  mFreeCount -= slots.size();
  return slots;
}

void SlotSet::freeSlot(size_t slot) {
  const size_t classes = mFree.size();
  FreeBits& bits = mFree[slot % classes];
  const size_t at = slot / classes;
  if (bits.isFree(at)) return;
  bits.setFree(at);
  ++mFreeCount;
}

// Under the lock: a taker woken otherwise might leave, its condition with it,
// before the notification reaches it.
void SlotSet::wakeNext() {
  if (mFirst != nullptr && mFreeCount >= mFirst->least) mFirst->turn.notify_one();
}

void SlotSet::endWaits() {
  for (Taker* taker = mFirst; taker != nullptr;) {
    Taker* const next = taker->next;
    taker->ended = true;
    taker->turn.notify_one();
    taker = next;
  }
  mFirst = mLast = nullptr;
  mWaiting = 0;
}

bool SlotSet::release(int32_t slot) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (slot < 0 || static_cast<size_t>(slot) >= mCount) return false;
  freeSlot(static_cast<size_t>(slot));
  wakeNext();
  return true;
}

bool SlotSet::release(const std::vector<int32_t>& slots) {
  std::lock_guard<std::mutex> lock(mMutex);
  bool inside = true;
  for (const int32_t slot : slots) {
    if (slot < 0 || static_cast<size_t>(slot) >= mCount) {
      inside = false;
      continue;
    }
    freeSlot(static_cast<size_t>(slot));
  }
  wakeNext();
  return inside;
}

void SlotSet::stop() {
  std::lock_guard<std::mutex> lock(mMutex);
  mStopped = true;
  endWaits();
}

size_t SlotSet::waiting() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mWaiting;
}

}  // namespace ketrovan
