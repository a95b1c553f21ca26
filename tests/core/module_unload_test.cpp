// The module's unload clean-ups: run once each, newest first, including one registered while
// they run.
#include "core/ModuleUnload.h"

#include <gtest/gtest.h>

#include <string>

namespace pellan3 {
namespace {

std::string g_order;
void First() { g_order += '1'; }
void Second() { g_order += '2'; }
void Late() { g_order += 'L'; }
void RegistersLate() {
  g_order += '3';
  RegisterUnloadCleanUp(&Late);
}

TEST(ModuleUnloadTest, CleanUpsRunOnceNewestFirst) {
  RunUnloadCleanUps();  // whatever earlier tests of this process left
  g_order.clear();
  RegisterUnloadCleanUp(&First);
  RegisterUnloadCleanUp(nullptr);  // not kept
  RegisterUnloadCleanUp(&Second);
  RegisterUnloadCleanUp(&RegistersLate);
  RunUnloadCleanUps();
  EXPECT_EQ(g_order, "3L21");
  RunUnloadCleanUps();
  EXPECT_EQ(g_order, "3L21");
}

}  // namespace
}  // namespace pellan3
