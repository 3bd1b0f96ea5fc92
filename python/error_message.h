// The text of the module's VyRuntimeError: the status name, " occurred." and a
// pointer to the documentation page of this runtime version. Kept free of
// Python so the C++ tests check it directly.
#pragma once

#include <string>

#include <vyruntime/status.h>

namespace ketrovan::python {

// Base address of the documentation site, ending in "/".
inline constexpr const char* kDocumentationBase = "https://docs.vyruntime.invalid/";

// "latest" for "v0.0.0"; otherwise the version up to its last "." (all of it without one).
std::string documentationVersion(const std::string& version);
std::string errorMessage(StatusCode code, const std::string& version);

}  // namespace ketrovan::python
