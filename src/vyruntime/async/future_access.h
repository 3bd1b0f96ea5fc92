// FutureAccess: how the runtime makes the caller's Future of a job.
#pragma once

#include <memory>
#include <utility>

#include <vyruntime/future.h>

#include "vyruntime/async/future_impl.h"

namespace ketrovan {

class FutureAccess {
 public:
  // A valid future of the job impl stands for.
  template <typename T>
  static Future<T> make(std::unique_ptr<FutureImpl<T>> impl) {
    return Future<T>(std::move(impl));
  }
};

}  // namespace ketrovan
