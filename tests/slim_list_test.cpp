// The 8-byte list behaves as the std::vector it stands in for, also where an
// argument is one of its own items while it grows.
#include "native/slim_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorix {
namespace {

TEST(SlimListTest, AnItemOfItsOwnIsCopiedBeforeTheListGrows) {
  // Strings longer than the short-string buffer: a copy from moved-from or
  // freed room would come out empty (or trip the sanitizers).
  const std::string First(40, 'a');
  TSlimList<std::string> List;
  std::vector<std::string> Expected;
  List.push_back(First);
  Expected.push_back(First);
  for (int I = 0; I < 20; ++I) {
    List.push_back(List.back());
    Expected.push_back(Expected.back());
    List.emplace_back(List.front());
    Expected.emplace_back(Expected.front());
  }
  ASSERT_EQ(List.size(), Expected.size());
  for (size_t I = 0; I < Expected.size(); ++I) EXPECT_EQ(List[I], Expected[I]) << I;
}

}  // namespace
}  // namespace quorix
