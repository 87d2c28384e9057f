// Windows: what a replacement carries over from the file it replaces, as
// rewriting that file in place would have kept it.
#pragma once

// windows.h must come before every other Windows header.
#include <windows.h>

// What a replacement must carry over from the old file beyond what a new
// file in its folder gets anyway.
struct rules_to_carry {
  bool dacl = false;   // rules of its own: protected, or an entry not inherited
  bool owner = false;  // an owner other than the one this caller's new files get
};

// Reads what the replacement of existing has to carry. False when its
// security cannot be read: then it cannot be carried, and the run fails.
bool what_to_carry(HANDLE existing, rules_to_carry* carry);

// Gives temp existing's attributes, creation time and access rules (and
// its owner where this caller may set it); false when any of them that
// must be carried cannot be.
bool carry_attributes(HANDLE existing, HANDLE temp);
