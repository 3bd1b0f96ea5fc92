// What the threads of a checker seed are doing, the wait for a seed's end,
// and the seed named when the process ends by a signal (see the header).
#include "seed_watch.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

namespace ketrovan::testing::checker {
namespace {

// The row of the calling thread's seat; null for a thread without one.
thread_local Row* tRow = nullptr;

// Rounded to a tenth: 1234 ms reads "1.2 s".
std::string seconds(Clock::duration duration) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(duration).count());
}

}  // namespace

Board::Seat::Seat(Board& board, std::string who) : mBoard(board) {
  std::lock_guard<std::mutex> lock(board.mMutex);
  // A std::list keeps its elements in place, so tRow and the pointers held by Doing stay valid
  // while other threads take and leave seats.
  mRow = board.mRows.insert(board.mRows.end(), Row{&board, std::move(who)});
  tRow = &*mRow;
}

// Must run on the thread that took the seat, as tRow is that thread's own, and after the last
// Doing of that thread, which still writes to the row.
Board::Seat::~Seat() {
  std::lock_guard<std::mutex> lock(mBoard.mMutex);
  tRow = nullptr;
  mBoard.mRows.erase(mRow);
}

Board::Doing::Doing(std::string what, bool timed) : mRow(tRow) {
  if (mRow == nullptr) return;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mRow->board->mMutex);
  // The outer work is kept in this object and put back by the destructor, so Doings nest. While an
  // inner one lasts, the row shows only that: an untimed wait inside a timed call hides the call
  // from overdue().
  mWhat = std::exchange(mRow->what, std::move(what));
  mSince = std::exchange(mRow->since, now);
  mTimed = std::exchange(mRow->timed, timed);
}

Board::Doing::~Doing() {
  if (mRow == nullptr) return;
  // Read before locking, so that a wait for the board's mutex does not count as part of the work.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mRow->board->mMutex);
  // Has to come before the restoring below, as it reads the ending work's name and start from the
  // row. The outer work then gets its own start back, so its time includes the inner one's.
  mRow->board->ended(*mRow, now);
  mRow->what = std::move(mWhat);
  mRow->since = mSince;
  mRow->timed = mTimed;
}

// The caller holds mMutex. Of two works that took equally long in whole milliseconds, the first to
// end stays on record.
void Board::ended(const Row& row, Clock::time_point now) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - row.since);
  if (!row.timed || took <= mLongest) return;
  mLongest = took;
  mLongestWhat = row.what;
}

// The caller holds mMutex, which is not recursive; overdue() therefore uses this and not rows().
std::string Board::rowsLocked(Clock::time_point now) const {
  std::string text;
  for (const Row& row : mRows)
    text += fmt::format("\n    {}: {}{}", row.who, row.what,
                        row.timed || now - row.since >= std::chrono::seconds(1) ? ", for " + seconds(now - row.since)
                                                                                : std::string());
  return text;
}

std::string Board::overdue(std::chrono::milliseconds limit) const {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mMutex);
  // Points into mRows, so it is used only under the lock taken above.
  const Row* oldest = nullptr;
  for (const Row& row : mRows)
    if (row.timed && now - row.since > limit && (oldest == nullptr || row.since < oldest->since)) oldest = &row;
  if (oldest == nullptr) return {};
  return fmt::format("{}, not ended after {} ({}); what each thread of the seed does:{}", oldest->what,
                     seconds(now - oldest->since), oldest->who, rowsLocked(now));
}

std::string Board::rows() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return rowsLocked(Clock::now());
}

std::chrono::milliseconds Board::longest(std::string& what) const {
  std::lock_guard<std::mutex> lock(mMutex);
  what = mLongestWhat;
  return mLongest;
}

void Crew::start(std::string who, std::function<void()> work) {
  {
    // Counted before the thread exists, so a wait() right after start() cannot find zero and
    // return too early.
    std::lock_guard<std::mutex> lock(mState->mutex);
    ++mState->running;
  }
  // Detached: a thread stuck in the runtime is left to itself. Its seat ends
  // before the count does, so that nothing of the seed is touched after it.
  std::thread([state = mState, &board = mBoard, who = std::move(who), work = std::move(work)] {
    {
      const Board::Seat seat(board, who);
      // An exception leaving work would end the whole process, as nothing on this thread catches
      // it.
      work();
    }
    // The thread shares ownership of the state, so the mutex and condition variable outlive a Crew
    // that gave up on it.
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->running;
    state->ended.notify_all();
  }).detach();
}

// giveUp is called with the state's mutex held, so it must not call start() or wait() on this
// crew. A crew with no thread running returns true without asking it.
bool Crew::wait(const std::function<bool()>& giveUp) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  while (mState->running != 0) {
    if (giveUp()) return false;
    mState->ended.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

std::string awaitSeed(const Board& board, const std::function<bool(std::chrono::milliseconds)>& ended,
                      std::chrono::milliseconds bound, Clock::time_point until) {
  // The pause between checks is left to ended, which should wait up to the 20 ms it is given.
  // Overdue work is looked for before the overall time, so the more precise reason is the one
  // returned.
  while (!ended(std::chrono::milliseconds(20))) {
    std::string why = board.overdue(bound);
    if (!why.empty()) return why;
    if (Clock::now() > until)
      return "the seed goes on past its time; what each thread of the seed does:" + board.rows();
  }
  return {};
}

namespace {

std::atomic<uint64_t> gSeed{0};

void sayWhichSeed(int signal) {
  char line[96];
  const int length =
      std::snprintf(line, sizeof(line), "card-sharing checker: seed %llu ended the process (signal %d)\n",
                    static_cast<unsigned long long>(gSeed.load()), signal);
  if (length > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
  // The default action is restored first, so that raising the signal again ends the process by it
  // instead of coming back here.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void nameTheSeedAtTheEnd(uint64_t seed) {
  // Stored on each call, while the handlers are installed once; they read the latest seed.
  gSeed = seed;
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGABRT, sayWhichSeed);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers report these themselves.
    std::signal(SIGSEGV, sayWhichSeed);
    std::signal(SIGBUS, sayWhichSeed);
    std::signal(SIGFPE, sayWhichSeed);
#endif
  });
}

std::string statusName(StatusCode status) {
  const std::string name = getStatusCodeName(status);
  // The number is given as well, so a status without a name can still be told: "? (n)".
  return fmt::format("{} ({})", name.empty() ? "?" : name, static_cast<int>(status));
}

}  // namespace ketrovan::testing::checker
