// Built against the installed tree: the umbrella header and the shared library.
#include <vyruntime/vyruntime.h>

#include <cstdio>

int main() {
  ketrovan::StatusCode sc = ketrovan::StatusCode::InternalError;
  const auto accelerator = ketrovan::Accelerator::create(sc);
  const auto model = ketrovan::Model::create("missing.zrb", sc);
  const bool ok = accelerator != nullptr && model == nullptr &&
                  sc == ketrovan::StatusCode::Model_FailedToLoadZRB &&
                  ketrovan::getModelSummary("missing.zrb").empty();
  std::printf("consumer of vyruntime %s: %s\n", ketrovan::getVyRuntimeVersion().c_str(), ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
