// String lists and component ownership of the platform library.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "expect_throw_msg.h"
#include "platform/classes.h"

using namespace quorix;

namespace {

// Tests the string list's editing, text and bounds checks, then the ownership rules of components.
// The list tests compare whole contents through this helper, so a misplaced line shows up as well
// as a wrong count. The ownership tests build small trees of components that log their own
// destruction, and compare the log with the expected order.
std::vector<std::string> LinesOf(const TStringList& List) {
  std::vector<std::string> Lines;
  for (int32_t I = 0; I < List.Count(); ++I) Lines.push_back(List[I]);
  return Lines;
}

using Lines = std::vector<std::string>;

TEST(PlatformClassesTest, StringListKeepsLinesInOrder) {
  TStringList List;
  EXPECT_EQ(List.Add("b"), 0);
  EXPECT_EQ(List.Add("d"), 1);
  List.Insert(0, "a");
  List.Insert(2, "c");
  List.Insert(4, "e");  // at Count: appends
  EXPECT_EQ(LinesOf(List), (Lines{"a", "b", "c", "d", "e"}));
  // The second index applies to the already shortened list: deleting 1 from a b c d e leaves a c d
  // e, where 3 is now e.
  List.Delete(1);
  List.Delete(3);
  EXPECT_EQ(LinesOf(List), (Lines{"a", "c", "d"}));
  List[1] = "C";
  // Each line ends in CR LF, the last one included, while an empty list gives an empty text.
  EXPECT_EQ(List.Text(), "a\r\nC\r\nd\r\n");
  EXPECT_EQ(List.IndexOf("d"), 2);
  EXPECT_EQ(List.IndexOf("c"), -1);  // exact comparison
  EXPECT_EQ(List.IndexOf("x"), -1);

  TStringList Copy{"old"};
  Copy.Assign(List);
  List.Clear();
  EXPECT_EQ(List.Count(), 0);
  EXPECT_EQ(List.Text(), "");
  EXPECT_EQ(LinesOf(Copy), (Lines{"a", "C", "d"}));
  // Assigning a list to itself must not clear the source before it is copied.
  Copy.Assign(Copy);
  EXPECT_EQ(Copy.Count(), 3);
}

TEST(PlatformClassesTest, StringListIndexOutOfBounds) {
  struct Row {
    const char* Operation;
    std::function<void(TStringList&)> Run;
    const char* Message;
  };
  // The list has three lines, so index 3 is the first one refused for reading and deleting. Insert
  // also accepts 3, which appends, so its first refused index is 4.
  const Row Rows[] = {
      {"read 5", [](TStringList& L) { (void)L[5]; }, "List index out of bounds (5)"},
      {"read 3", [](TStringList& L) { (void)L[3]; }, "List index out of bounds (3)"},
      {"read -1", [](TStringList& L) { (void)L[-1]; }, "List index out of bounds (-1)"},
      {"const read 3", [](TStringList& L) { (void)std::as_const(L)[3]; }, "List index out of bounds (3)"},
      {"delete 3", [](TStringList& L) { L.Delete(3); }, "List index out of bounds (3)"},
      {"delete -1", [](TStringList& L) { L.Delete(-1); }, "List index out of bounds (-1)"},
      {"insert 4", [](TStringList& L) { L.Insert(4, "x"); }, "List index out of bounds (4)"},
      {"insert -1", [](TStringList& L) { L.Insert(-1, "x"); }, "List index out of bounds (-1)"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Operation);
    // A new list for each row keeps the rows independent, and the check after the throw shows that
    // the refused call changed nothing.
    TStringList List{"a", "b", "c"};
    EXPECT_THROW_MSG(R.Run(List), EListError, R.Message);
    EXPECT_EQ(LinesOf(List), (Lines{"a", "b", "c"}));
  }
}

// Records its destruction in a shared log.
class TTracked : public TComponent {
 public:
  // The log is held by reference, so it must outlive the component; the tests declare it first for
  // that reason.
  TTracked(TComponent* Owner, std::string Tag, std::vector<std::string>& Log)
      : TComponent(Owner), Tag_(std::move(Tag)), Log_(Log) {}
  // This body runs before the base class destructor, which destroys the owned components, so an
  // owner's tag comes before those of its children.
  ~TTracked() override { Log_.push_back(Tag_); }

 private:
  std::string Tag_;
  std::vector<std::string>& Log_;
};

TEST(PlatformClassesTest, OwnerDestroysOwnedComponentsLastFirst) {
  std::vector<std::string> Log;
  auto* Owner = new TTracked(nullptr, "owner", Log);
  auto* A = new TTracked(Owner, "a", Log);
  auto* B = new TTracked(Owner, "b", Log);
  // No pointer is kept because the owner deletes it. It belongs to B, so it does not count among
  // Owner's three components.
  new TTracked(B, "b1", Log);
  new TTracked(Owner, "c", Log);
  EXPECT_EQ(Owner->Owner(), nullptr);
  EXPECT_EQ(A->Owner(), Owner);
  ASSERT_EQ(Owner->ComponentCount(), 3);
  EXPECT_EQ(Owner->Components(0), A);
  EXPECT_EQ(Owner->Components(1), B);
  EXPECT_EQ(B->ComponentCount(), 1);
  delete Owner;
  // Owner's children go in the order c, b, a. Destroying b finishes its own subtree first, which
  // puts b1 ahead of a.
  EXPECT_EQ(Log, (Lines{"owner", "c", "b", "b1", "a"}));
}

TEST(PlatformClassesTest, ComponentDestroyedFirstLeavesItsOwner) {
  std::vector<std::string> Log;
  auto* Owner = new TTracked(nullptr, "owner", Log);
  auto* A = new TTracked(Owner, "a", Log);
  auto* B = new TTracked(Owner, "b", Log);
  auto* C = new TTracked(Owner, "c", Log);
  // Deleting an owned component directly must take it off the owner's list, or deleting the owner
  // would free it again. C then moves from index 2 to 1.
  delete B;
  ASSERT_EQ(Owner->ComponentCount(), 2);
  EXPECT_EQ(Owner->Components(0), A);
  EXPECT_EQ(Owner->Components(1), C);
  delete Owner;
  EXPECT_EQ(Log, (Lines{"b", "owner", "c", "a"}));  // b only once
}

TEST(PlatformClassesTest, ComponentOnTheStackBeforeItsOwnerEnds) {
  std::vector<std::string> Log;
  {
    TTracked Owner(nullptr, "owner", Log);
    // Locals are destroyed in reverse order of declaration. Declared the other way round, the
    // owner would end first and delete an object on the stack.
    TTracked Child(&Owner, "child", Log);  // ends first and leaves the owner
    EXPECT_EQ(Owner.ComponentCount(), 1);
  }
  EXPECT_EQ(Log, (Lines{"child", "owner"}));
}

TEST(PlatformClassesTest, ComponentsIndexOutOfBounds) {
  std::vector<std::string> Log;
  TTracked Owner(nullptr, "owner", Log);
  // With one component, index 0 is the only valid one, so 1 tests the exact upper bound.
  new TTracked(&Owner, "a", Log);
  EXPECT_THROW_MSG(Owner.Components(5), EListError, "List index out of bounds (5)");
  EXPECT_THROW_MSG(Owner.Components(1), EListError, "List index out of bounds (1)");
  EXPECT_THROW_MSG(Owner.Components(-1), EListError, "List index out of bounds (-1)");
}

}  // namespace
