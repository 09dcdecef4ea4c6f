#include "ws_client/trust.hpp"

namespace kestrune::ws_client {

void trust_system_roots(boost::asio::ssl::context& ctx) {
    boost::system::error_code ignored;  // no usable default store only leaves nothing to trust
    ctx.set_default_verify_paths(ignored);
}

}  // namespace kestrune::ws_client
