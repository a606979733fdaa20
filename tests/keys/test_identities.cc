/*
 * Makes up to four shared identities on first request; a renamed copy is loaded from a saved
 * record, so its keys are reused.
 */
#include "tests/keys/test_identities.h"

#include <mutex>

#include "sync/keys/user_identity.h"

std::shared_ptr<UserIdentity> SharedTestIdentity(int index) {
    static std::mutex lock;
    static std::shared_ptr<UserIdentity> made[4];
    // Held while keys are made, so concurrent callers of one index get the same object.
    std::lock_guard<std::mutex> hold(lock);
    if (index < 0 || index >= 4) return nullptr;
    if (!made[index]) made[index] = std::make_shared<UserIdentity>("user" + std::to_string(index));
    return made[index];
}

std::shared_ptr<UserIdentity> RenamedTestIdentity(int index, const std::string& name) {
    std::shared_ptr<UserIdentity> source = SharedTestIdentity(index);
    if (!source) return nullptr;
    BencodedDict stored;
    if (!source->Save(stored)) return nullptr;
    stored.Erase("name");
    stored.SetText("name", name);
    return std::make_shared<UserIdentity>(stored);
}
