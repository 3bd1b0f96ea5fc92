// What an asynchronous job manager still holds, checked by the tests of
// futures and of the pipeline.
#pragma once

#include <gtest/gtest.h>

#include "vyruntime/async/async_infer_job_manager.h"

namespace ketrovan::testing {

// Nothing of any job is left in the manager's stores.
inline void expectNothingHeld(const AsyncInferJobManager& manager) {
  const AsyncInferJobManager::Held held = manager.held();
  EXPECT_EQ(held.promises, 0u);
  EXPECT_EQ(held.doneFutures, 0u);
  EXPECT_EQ(held.outputs, 0u);
  EXPECT_EQ(held.abandoned, 0u);
}

}  // namespace ketrovan::testing
