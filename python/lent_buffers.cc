// Checks of Buffer lists against the blocks their model lent.
#include "lent_buffers.h"

#include <set>
#include <string>

#include "bindings.h"
#include "lent_blocks.h"

namespace ketrovan::python {

void checkLentBuffers(const Model& model, const std::vector<Buffer>& buffers, const char* what) {
  for (size_t i = 0; i < buffers.size(); ++i) {
    const Buffer& buffer = buffers[i];
    if (buffer.data != nullptr && !isLentRange(&model, buffer.data, buffer.size)) {
      throw py::value_error(std::string(what) + "[" + std::to_string(i) + "] is not a buffer of " +
                            std::to_string(buffer.size) + " bytes that this model lends (released, or its size raised)");
    }
  }
}

void checkLentBuffers(const Model& model, const std::vector<std::vector<Buffer>>& buffers, const char* what) {
  for (size_t i = 0; i < buffers.size(); ++i) {
    checkLentBuffers(model, buffers[i], (std::string(what) + "[" + std::to_string(i) + "]").c_str());
  }
}

BlocksInUse::BlocksInUse(const Model& model, const std::vector<Buffer>& buffers) { use(model, buffers); }

BlocksInUse::BlocksInUse(const Model& model, const std::vector<std::vector<Buffer>>& buffers) {
  for (const std::vector<Buffer>& list : buffers) use(model, list);
}

void BlocksInUse::use(const Model& model, const std::vector<Buffer>& buffers) {
  for (const Buffer& buffer : buffers) {
    if (const void* start = useBlock(&model, buffer.data)) mStarts.push_back(start);
  }
}

BlocksInUse::~BlocksInUse() {
  for (const void* start : mStarts) endBlockUse(start);
}

std::vector<Buffer> lendBuffers(const Model& model, std::vector<Buffer> buffers) {
  for (const Buffer& buffer : buffers) lendBlock(&model, buffer.data, buffer.size);
  return buffers;
}

void releaseLentBuffers(const Model& model, std::vector<Buffer> buffers,
                        const std::function<StatusCode(std::vector<Buffer>&)>& release) {
  // A model that is not launched gives nothing back: the runtime says so.
  if (isLaunched(&model)) {
    std::set<const void*> named;
    for (size_t i = 0; i < buffers.size(); ++i) {
      const void* data = buffers[i].data;
      if (data == nullptr) continue;
      if (!isLentBlock(&model, data)) {
        throw py::value_error("buffer " + std::to_string(i) + " is not a buffer this model lends (released already?)");
      }
      if (isBlockInUse(&model, data)) {
        throw py::value_error("buffer " + std::to_string(i) + " is in use by a call still running on it");
      }
      if (!named.insert(data).second) {
        throw py::value_error("buffer " + std::to_string(i) + " is named twice in one release");
      }
    }
  }
  const std::vector<Buffer> given = buffers;
  checkStatus(release(buffers));
  for (const Buffer& buffer : given) returnBlock(&model, buffer.data);
}

}  // namespace ketrovan::python
