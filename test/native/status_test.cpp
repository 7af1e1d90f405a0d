#include "binding/error.h"
#include "binding/status.h"

#include <gtest/gtest.h>

namespace morvex::binding {
namespace {

TEST(StatusTest, CodesKeepTheirNodeApiNamesAndOthersAreUnknown) {
  struct Case {
    int32_t code;
    std::string_view name;
  };
  const Case cases[] = {
      {0, "Ok"},
      {1, "InvalidArg"},
      {3, "StringExpected"},
      {9, "GenericFailure"},
      {10, "PendingException"},
      {11, "Cancelled"},
      {20, "DetachableArraybufferExpected"},
      {22, "NoExternalBuffersAllowed"},
      {23, "Unknown"},
      {-1, "Unknown"},
      {1024, "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_name(status_from_code(c.code)), c.name) << c.code;
  }
  EXPECT_EQ(static_cast<int32_t>(status_from_code(23)), 1024);
}

TEST(BindingErrorTest, DescribeAndSuffix) {
  BindingError e(BindingStatus::StringExpected, "Failed to convert");
  EXPECT_EQ(e.describe(), "StringExpected, Failed to convert");
  EXPECT_EQ(BindingError(BindingStatus::GenericFailure, "").describe(), "GenericFailure");
  BindingError suffixed = std::move(e).with_suffix(" on QueryPayload.type");
  EXPECT_EQ(suffixed.reason, "Failed to convert on QueryPayload.type");
  EXPECT_EQ(suffixed.status, BindingStatus::StringExpected);
}

}  // namespace
}  // namespace morvex::binding
