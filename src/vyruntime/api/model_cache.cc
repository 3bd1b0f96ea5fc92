// The exported Model's KV-cache operations, forwarded to its ModelImpl; no
// exception leaves them.
#include <vyruntime/model.h>

#include "vyruntime/base/exported_call.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// Each operation hands a guard its failure text and a lambda that calls mImpl. The operations come
// in two shapes: those returning a StatusCode pass on the one from mImpl, while those returning a
// value fill it by reference inside the lambda and report the outcome through sc. Arguments go
// through unchanged, so no id, size or mask is judged at this layer.
constexpr const char* kDumpFailed = "Failed to dump the cache";
constexpr const char* kLoadFailed = "Failed to load the cache";

}  // namespace

// Selects cache 0 and leaves the guarding to the overload that takes an id.
std::vector<std::vector<int8_t>> Model::dumpCacheMemory(StatusCode& sc) { return dumpCacheMemory(0, sc); }

std::vector<std::vector<int8_t>> Model::dumpCacheMemory(int cache_id, StatusCode& sc) {
  using Contents = std::vector<std::vector<int8_t>>;
  return guardedResult<Contents>(kDumpFailed, sc, [&](Contents& contents) {
    // A local status takes the model's answer and becomes the lambda's return value, so the guard
    // receives the outcome and the contents separately.
    StatusCode status = StatusCode::OK;
    contents = mImpl->dumpCacheMemory(cache_id, status);
    return status;
  });
}

StatusCode Model::dumpCacheMemory(std::vector<std::vector<int8_t>>& buffers, int cache_id) {
  return guardedStatus(kDumpFailed, [&] { return mImpl->dumpCacheMemory(buffers, cache_id); });
}

StatusCode Model::dumpCacheMemory(const std::string& directory, int cache_id) {
  return guardedStatus(kDumpFailed, [&] { return mImpl->dumpCacheMemory(directory, cache_id); });
}

StatusCode Model::loadCacheMemory(const std::string& directory, int cache_id) {
  return guardedStatus(kLoadFailed, [&] { return mImpl->loadCacheMemory(directory, cache_id); });
}

StatusCode Model::loadCacheMemory(const std::vector<std::vector<int8_t>>& buffers, int cache_id) {
  return guardedStatus(kLoadFailed, [&] { return mImpl->loadCacheMemory(buffers, cache_id); });
}

int Model::moveCacheTail(int num_head, int num_tail, int cache_size, StatusCode& sc) {
  return guardedResult<int>("Failed to move the cache tail", sc, [&](int& size) {
    StatusCode status = StatusCode::OK;
    size = mImpl->moveCacheTail(num_head, num_tail, cache_size, status);
    return status;
  });
}

int Model::filterCacheTail(int cache_size, int tail_size, const std::vector<bool>& mask, StatusCode& sc) {
  // The mask goes by reference down to mImpl without a copy, and the int filled here is what the
  // caller gets back.
  return guardedResult<int>("Failed to filter the cache tail", sc, [&](int& size) {
    StatusCode status = StatusCode::OK;
    size = mImpl->filterCacheTail(cache_size, tail_size, mask, status);
    return status;
  });
}

}  // namespace ketrovan
