// Checks of Buffer lists against the blocks their model lent.
#include "lent_buffers.h"

#include <set>
#include <string>

#include "bindings.h"
#include "lent_blocks.h"

namespace ketrovan::python {

// Returns either a literal or the caller's own pointer, so nothing is to be freed. A launch of 0
// never counts as ended and gives otherwise.
const char* refusalCause(const LentBuffer& lent, const char* otherwise) {
  return hasLaunchEnded(lent.launch) ? "its model was disposed" : otherwise;
}

std::vector<Buffer> checkLentBuffers(const Model& model, const std::vector<LentBuffer>& buffers, const char* what) {
  std::vector<Buffer> checked;
  checked.reserve(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    const LentBuffer& lent = buffers[i];
    // The size tested is the Buffer's current one: lowering it from Python still passes, raising
    // it beyond the block does not. The lending number is dropped from the result, so this is the
    // place to test it.
    if (lent.buffer.data != nullptr && !isLentRange(&model, lent.buffer.data, lent.buffer.size, lent.lending)) {
      throw py::value_error(std::string(what) + "[" + std::to_string(i) + "] is not a buffer of " +
                            std::to_string(lent.buffer.size) +
                            " bytes that this model lends (" + refusalCause(lent, "released, or its size raised") +
                            ")");
    }
    checked.push_back(lent.buffer);
  }
  return checked;
}

std::vector<std::vector<Buffer>> checkLentBuffers(const Model& model,
                                                  const std::vector<std::vector<LentBuffer>>& buffers,
                                                  const char* what) {
  std::vector<std::vector<Buffer>> checked;
  checked.reserve(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    // Extends the name by the outer index, so that a bad first buffer in the third list is
    // reported as input_buf[2][0]. The temporary string lives until the inner call returns, which
    // keeps the c_str pointer valid.
    checked.push_back(checkLentBuffers(model, buffers[i], (std::string(what) + "[" + std::to_string(i) + "]").c_str()));
  }
  return checked;
}

BlocksInUse::BlocksInUse(const Model& model, const std::vector<Buffer>& buffers) { use(model, buffers); }

BlocksInUse::BlocksInUse(const Model& model, const std::vector<std::vector<Buffer>>& buffers) {
  for (const std::vector<Buffer>& list : buffers) use(model, list);
}

void BlocksInUse::use(const Model& model, const std::vector<Buffer>& buffers) {
  for (const Buffer& buffer : buffers) {
    // Two buffers in one block store its start twice and count two users; the destructor takes
    // back one for each stored start.
    if (const void* start = useBlock(&model, buffer.data)) mStarts.push_back(start);
  }
}

BlocksInUse::~BlocksInUse() {
  for (const void* start : mStarts) endBlockUse(start);
}

std::vector<LentBuffer> lendBuffers(const Model& model, const std::vector<Buffer>& buffers) {
  std::vector<LentBuffer> lent;
  lent.reserve(buffers.size());
  for (const Buffer& buffer : buffers) {
    // The registry keeps the size as it is now, so later writes to the Buffer's size don't change
    // the range that checks compare with.
    lent.push_back({buffer, lendBlock(&model, buffer.data, buffer.size), launchOf(&model)});
  }
  return lent;
}

void releaseLentBuffers(const Model& model, const std::vector<LentBuffer>& buffers,
                        const std::function<StatusCode(std::vector<Buffer>&)>& release) {
  std::vector<Buffer> given;
  given.reserve(buffers.size());
  for (const LentBuffer& lent : buffers) given.push_back(lent.buffer);
  // A model that is not launched gives nothing back: the runtime says so.
  if (isLaunched(&model)) {
    // Blocks are forgotten only after the release, so a buffer listed twice would pass isLentBlock
    // both times; the set of starts catches the second.
    std::set<const void*> named;
    for (size_t i = 0; i < buffers.size(); ++i) {
      const void* data = buffers[i].buffer.data;
      if (data == nullptr) continue;
      if (!isLentBlock(&model, data, buffers[i].lending)) {
        throw py::value_error("buffer " + std::to_string(i) + " is not a buffer this model lends (" +
                              refusalCause(buffers[i], "released already?") + ")");
      }
      if (isBlockInUse(&model, data)) {
        throw py::value_error("buffer " + std::to_string(i) + " is in use by a call still running on it");
      }
      if (!named.insert(data).second) {
        throw py::value_error("buffer " + std::to_string(i) + " is named twice in one release");
      }
    }
  }
  // release takes its list by non-const reference and may change it, so the addresses to forget
  // are kept in a copy.
  const std::vector<Buffer> returned = given;
  // Raises on a failed status before the loop below, so the blocks stay recorded as lent and their
  // Buffers remain usable.
  checkStatus(release(given));
  for (const Buffer& buffer : returned) returnBlock(&model, buffer.data);
}

}  // namespace ketrovan::python
