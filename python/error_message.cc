// Message text of VyRuntimeError.
#include "error_message.h"

namespace ketrovan::python {

// "v1.2.3" becomes "v1.2" and "v2" stays whole; only the exact text "v0.0.0" maps to "latest", so
// "v0.0.1" gives "v0.0".
std::string documentationVersion(const std::string& version) {
  if (version == "v0.0.0") return "latest";
  const auto dot = version.rfind('.');
  return dot == std::string::npos ? version : version.substr(0, dot);
}

// The base already ends in a slash, so the version follows it directly.
std::string errorMessage(StatusCode code, const std::string& version) {
  return getStatusCodeName(code) + " occurred.\nPlease visit " + kDocumentationBase +
         documentationVersion(version) + "/doxygen/html_en/group__CPPAPI.html for more details.";
}

}  // namespace ketrovan::python
