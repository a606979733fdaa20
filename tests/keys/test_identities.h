// User identities for tests. Making one costs two RSA key generations, so
// each index is made once per test program and shared; tests must not change
// them (SetName included).
#pragma once

#include <memory>
#include <string>

class UserIdentity;

// A valid identity with private keys, named "user<index>"; index 0 to 3.
std::shared_ptr<UserIdentity> SharedTestIdentity(int index);
// A fresh identity object with the same keys as SharedTestIdentity(index)
// under another name.
std::shared_ptr<UserIdentity> RenamedTestIdentity(int index, const std::string& name);
