#include <gtest/gtest.h>

#include <string>

#include "pair_copy.h"

namespace {

// What one destination name holds before the commit.
enum class held { nothing, old_file, own_source };

name_facts facts(held name) { return {name != held::nothing, name == held::own_source}; }

struct plan_case {
  const char* name;
  held csk, db;
  bool one_folder;
  int first;  // 0: the .csk, 1: the .db
  bool move_last_aside, sync_after_first;
};

const plan_case PLANS[] = {
    // Neither there: either rename alone shows the pair incomplete, so one
    // folder sync after both covers them, where both land in one folder.
    {"neither", held::nothing, held::nothing, true, 0, false, false},
    {"neither in two folders", held::nothing, held::nothing, false, 0, false, true},
    // The file the destination lacked goes last.
    {"old .csk only", held::old_file, held::nothing, true, 0, false, true},
    {"old .db only", held::nothing, held::old_file, true, 1, false, true},
    // Both there: one goes aside first, so that the pair stays incomplete.
    {"both old", held::old_file, held::old_file, true, 0, true, true},
    {"both old in two folders", held::old_file, held::old_file, false, 0, true, true},
    // A name that leads to its own source is never renamed, nor moved aside.
    {".csk its source, .db missing", held::own_source, held::nothing, true, 0, false, true},
    {".csk its source, .db old", held::own_source, held::old_file, true, 0, false, true},
    {".csk old, .db its source", held::old_file, held::own_source, true, 0, false, true},
    {".csk missing, .db its source", held::nothing, held::own_source, true, 1, false, true},
    {"both are sources", held::own_source, held::own_source, true, 0, false, true},
};

TEST(CommitPlan, OrdersTheRenames) {
  for (const plan_case& c : PLANS) {
    SCOPED_TRACE(c.name);
    commit_plan plan = plan_commit(facts(c.csk), facts(c.db), c.one_folder);
    EXPECT_EQ(plan.first, c.first);
    EXPECT_EQ(plan.last, 1 - c.first);
    EXPECT_EQ(plan.move_last_aside, c.move_last_aside);
    EXPECT_EQ(plan.sync_after_first, c.sync_after_first);
  }
}

// What a name shows while the plan runs.
enum class shows { nothing, old_file, new_file };

shows before(held name) {
  return name == held::nothing    ? shows::nothing
         : name == held::old_file ? shows::old_file
                                  : shows::new_file;
}

bool mixed(const shows names[2]) {
  return (names[0] == shows::old_file && names[1] == shows::new_file) ||
         (names[0] == shows::new_file && names[1] == shows::old_file);
}

// Every step of every plan, and every order a power cut can leave the two
// renames in where no sync stands between them, keeps the destination
// from showing a mixed pair that it did not show before.
TEST(CommitPlanSafety, NeverMixesThePair) {
  const held kinds[] = {held::nothing, held::old_file, held::own_source};
  for (held csk : kinds)
    for (held db : kinds)
      for (bool one_folder : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << "csk " << int(csk) << ", db " << int(db) << ", one folder " << one_folder);
        commit_plan plan = plan_commit(facts(csk), facts(db), one_folder);
        shows names[2] = {before(csk), before(db)};
        bool was_mixed = mixed(names);
        bool renames[2] = {csk != held::own_source, db != held::own_source};
        if (plan.move_last_aside) names[plan.last] = shows::nothing;
        EXPECT_TRUE(was_mixed || !mixed(names)) << "after the move aside";
        // Unsynced, the last rename may reach the disk before the first.
        if (!plan.sync_after_first && renames[plan.last]) {
          shows reordered[2] = {names[0], names[1]};
          reordered[plan.last] = shows::new_file;
          EXPECT_TRUE(was_mixed || !mixed(reordered)) << "with the last rename alone";
        }
        if (renames[plan.first]) names[plan.first] = shows::new_file;
        EXPECT_TRUE(was_mixed || !mixed(names)) << "after the first rename";
        if (renames[plan.last]) names[plan.last] = shows::new_file;
        EXPECT_EQ(names[0], shows::new_file);
        EXPECT_EQ(names[1], shows::new_file);
      }
}

}  // namespace
