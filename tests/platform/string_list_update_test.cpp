#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/rtl/string_list.h"

namespace revurov::platform {
namespace {

// The guard's scope is one update bracket: nested in an open one it
// closes only its own, and a scope left by an exception closes it too.
TEST(StringListUpdate, ClosesItsBracketOnEveryPathOut) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&](TStringList&) { ++changes; };
  {
    TStringListUpdate update(list);
    list.Add(u"a");
    list.Add(u"b");
    EXPECT_EQ(list.UpdateCount(), 1);
    EXPECT_EQ(changes, 0);
  }
  EXPECT_EQ(list.UpdateCount(), 0);
  EXPECT_EQ(changes, 1);

  changes = 0;
  list.BeginUpdate();
  {
    TStringListUpdate update(list);
    list.Clear();
  }
  EXPECT_EQ(list.UpdateCount(), 1);
  EXPECT_EQ(changes, 0);
  list.EndUpdate();
  EXPECT_EQ(changes, 1);

  changes = 0;
  EXPECT_THROW(
      {
        TStringListUpdate update(list);
        list.Add(u"c");
        list.Strings(5);
      },
      EStringListError);
  EXPECT_EQ(list.UpdateCount(), 0);
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace revurov::platform
