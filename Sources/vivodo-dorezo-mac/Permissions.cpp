#include "Permissions.hpp"

namespace helper {

namespace Permissions {

bool isLocked(const std::shared_ptr<platform::SessionInfo>& session) {
    if (!session) return false;
    auto dictionary = session->currentDictionary();
    if (!dictionary) return false;
    auto found = dictionary->find(platform::sessionScreenIsLockedKey);
    if (found == dictionary->end()) return false;
    if (const bool* value = std::get_if<bool>(&found->second)) return *value;
    if (const double* value = std::get_if<double>(&found->second)) return *value != 0;
    return false;
}

} // namespace Permissions

} // namespace helper
