// The exported Model's KV-cache operations, forwarded to its ModelImpl.
#include <vyruntime/model.h>

#include "vyruntime/model/model_impl.h"

namespace ketrovan {

std::vector<std::vector<int8_t>> Model::dumpCacheMemory(StatusCode& sc) { return dumpCacheMemory(0, sc); }

std::vector<std::vector<int8_t>> Model::dumpCacheMemory(int cache_id, StatusCode& sc) {
  return mImpl->dumpCacheMemory(cache_id, sc);
}

StatusCode Model::dumpCacheMemory(std::vector<std::vector<int8_t>>& buffers, int cache_id) {
  return mImpl->dumpCacheMemory(buffers, cache_id);
}

StatusCode Model::dumpCacheMemory(const std::string& directory, int cache_id) {
  return mImpl->dumpCacheMemory(directory, cache_id);
}

StatusCode Model::loadCacheMemory(const std::string& directory, int cache_id) {
  return mImpl->loadCacheMemory(directory, cache_id);
}

StatusCode Model::loadCacheMemory(const std::vector<std::vector<int8_t>>& buffers, int cache_id) {
  return mImpl->loadCacheMemory(buffers, cache_id);
}

int Model::moveCacheTail(int num_head, int num_tail, int cache_size, StatusCode& sc) {
  return mImpl->moveCacheTail(num_head, num_tail, cache_size, sc);
}

int Model::filterCacheTail(int cache_size, int tail_size, const std::vector<bool>& mask, StatusCode& sc) {
  return mImpl->filterCacheTail(cache_size, tail_size, mask, sc);
}

}  // namespace ketrovan
