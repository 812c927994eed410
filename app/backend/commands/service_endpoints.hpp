#pragma once
// Where verify_service_token sends its checks. The shipped program never calls the
// setter and so checks against the services' public APIs; the test host points them at
// a loopback fake with its command-line options (testhost/main.cpp).
#include "credential/service_tokens.hpp"

namespace quorvel::app::commands {

void set_service_endpoints(core::credential::ServiceEndpoints endpoints);

}  // namespace quorvel::app::commands
