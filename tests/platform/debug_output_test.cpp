/*
 * Checks that wide and narrow debug strings join one text in call order, narrow bytes read as
 * UTF-8 and null adding nothing.
 */
#include <gtest/gtest.h>

#include "winsim/debug.h"

namespace {

TEST(DebugOutput, CollectsWideAndNarrowTextInOrder) {
  winsim::test::ClearDebugOutput();
  OutputDebugStringW(u"one ");
  OutputDebugStringW(nullptr);
  OutputDebugStringA("two \xE4\xB8\xAD");
  OutputDebugStringW(u"\n");
  EXPECT_EQ(winsim::test::DebugOutput(), u"one two \u4E2D\n");
  winsim::test::ClearDebugOutput();
  EXPECT_TRUE(winsim::test::DebugOutput().empty());
}

}  // namespace
