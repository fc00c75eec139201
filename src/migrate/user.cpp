#include "migrate/user.h"

namespace migrate::user {

MResult<crypto::key::Key> generate_key(std::string_view, std::string_view, uint16_t, uint32_t) {
    return std::unexpected(MError::not_implemented());
}

MResult<std::pair<crypto::key::Key, std::string>> generate_auth(std::string_view, std::string_view,
                                                                uint16_t) {
    return std::unexpected(MError::not_implemented());
}

}  // namespace migrate::user
