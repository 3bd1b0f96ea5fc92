// The VyRuntimeError text: status name, version part of the documentation link.
#include <gtest/gtest.h>

#include "error_message.h"

namespace ketrovan::python {
namespace {

TEST(ErrorMessageTest, VersionPartOfTheLink) {
  const struct {
    const char* version;
    const char* part;
  } cases[] = {
      {"v1.2.0", "v1.2"}, {"v0.0.0", "latest"}, {"v2", "v2"}, {"v1.2.3.4", "v1.2.3"}, {"v0.0.1", "v0.0"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(documentationVersion(c.version), c.part) << c.version;
}

TEST(ErrorMessageTest, NamesTheStatusAndLinksTheVersionPage) {
  EXPECT_EQ(errorMessage(StatusCode::Model_NotLaunched, "v1.2.0"),
            std::string("Model_NotLaunched occurred.\nPlease visit ") + kDocumentationBase +
                "v1.2/doxygen/html_en/group__CPPAPI.html for more details.");
  EXPECT_EQ(errorMessage(StatusCode::Model_CacheOverflow, "v0.0.0"),
            std::string("Model_CacheOverflow occurred.\nPlease visit ") + kDocumentationBase +
                "latest/doxygen/html_en/group__CPPAPI.html for more details.");
}

TEST(ErrorMessageTest, UnnamedCodesGiveAnEmptyName) {
  for (int code : {24, 25, 31, 67, -1}) {
    const auto text = errorMessage(static_cast<StatusCode>(code), "v1.2.0");
    // With position 0, rfind can match only at the very start, so 0 means that nothing precedes
    // the space before "occurred"; a plain find would scan the whole text for the phrase.
    EXPECT_EQ(text.rfind(" occurred.\nPlease visit ", 0), 0u) << code;
  }
}

}  // namespace
}  // namespace ketrovan::python
