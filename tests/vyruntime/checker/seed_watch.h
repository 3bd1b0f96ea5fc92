// What the threads of a checker seed are doing, and since when: a call,
// launch or dispose of the runtime that does not end within its bound makes
// the seed hung, and the line that says so names what every thread of the
// seed waits for. The threads a seed starts are detached and counted
// (Crew), so that a hung seed can be left as it is, its card, models and
// threads never touched again, while the checker goes on to the next seed on
// a fresh card. A seed that ends the process by a signal names itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <vyruntime/status.h>

namespace ketrovan::testing::checker {

using Clock = std::chrono::steady_clock;
class Board;

// A status as the checker's lines name it: its name and number.
std::string statusName(StatusCode status);

// A thread of the seed, and what it does now.
struct Row {
  Board* board = nullptr;
  std::string who;
  std::string what = "starting";
  Clock::time_point since = Clock::now();
  bool timed = false;
};

class Board {
 public:

  // Seats the thread constructing it at a row of its own, named who, until
  // its end; a thread without a seat has nothing shown or timed.
  class Seat {
   public:
    Seat(Board& board, std::string who);
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

   private:
    Board& mBoard;
    std::list<Row>::iterator mRow;
  };

  // What the seated thread does from now until its end (then what it did
  // before): timed, a call into the runtime, which must end within the
  // bound; untimed, a wait for the checker's own locks or threads, or a
  // pause, which others' timed work bounds.
  class Doing {
   public:
    explicit Doing(std::string what, bool timed = true);
    ~Doing();
    Doing(const Doing&) = delete;
    Doing& operator=(const Doing&) = delete;

   private:
    Row* mRow;
    std::string mWhat;
    Clock::time_point mSince;
    bool mTimed = false;
  };

  // The timed work longest under way past limit, as "what, for N s", with a
  // line per thread after it of what each does; empty when there is none.
  std::string overdue(std::chrono::milliseconds limit) const;
  // Every thread's work, a line each.
  std::string rows() const;
  // The longest timed work of the seed that ended, and what it was.
  std::chrono::milliseconds longest(std::string& what) const;

 private:
  friend class Doing;
  void ended(const Row& row, Clock::time_point now);
  std::string rowsLocked(Clock::time_point now) const;

  mutable std::mutex mMutex;
  std::list<Row> mRows;
  std::chrono::milliseconds mLongest{0};
  std::string mLongestWhat;
};

// What work returns, done as what the seated thread does: a call into the
// runtime (doing, timed) or a wait for the checker's own locks (waiting).
template <typename Work>
auto doing(std::string what, Work&& work) {
  const Board::Doing now(std::move(what));
  return work();
}
template <typename Work>
auto waiting(std::string what, Work&& work) {
  const Board::Doing now(std::move(what), false);
  return work();
}

// Threads of a seed, detached as they start, each seated at the board: the
// seed waits for their end, or gives up on them when it is hung.
class Crew {
 public:
  explicit Crew(Board& board) : mBoard(board), mState(std::make_shared<State>()) {}
  void start(std::string who, std::function<void()> work);
  // True once every thread started has ended; false as soon as giveUp()
  // holds (checked every few milliseconds).
  bool wait(const std::function<bool()>& giveUp);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    size_t running = 0;
  };
  Board& mBoard;
  std::shared_ptr<State> mState;
};

// Waits for a seed's end (ended(wait) true once it has ended, after waiting
// at most wait): empty then; else why the seed is hung, as soon as timed work
// of its board is under way past bound or the seed goes on past until.
std::string awaitSeed(const Board& board, const std::function<bool(std::chrono::milliseconds)>& ended,
                      std::chrono::milliseconds bound, Clock::time_point until);

// Has a signal that ends the process (an abort, and where no sanitizer
// reports it, a crash) name this seed on standard error first.
void nameTheSeedAtTheEnd(uint64_t seed);

}  // namespace ketrovan::testing::checker
