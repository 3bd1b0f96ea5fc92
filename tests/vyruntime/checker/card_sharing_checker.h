// One run of the card-sharing checker: for a seed, random models (see
// support/random_models.h) on one emulated card, launched in a random order,
// called from several threads synchronously and asynchronously while some are
// disposed and launched again, every result verified, after every launch and
// dispose and at the end every table and cache the other models keep read
// back, and no write the card saw land where no model may write. A refusal
// is accepted only where the checker's own reckoning makes it due: the file's
// or configuration's status for a damaged model that is due one (also a
// relocatable layout no card holds), Acc_CoreAlreadyInUse where a fixed
// model meets memory a launched model holds or a model's parts in a core's
// own memory meet what another keeps there from launch (a cache, or a
// section the lock running its designated core does not hold), or its kept
// parts meet another's parts, BadAlloc where the card has no room for a
// relocatable model's blocks in the windows its program keeps, in one piece
// or block by block. A model launched over such a part fails the seed; so
// does a model under automatic allocation refused while one of its candidate
// cores meets nothing, also when two such models are launched at once. Each
// run counts the kinds of meeting it made happen (RunReport::coverage).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ketrovan::testing::checker {

struct RunOptions {
  uint64_t seed = 1;
  uint32_t classes = 0;  // known fault classes generated (randommodels::FaultClass)
  bool damaged = false;  // one or two models have a damaged size or address word
  bool withoutFind = false;  // the card's driver has no request to find free model memory
  uint32_t callMs = 300;  // how long the threads call
  // How long a call, launch or dispose of the runtime may take before the
  // seed counts as hung: the longest a healthy one took is under a second
  // under ThreadSanitizer on busy cores (the run's summary prints it), and a
  // deadlock never ends.
  uint32_t boundMs = 10000;
  // The card's lock requests wait for ever once the threads begin to call:
  // a hang, for a test of the checker itself.
  bool stallCores = false;
  bool verbose = false;
  // Names of the generated models to use ("m0,m3"); all when empty. The others
  // are generated all the same, so the kept ones are as in the full run.
  std::vector<std::string> only;
};

struct RunReport {
  uint64_t calls = 0;
  uint64_t launches = 0;
  uint64_t refusals = 0;
  uint64_t wrong = 0;                  // failures of every kind
  std::vector<std::string> failures;   // the first few, each on its own
  std::map<std::string, uint64_t> wrongByModel;  // failures per model (the first word of each)
  std::string layouts;                 // the models of the run, one per line
  std::vector<std::string> names;      // the names of the seed's models, those left out by RunOptions::only too
  // Why the seed hangs (a call, launch or dispose not ended within its
  // bound, and what each thread of the seed waits for); empty when it ended.
  std::string hung;
  uint64_t longestMs = 0;              // the seed's longest call, launch or dispose
  std::string longestWhat;
  // How often each kind of meeting the run made happen happened.
  std::map<std::string, uint64_t> coverage;
};

// Runs one seed on a fresh emulated card 0, on a thread of its own, and
// watches it: a seed whose call, launch or dispose does not end within
// RunOptions::boundMs (or that as a whole goes on two minutes past its calls'
// time) is hung. Its report then says so (RunReport::hung) with what each of
// its threads waits for, and its card, models and threads are left as they
// are, never touched again, so that the next seed can run. A seed that ends
// the process (a crash) names itself on standard error.
RunReport runSeed(const RunOptions& options);

}  // namespace ketrovan::testing::checker
