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

// Rules that admit only the caller, and SYSTEM (which backs files up and
// scans them, and would otherwise lose its access to a replacement only
// while it is written), for a temporary until it is complete; free them
// with LocalFree. Null on failure.
PSECURITY_DESCRIPTOR caller_only_rules();

// Gives temp existing's attributes, creation time and access rules (and
// its owner where this caller may set it); false when any of them that
// must be carried cannot be. A temp made with caller_only_rules (made
// private) takes existing's rules whatever they are.
bool carry_attributes(HANDLE existing, HANDLE temp, bool made_private);
