// The attachment folder lookup, as the sync tests see it: the files that test_attachment_files
// names for a note id (the user part is recorded, not matched). Stands in for the folder code
// while that is not part of the build.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notes/files.h"

namespace quilm_test {
std::map<std::string, std::vector<std::string>> test_attachment_files;
std::vector<std::optional<std::string>> test_attachment_users;
}  // namespace quilm_test

namespace quilm_core::notes::files {

Result<std::vector<std::string>> file_finder_all(const std::optional<std::string>& user_id,
                                                 const std::optional<std::string>& note_id) {
    quilm_test::test_attachment_users.push_back(user_id);
    if (!note_id) return std::vector<std::string>{};
    auto found = quilm_test::test_attachment_files.find(*note_id);
    if (found == quilm_test::test_attachment_files.end()) return std::vector<std::string>{};
    return found->second;
}

}  // namespace quilm_core::notes::files
